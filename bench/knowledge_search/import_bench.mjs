// How a large import runs through the real program: the `ombrix` program on
// a fresh data folder with the imported generated test model (as in
// growth_bench.mjs), one file added with knowledge_add_files, and the
// import's progress read from the document listing as it goes. It reports leaves per second and CPU milliseconds per
// leaf of the program and of its inference worker, for the whole import
// and for its second half; with KILL_AT=F it kills the program once a
// fraction F of the leaves is stored, starts it again on the same data and
// reports how many leaves the resumed import kept and how many it embedded
// again.
//
// Run it in its own network namespace, from the source tree, after a build
// of `ombrix` and `ombrix_test_models` (Release by default):
//
//   unshare -n sh -c 'ip link set lo up && node bench/knowledge_search/import_bench.mjs csv 100'
//
// Arguments: KIND (csv: 100-character rows, line: one line, text: a small
// text of paragraphs) and SIZE in megabytes (a fraction is allowed), or
// COPIES of the small text. OMBRIX_BUILD names the build folder; LIMIT_SECONDS
// ends the measurement of a long import after that many seconds.

import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { cpuMs, invoker, programHome, residentMb, sleep, startProgram, waitEngineReady, waitUntil, writeModelBundle } from './program_session.mjs';

const sourceDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const buildDir = path.resolve(sourceDir, process.env.OMBRIX_BUILD ?? 'build/release');
const program = path.join(buildDir, 'bin', 'ombrix');
const modelGraph = path.join(buildDir, 'test_models', 'embed', 'model_quantized.onnx');
const kind = process.argv[2] ?? 'csv';
const size = Number(process.argv[3] ?? 10);
const killAt = process.env.KILL_AT ? Number(process.env.KILL_AT) : null;
// With LIMIT_SECONDS=S an import that runs longer is measured over its first S seconds.
const limitSeconds = process.env.LIMIT_SECONDS ? Number(process.env.LIMIT_SECONDS) : null;

function writeInput(file) {
  const words = 'tide gauge reading taken at dawn by the harbour office ';
  const out = fs.openSync(file, 'w');
  const target = size * 1024 * 1024;
  if (kind === 'text') {
    const paragraph = `${words.repeat(8).trim()}.\n\n`;
    fs.writeSync(out, paragraph.repeat(Math.max(1, Math.round(size))));
  } else {
    let written = 0;
    let row = 0;
    let chunk = '';
    while (written < target) {
      let line = `${row},north-${row % 97},`;
      while (line.length < 99) line += words[line.length % words.length];
      chunk += kind === 'line' ? `${line},` : `${line}\n`;
      row += 1;
      if (chunk.length > 1 << 20) {
        written += fs.writeSync(out, chunk);
        chunk = '';
      }
    }
    fs.writeSync(out, chunk);
  }
  fs.closeSync(out);
}

const { home, dataRoot, env } = programHome('ombrix-import-bench-');
env.OMBRIX_MODEL_HUB_CONFIG = path.join(home, 'hub.json');
const { invoke, must } = invoker(program, env);
// The document's listing entry: its state and the progress of its import.
async function documentEntry() {
  const listed = await invoke('knowledge_list_documents');
  return listed.ok ? listed.value.documents?.[0] : undefined;
}

const start = () => startProgram(program, env, home);

const ready = () => waitEngineReady(invoke, { programSeconds: 60, engineSeconds: 120 });

async function documentState() {
  return (await documentEntry())?.parseStatus;
}

// Follows the import until it settles (or `until` says stop); the figures.
async function follow(child, until) {
  const began = performance.now();
  const cpuBegan = cpuMs(child.pid);
  let half = null;
  let last = null;
  let resumed = 0;
  let peakRss = 0;
  let finished = false;
  let stored = null; // the first stored window
  for (;;) {
    const entry = await documentEntry();
    peakRss = Math.max(peakRss, residentMb(child.pid));
    if (entry?.progress) {
      last = { written: entry.progress.leavesWritten, total: entry.progress.leavesTotal };
      resumed = Math.max(resumed, entry.progress.leavesResumed);
      if (!half && last.written >= last.total / 2) half = { at: performance.now(), written: last.written };
      if (!stored && last.written > 0) stored = { at: performance.now(), written: last.written };
      if (until && until(last, performance.now() - began)) break;
    }
    if (entry && entry.parseStatus !== 'pending') {
      if (last) last.written = last.total;
      finished = true;
      break;
    }
    await sleep(100);
  }
  return { began, ended: performance.now(), cpuBegan, cpu: cpuMs(child.pid), half, stored, last, resumed, peakRss, finished };
}

function report(label, run) {
  const { last } = run;
  if (last) last.kept = run.resumed;
  if (!last) {
    console.log(`${label}: no progress reported`);
    return;
  }
  const embedded = last.written - last.kept;
  const seconds = (run.ended - run.began) / 1000;
  const own = run.cpu.own - run.cpuBegan.own;
  const worker = run.cpu.children - run.cpuBegan.children;
  console.log(
    `${label}: ${last.written} of ${last.total} leaves (${last.kept} kept, ${embedded} embedded) in ${seconds.toFixed(1)} s: ` +
      `${(embedded / seconds).toFixed(1)} leaves/s; CPU per embedded leaf ${(own / embedded).toFixed(2)} ms program, ` +
      `${(worker / embedded).toFixed(2)} ms worker; peak resident ${run.peakRss.toFixed(0)} MB`,
  );
  if (run.stored && last.written > run.stored.written) {
    const s = (run.ended - run.stored.at) / 1000;
    console.log(`  after the first stored window: ${((last.written - run.stored.written) / s).toFixed(1)} leaves/s`);
  }
  if (run.half && last.written > run.half.written) {
    const s = (run.ended - run.half.at) / 1000;
    const n = last.written - run.half.written;
    console.log(`  second half: ${(n / s).toFixed(1)} leaves/s`);
  }
}

function walSizes() {
  const found = [];
  const walk = (folder) => {
    for (const entry of fs.readdirSync(folder, { withFileTypes: true })) {
      const full = path.join(folder, entry.name);
      if (entry.isDirectory()) walk(full);
      else if (entry.name.endsWith('-wal')) found.push(`${path.relative(dataRoot, full)} ${(fs.statSync(full).size / 1048576).toFixed(1)} MB`);
    }
  };
  walk(path.join(dataRoot, 'knowledge'));
  return found.join(', ');
}

async function main() {
  const input = path.join(home, kind === 'csv' ? 'input.csv' : kind === 'line' ? 'line.csv' : 'input.txt');
  writeInput(input);
  writeModelBundle(modelGraph, path.join(home, 'bundle'), env.OMBRIX_MODEL_HUB_CONFIG);
  console.log(`${kind} input of ${(fs.statSync(input).size / 1048576).toFixed(2)} MB`);

  let child = start();
  try {
    await waitUntil('the knowledge service', async () => (await invoke('knowledge_status')).ok, 60);
    const imported = await must('knowledge_model_import', { input: { capability: 'embedding' } }, ['--pick', path.join(home, 'bundle')]);
    if (imported.cancelled) throw new Error('the model import was cancelled');
    await ready();
    await must('knowledge_add_files', {}, ['--pick', input]);
    const until =
      killAt !== null
        ? (last) => last.written >= last.total * killAt
        : limitSeconds !== null
          ? (last, elapsedMs) => elapsedMs >= limitSeconds * 1000
          : null;
    const first = await follow(child, until);
    report(killAt !== null ? `until killed at ${killAt}` : first.finished ? 'import' : `first ${limitSeconds} s`, first);
    if (killAt !== null) {
      child.kill('SIGKILL');
      await child.exited;
      child = start();
      await ready();
      const second = await follow(child, null);
      report('resumed', second);
      if (first.last && second.last) {
        const redone = Math.max(0, first.last.written - second.last.kept);
        console.log(
          `  after the kill: ${second.last.kept} leaves kept (${first.last.written} shown stored before it), ` +
            `${redone} of those shown embedded again`,
        );
      }
    }
    console.log(`write-ahead logs: ${walSizes()}`);
    console.log(`document: ${await documentState()}`);
  } finally {
    child.kill('SIGKILL');
    if (!process.env.BENCH_KEEP) fs.rmSync(home, { recursive: true, force: true });
    else console.log(`kept ${home}`);
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
