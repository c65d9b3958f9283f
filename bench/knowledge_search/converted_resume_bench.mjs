// How long the real `ombrix` program takes, after a kill, to store new
// leaves of an office or PDF file it was importing: a file (FILE, or a DOCX
// that LibreOffice makes at the start from PARAGRAPHS generated paragraphs)
// is added with knowledge_add_files on a fresh data folder with the
// generated test model (as in growth_bench.mjs); once KILL_AT_LEAVES leaves
// are shown stored the program is killed (SIGKILL) and started again, and
// the time from that start to the first leaves past those stored is
// reported, with the time from the add to the first leaves of the
// uninterrupted start. A start that converts the file again pays the
// conversion a second time before its first new leaves.
//
//   unshare -n sh -c 'ip link set lo up && node bench/knowledge_search/converted_resume_bench.mjs [FILE]'
//
// OMBRIX_BUILD names the build folder (build/release by default; its
// test_models/embed/model_quantized.onnx is the model), MODEL overrides the
// model's path; PARAGRAPHS (40000), KILL_AT_LEAVES (768), RESTARTS (2);
// BENCH_KEEP=1 keeps the data folder.

import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { invoker, programHome, sleep, startProgram, waitEngineReady, waitUntil, writeModelBundle } from './program_session.mjs';

const sourceDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const buildDir = path.resolve(sourceDir, process.env.OMBRIX_BUILD ?? 'build/release');
const program = path.join(buildDir, 'bin', 'ombrix');
const modelGraph = process.env.MODEL ?? path.join(buildDir, 'test_models', 'embed', 'model_quantized.onnx');
const paragraphs = Number(process.env.PARAGRAPHS ?? 40000);
const killAtLeaves = Number(process.env.KILL_AT_LEAVES ?? 768);
const restarts = Number(process.env.RESTARTS ?? 2);

const { home, dataRoot, env } = programHome('ombrix-converted-resume-bench-');
env.OMBRIX_MODEL_HUB_CONFIG = path.join(home, 'hub.json');
const { invoke, must } = invoker(program, env);

// Paragraphs of ordinary words, as a long report has them, made a DOCX by
// LibreOffice (its own profile below the bench's home).
function makeDocx() {
  const words = (
    'the harbour office records each reading of the tide gauge at dawn and dusk while the supplier ' +
    'ledger lists payments approved after the monthly review of accounts by the board of the port'
  ).split(' ');
  let seed = 7;
  const next = () => (seed = (seed * 1103515245 + 12345) % 2147483648);
  const lines = [];
  for (let p = 0; p < paragraphs; p++) {
    const picked = [];
    for (let w = 0; w < 28; w++) picked.push(words[next() % words.length]);
    lines.push(`Entry ${p}: ${picked.join(' ')}.`, '');
  }
  const text = path.join(home, 'report.txt');
  fs.writeFileSync(text, lines.join('\n'));
  const began = performance.now();
  execFileSync('soffice', ['--headless', '--convert-to', 'docx', '--outdir', home, text], {
    env: { ...process.env, HOME: path.join(home, 'office') },
    stdio: 'ignore',
  });
  console.log(`LibreOffice made report.docx in ${((performance.now() - began) / 1000).toFixed(1)} s`);
  return path.join(home, 'report.docx');
}

const start = () => startProgram(program, env, home);

const ready = () => waitEngineReady(invoke, { pollMs: 20 });

async function documentEntry() {
  const listed = await invoke('knowledge_list_documents');
  return listed.ok ? listed.value.documents?.[0] : undefined;
}

// Leaves stored, as the vector table holds them.
function storedLeaves() {
  const tables = execFileSync('find', [dataRoot, '-name', 'tables.sqlite']).toString().trim().split('\n')[0];
  return Number(execFileSync('sqlite3', [tables, 'SELECT count(*) FROM t1_rows']).toString().trim());
}

// Seconds from `since` until the listing shows more than `floor` leaves
// written (or the document settles); the entry then.
async function untilLeavesPast(floor, since, limitSeconds = 900) {
  for (;;) {
    const entry = await documentEntry();
    const seconds = (performance.now() - since) / 1000;
    if (entry && (entry.parseStatus !== 'pending' || (entry.progress?.leavesWritten ?? 0) > floor)) {
      return { seconds, entry };
    }
    if (seconds > limitSeconds) throw new Error(`no leaves past ${floor} within ${limitSeconds} s`);
    await sleep(20);
  }
}

async function main() {
  const file = process.argv[2] ? path.resolve(process.argv[2]) : makeDocx();
  writeModelBundle(modelGraph, path.join(home, 'bundle'), env.OMBRIX_MODEL_HUB_CONFIG);
  console.log(`${path.basename(file)}: ${(fs.statSync(file).size / (1 << 20)).toFixed(1)} MiB; ${program}`);
  let child = start();
  try {
    await waitUntil('the knowledge service', async () => (await invoke('knowledge_status')).ok, 120);
    const imported = await must('knowledge_model_import', { input: { capability: 'embedding' } }, ['--pick', path.join(home, 'bundle')]);
    if (imported.cancelled) throw new Error('the model import was cancelled');
    await ready();
    const added = performance.now();
    await must('knowledge_add_files', {}, ['--pick', file]);
    const first = await untilLeavesPast(0, added);
    console.log(`uninterrupted start: first leaves ${first.seconds.toFixed(2)} s after the add`);
    for (let restart = 1; restart <= restarts; restart++) {
      const shown = await untilLeavesPast(killAtLeaves - 1, performance.now());
      if (shown.entry.parseStatus !== 'pending') {
        console.log('the import ended before its kill: a larger file is needed');
        return;
      }
      child.kill('SIGKILL');
      await child.exited;
      const stored = storedLeaves();
      const spawned = performance.now();
      child = start();
      await ready();
      const readyAfter = (performance.now() - spawned) / 1000;
      const resumed = await untilLeavesPast(stored, spawned);
      const total = resumed.entry.progress?.leavesTotal ?? '?';
      console.log(
        `restart ${restart}: ${stored} of ${total} leaves stored at the kill; ready ${readyAfter.toFixed(2)} s, ` +
          `first new leaves ${resumed.seconds.toFixed(2)} s after the start`,
      );
    }
  } finally {
    if (child) child.kill('SIGKILL');
    if (!process.env.BENCH_KEEP) fs.rmSync(home, { recursive: true, force: true });
  }
}

await main();
