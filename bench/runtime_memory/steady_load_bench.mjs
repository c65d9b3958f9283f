// Whether the program's own memory levels off under a steady mixed load:
// the real `ombrix` program on a fresh data folder, driven by several MCP
// SDK clients at once for a fixed time, each going round the same mix of
// calls on data that stays the same size:
//   spreadsheet.apply_operations (one cell of a 100-cell block of its own
//   workbook), spreadsheet.read, spreadsheet.list, document.apply_operations
//   (its own document's first paragraph replaced), document.read,
//   tools/list, knowledge.list and knowledge.search, and, when the build has
//   the generated embedding model (the "test_models" folder of a build with
//   tests), knowledge.ingest of a short passage now and then, removed again
//   (knowledge_document_remove) so the library keeps its size.
// Every 10 s it samples the main process's resident memory (anonymous and
// file-backed apart) and the operations done so far; at the end it reports
// the growth per 10,000 operations over the last half of the run (a least-
// squares slope of resident memory against operations), the same for the
// engine and the worker, and the resident memory after two minutes idle.
// With BENCH_ARENAS=1 it also asks the program, through gdb, for glibc's
// per-arena statistics (malloc_stats, written to the program's standard
// error, kept in the data folder) at the start, the middle and the end.
//
// It uses the fixed ports 17688/17689, so run it in its own network
// namespace, from the source tree, after a Release build:
//
//   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
//   cmake --build build/release --target ombrix
//   unshare -n sh -c 'ip link set lo up && node bench/runtime_memory/steady_load_bench.mjs'
//
// With BENCH_IMPORTS=1 one more client imports office files all along, one
// every BENCH_IMPORT_S seconds (3): DOCX, XLSX and PPTX files of the
// shared corpus (30 KB to 3 MB; found as the tests find it) and a large
// generated workbook and document (openpyxl and python-docx of
// /usr/bin/python3), through knowledge.ingest by path, and the DOCX ones
// also through brisko_document_import; each import is removed again before
// the next but one, so the library and the document list keep their size.
// With BENCH_BURST=1 a stranger opens 2,000 connections at once to the MCP
// listener every minute: 60 % ask GET /health, 20 % send nothing, 20 % send
// half a header and stop; each is held until the program closes it.
//
// Arguments: [MINUTES (20)] [CLIENTS (9)]; OMBRIX_BUILD names the build
// folder (build/release by default); BENCH_MODEL_BUILD a build with tests
// whose generated embedding model is used when OMBRIX_BUILD has none;
// BENCH_IDLE_S the idle time at the end (120); BENCH_KEEP=1 keeps the data
// folder. For a heap profile of the run, attach Debian's heaptrack to the
// program as soon as it starts (`heaptrack -p PID`): what it reports as
// leaked is what the program held when the run killed it, after the idle.

import { execFile, execFileSync, spawn } from 'node:child_process';
import { setMaxListeners } from 'node:events';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

import { connect, invoker, programHome, sleep, waitUntil, writeModelBundle } from '../knowledge_search/program_session.mjs';

const sourceDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const buildDir = path.resolve(sourceDir, process.env.OMBRIX_BUILD ?? 'build/release');
const program = path.join(buildDir, 'bin', 'ombrix');
const modelIn = (build) => path.join(build, 'test_models', 'embed', 'model_quantized.onnx');
const modelGraph = fs.existsSync(modelIn(buildDir)) || !process.env.BENCH_MODEL_BUILD
  ? modelIn(buildDir) : modelIn(path.resolve(sourceDir, process.env.BENCH_MODEL_BUILD));
const minutes = Number(process.argv[2] ?? 20);
const clientCount = Number(process.argv[3] ?? 9);
const idleSeconds = Number(process.env.BENCH_IDLE_S ?? 120);
const sampleMs = 10000;
const withArenas = process.env.BENCH_ARENAS === '1';
const withImports = process.env.BENCH_IMPORTS === '1';
const importSeconds = Number(process.env.BENCH_IMPORT_S ?? 3);
const withBurst = process.env.BENCH_BURST === '1';
const burstSize = 2000;
// As the tests find it: OMBRIX_CORPUS_DIR, else beside the checkout, else
// the workplace's shared folder.
const corpusDir = path.join(process.env.OMBRIX_CORPUS_DIR ||
  [path.resolve(sourceDir, '../shared/corpus')].find((dir) => fs.existsSync(dir)) || '/work/shared/corpus', 'poi');
// The SDK client adds an abort listener per call in flight on one signal.
setMaxListeners(10000);

// --- the processes' memory ---------------------------------------------------

// Resident memory of `pid` in MB: all of it, anonymous, file-backed.
function memoryMb(pid) {
  try {
    const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
    const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+)`, 'm').exec(status)?.[1] ?? 0) / 1024;
    return { rss: field('VmRSS'), anon: field('RssAnon'), file: field('RssFile') };
  } catch {
    return { rss: -1, anon: -1, file: -1 };
  }
}

function childrenOf(pid) {
  const found = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (ppid !== pid) continue;
      const command = fs.readFileSync(`/proc/${entry}/cmdline`, 'utf8').split('\0').join(' ');
      found.push({ pid: Number(entry), name: command.includes('node') ? 'worker' : 'engine' });
    } catch {
      // Ended while the folder was read.
    }
  }
  return found;
}

// Least-squares slope of y against x.
function slope(points) {
  const n = points.length;
  if (n < 2) return NaN;
  const mx = points.reduce((s, p) => s + p.x, 0) / n;
  const my = points.reduce((s, p) => s + p.y, 0) / n;
  let num = 0;
  let den = 0;
  for (const p of points) {
    num += (p.x - mx) * (p.y - my);
    den += (p.x - mx) ** 2;
  }
  return den === 0 ? NaN : num / den;
}

const runGdb = promisify(execFile);
async function arenaStats(pid, label) {
  if (!withArenas) return;
  process.stderr.write(`arena statistics (${label}) go to the program's standard error\n`);
  await runGdb('gdb', ['-p', String(pid), '-batch', '-ex', 'call (void)malloc_stats()'], { timeout: 60000 })
    .catch((error) => console.error(`gdb: ${error.message}`));
}

// --- the load ----------------------------------------------------------------

const passage = (n) =>
  `Ledger ${n}: a crate of walnuts left quay ${n % 97} for the northern warehouse on day ${n % 365}; ` +
  'the clerk noted the weight, the carrier and the seal on the lid.';

// A call the transport lost (a connection closed under it) is counted and
// the load goes on; the summary says how many.
async function call(client, name, args, counts) {
  let result;
  try {
    result = await client.callTool({ name, arguments: args });
  } catch (error) {
    counts.lost++;
    counts.lastLost = `${name}: ${error.cause?.message ?? error.message}`;
    return null;
  }
  counts.ops++;
  if (result.isError) {
    counts.errors++;
    const text = result.content?.[0]?.text ?? '';
    counts.lastError = `${name}: ${text.slice(0, 200)}`;
    return null;
  }
  return result.structuredContent;
}

async function driver(client, invoke, index, stopAt, counts, knowledgeWrites) {
  const sheet = (await call(client, 'spreadsheet.create', { displayName: `Load ${index}` }, counts)).workbook;
  let sheetVersion = sheet.workbookVersion;
  const doc = (await call(client, 'document.create', { displayName: `Load ${index}` }, counts)).document;
  let docVersion = doc.contentVersion;
  for (let n = 0; Date.now() < stopAt; n++) {
    const cell = `${String.fromCharCode(65 + (n % 10))}${1 + (Math.floor(n / 10) % 10)}`;
    const written = await call(client, 'spreadsheet.apply_operations', {
      workbookId: sheet.workbookId, expectedWorkbookVersion: sheetVersion, atomic: true,
      operations: [{ type: 'cell.set', range: cell, value: `${index}-${n}` }],
    }, counts);
    if (written) sheetVersion = written.workbookVersion;
    else sheetVersion = (await call(client, 'spreadsheet.list', {}, counts))?.workbooks
      .find((entry) => entry.workbookId === sheet.workbookId).workbookVersion ?? sheetVersion;
    await call(client, 'spreadsheet.read', { workbookId: sheet.workbookId, range: 'A1:J10' }, counts);
    await call(client, 'spreadsheet.list', {}, counts);
    const applied = await call(client, 'document.apply_operations', {
      documentId: doc.documentId, expectedContentVersion: docVersion, atomic: true,
      operations: [{ type: 'document.replace_range', from_paragraph: 0, to_paragraph: 0, text: passage(n) }],
    }, counts);
    if (applied) docVersion = applied.contentVersion;
    else docVersion = (await call(client, 'document.list', {}, counts))?.documents
      .find((entry) => entry.documentId === doc.documentId).contentVersion ?? docVersion;
    await call(client, 'document.read', { documentId: doc.documentId }, counts);
    await client.listTools().then(() => counts.ops++, (error) => {
      counts.lost++;
      counts.lastLost = `tools/list: ${error.cause?.message ?? error.message}`;
    });
    await call(client, 'knowledge.list', { offset: 0 }, counts);
    await call(client, 'knowledge.search', { query: `walnuts quay ${n % 97}` }, counts);
    if (knowledgeWrites && n % 20 === index % 20) {
      const ingested = await call(client, 'knowledge.ingest', { title: `ledger ${index}-${n}`, content: passage(n) },
        counts);
      // knowledge.delete asks the desktop to confirm; the command line's
      // removal is what keeps the library at its size.
      if (ingested?.doc_id) {
        await invoke('knowledge_document_remove', { input: { docId: ingested.doc_id } }, ['--yes']);
        counts.ops++;
      }
    }
  }
}

// --- office-file imports ------------------------------------------------------

function corpusFiles() {
  const found = [];
  const walk = (dir) => {
    for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
      const full = path.join(dir, entry.name);
      if (entry.isDirectory()) walk(full);
      else if (/\.(docx|xlsx|pptx)$/i.test(entry.name) && !/crash|fuzz/i.test(entry.name)) {
        const size = fs.statSync(full).size;
        if (size >= 30000 && size <= 3000000) found.push(full);
      }
    }
  };
  if (fs.existsSync(corpusDir)) walk(corpusDir);
  return found.sort();
}

// A workbook of 20,000 rows and a document of 3,000 paragraphs, as the
// tools people use write them.
function generatedFiles(folder) {
  const workbook = path.join(folder, 'generated-ledger.xlsx');
  const document = path.join(folder, 'generated-report.docx');
  execFileSync('/usr/bin/python3', ['-c', `
import sys, openpyxl, docx
wb = openpyxl.Workbook(); ws = wb.active
for r in range(20000):
    ws.append([r, f"walnut crate {r}", r * 1.5, f"quay {r % 97}", "=A%d*2" % (r + 1)])
wb.save(sys.argv[1])
d = docx.Document()
for p in range(3000):
    d.add_paragraph(f"Paragraph {p}: the clerk noted the weight, the carrier and the seal on crate {p}. " * 3)
d.save(sys.argv[2])
`, workbook, document]);
  return [workbook, document];
}

async function importer(client, invoke, folder, stopAt, counts, imported) {
  const files = [...generatedFiles(folder), ...corpusFiles()];
  console.log(`imports: ${files.length} office files, one every ${importSeconds} s`);
  const held = [];
  for (let n = 0; Date.now() < stopAt; n++) {
    const source = files[n % files.length];
    const copy = path.join(folder, `import-${n}${path.extname(source)}`);
    fs.copyFileSync(source, copy);
    const started = Date.now();
    const knowledge = await call(client, 'knowledge.ingest', { path: copy }, counts);
    const entry = { copy, docId: knowledge?.doc_id ?? null, documentId: null };
    if (/\.docx$/i.test(source)) {
      const answer = await invoke('brisko_document_import', { input: {} }, ['--pick', copy]);
      counts.ops++;
      entry.documentId = answer.ok ? answer.value.document?.documentId ?? null : null;
      if (!entry.documentId) imported.refused++;
    }
    imported.count++;
    held.push(entry);
    while (held.length > 2) await removeImport(invoke, held.shift(), counts);
    await sleep(Math.max(0, importSeconds * 1000 - (Date.now() - started)));
  }
  while (held.length > 0) await removeImport(invoke, held.shift(), counts);
}

async function removeImport(invoke, entry, counts) {
  if (entry.docId) {
    await invoke('knowledge_document_remove', { input: { docId: entry.docId } }, ['--yes']);
    counts.ops++;
  }
  if (entry.documentId) {
    const prepared = await invoke('brisko_document_delete_prepare',
      { input: { documentId: entry.documentId, discardUnsaved: true } });
    if (prepared.ok) {
      await invoke('brisko_document_delete',
        { input: { documentId: entry.documentId, confirmationHandle: prepared.value.confirmationHandle } });
    }
    counts.ops += 2;
  }
  fs.rmSync(entry.copy, { force: true });
}

// --- a stranger's burst ------------------------------------------------------

// One connection held until the program closes it (or 60 s pass).
function strangerConnection(kind) {
  return new Promise((resolve) => {
    const socket = net.connect(17688, '127.0.0.1');
    const done = (how) => {
      socket.destroy();
      resolve(how);
    };
    socket.setTimeout(60000, () => done('held'));
    socket.on('error', () => done('error'));
    socket.on('close', () => done('closed'));
    socket.on('data', () => {});
    socket.on('connect', () => {
      if (kind === 'health') socket.write('GET /health HTTP/1.1\r\nHost: 127.0.0.1:17688\r\nConnection: close\r\n\r\n');
      else if (kind === 'half') socket.write('GET /health HTTP/1.1\r\nHost: 127.0.0.1:17');
    });
  });
}

async function burst(bursts) {
  const kinds = Array.from({ length: burstSize }, (_, i) => (i % 10 < 6 ? 'health' : i % 10 < 8 ? 'silent' : 'half'));
  const outcomes = await Promise.all(kinds.map(strangerConnection));
  bursts.count++;
  bursts.held += outcomes.filter((o) => o === 'held').length;
  bursts.errors += outcomes.filter((o) => o === 'error').length;
}

async function burster(stopAt, bursts) {
  while (Date.now() + 60000 <= stopAt) {
    const started = Date.now();
    await burst(bursts);
    await sleep(Math.max(0, 60000 - (Date.now() - started)));
  }
}

// --- the run -----------------------------------------------------------------

const { home, dataRoot, env } = programHome('ombrix-memory-bench-');
const knowledgeWrites = fs.existsSync(modelGraph);
// The program reads the hub settings (the bundle's checksums) at its start.
const bundle = path.join(home, 'bundle');
if (knowledgeWrites) {
  env.OMBRIX_MODEL_HUB_CONFIG = path.join(home, 'hub.json');
  writeModelBundle(modelGraph, bundle, env.OMBRIX_MODEL_HUB_CONFIG);
}
const { invoke, must } = invoker(program, env);
const stderrFile = path.join(home, 'ombrix.stderr');
const child = spawn(program, [], { env, stdio: ['ignore', 'ignore', fs.openSync(stderrFile, 'a')] });
for (const signal of ['SIGINT', 'SIGTERM']) {
  process.on(signal, () => {
    child.kill('SIGKILL');
    process.exit(130);
  });
}

try {
  await waitUntil('the program to be ready', async () => {
    const status = await invoke('runtime_status');
    if (status.ok && status.value.state === 'failed') throw new Error(`start failed: ${status.text}`);
    return status.ok && String(status.value.state).startsWith('ready');
  }, 60);
  await waitUntil('the knowledge service', async () => (await invoke('knowledge_status')).ok, 60);
  if (knowledgeWrites) {
    await must('knowledge_model_import', { input: { capability: 'embedding' } }, ['--pick', bundle]);
    await waitUntil('the engine over the imported model', async () => {
      const status = await invoke('knowledge_status');
      return status.ok && status.value.ready && !status.value.indexInvalid;
    }, 120);
  }
  const token = (await must('client_token_create', { input: { displayName: 'memory bench' } })).plaintextToken;
  await must('ai_connection_enable', { input: { enabled: true } });
  const clients = [];
  for (let i = 0; i < clientCount; i++) clients.push(await connect(token, `ombrix-memory-bench-${i}`));

  const counts = { ops: 0, errors: 0, lastError: '', lost: 0, lastLost: '' };
  const started = Date.now();
  const stopAt = started + minutes * 60000;
  const samples = [];
  const sample = () => {
    const children = Object.fromEntries(childrenOf(child.pid).map((c) => [c.name, memoryMb(c.pid).rss]));
    samples.push({ s: (Date.now() - started) / 1000, ops: counts.ops, ...memoryMb(child.pid), children });
    const last = samples.at(-1);
    console.log(`${last.s.toFixed(0).padStart(5)} s  ${String(last.ops).padStart(8)} ops  main ` +
      `${last.rss.toFixed(1)} MB (anon ${last.anon.toFixed(1)})  engine ${children.engine?.toFixed(1) ?? '-'} MB  ` +
      `worker ${children.worker?.toFixed(1) ?? '-'} MB  errors ${counts.errors}`);
  };
  sample();
  await arenaStats(child.pid, 'start');
  const sampler = setInterval(sample, sampleMs);
  const middle = setTimeout(() => arenaStats(child.pid, 'middle'), (minutes * 60000) / 2);
  const imported = { count: 0, refused: 0 };
  const bursts = { count: 0, held: 0, errors: 0 };
  const importFolder = path.join(home, 'imports');
  fs.mkdirSync(importFolder, { recursive: true });
  const extra = [];
  if (withImports) extra.push(importer(await connect(token, 'ombrix-memory-bench-importer'), invoke, importFolder, stopAt, counts, imported));
  if (withBurst) extra.push(burster(stopAt, bursts));
  await Promise.all([...clients.map((client, i) => driver(client, invoke, i, stopAt, counts, knowledgeWrites)), ...extra]);
  clearInterval(sampler);
  clearTimeout(middle);
  sample();
  await arenaStats(child.pid, 'end of load');
  for (const client of clients) await client.close();
  await sleep(idleSeconds * 1000);
  const idle = memoryMb(child.pid);
  await arenaStats(child.pid, 'idle');

  const lastHalf = samples.filter((s) => s.s >= samples.at(-1).s / 2);
  const perTenThousand = (pick) => 10000 * slope(lastHalf.map((s) => ({ x: s.ops, y: pick(s) })));
  const first = samples[0];
  const end = samples.at(-1);
  console.log(`\n${minutes} min, ${clientCount} clients, ${end.ops} operations (${counts.errors} answered errors` +
    `${counts.lastError ? `, last: ${counts.lastError}` : ''}), knowledge writes ${knowledgeWrites ? 'on' : 'off'}`);
  if (counts.lost > 0) console.log(`calls lost by the transport: ${counts.lost} (last: ${counts.lastLost})`);
  if (withImports) console.log(`imports: ${imported.count} files (${imported.refused} document imports refused)`);
  if (withBurst) console.log(`bursts: ${bursts.count} of ${burstSize} connections (${bursts.held} held 60 s, ${bursts.errors} errors)`);
  console.log(`main resident: ${first.rss.toFixed(1)} -> ${end.rss.toFixed(1)} MB; after ${idleSeconds} s idle ` +
    `${idle.rss.toFixed(1)} MB (anon ${idle.anon.toFixed(1)})`);
  console.log(`growth per 10,000 operations over the last ${((end.s - lastHalf[0].s) / 60).toFixed(1)} min ` +
    `(${end.ops - lastHalf[0].ops} operations): main ${perTenThousand((s) => s.rss).toFixed(2)} MB ` +
    `(anon ${perTenThousand((s) => s.anon).toFixed(2)}), engine ${perTenThousand((s) => s.children.engine ?? 0).toFixed(2)} MB, ` +
    `worker ${perTenThousand((s) => s.children.worker ?? 0).toFixed(2)} MB`);
  if (withArenas) console.log(`arena statistics: ${stderrFile}`);
} finally {
  child.kill('SIGKILL');
  if (process.env.BENCH_KEEP !== '1' && !withArenas) fs.rmSync(home, { recursive: true, force: true });
  else console.log(`kept ${home} (data ${dataRoot})`);
}
