// How ingest and search cost grow with the library, end to end: the real
// `ombrix` program on a fresh data folder with an imported local embedding
// model (the generated 1,024-dimension test graph of the build's
// "test_models" folder, imported through `ombrix invoke
// knowledge_model_import` and checked against a model table naming its
// digests), fed ~480-character Chinese passages (windows over the CMRC 2018
// paragraphs laid end to end, each starting a few dozen characters after the
// one before: they overlap, but no two are alike) through the MCP tool
// knowledge.ingest, 4 in flight: each of 4 SDK clients ingests one passage,
// waits until its document is active, then takes the next.
//
// After every batch of 500 passages the ingest pauses and it reports:
// - throughput of the batch, documents per minute (from its first call to
//   its last document active);
// - time to active, p50/p95 (from the knowledge.ingest call to the
//   document listed active; the list is polled every 20 ms or so);
// - CPU milliseconds per document of the program and of its child
//   processes (the inference worker) over the batch's ingest;
// - knowledge.search p50 with 1 and with 8 concurrent clients (CMRC
//   questions);
// - the program's resident memory, the rows of the vector table and the
//   size of their vectors.
// At the end, the ratios the growth must keep: the last batch's throughput
// against the first's, search p50 at the last batch against the first, and
// against half again the first plus how much a bare exact scan (the store
// bench's, on as many threads as the machine has) slows from the first
// batch's rows to the last's, taken after the program has stopped; and
// resident memory at the last batch against half again the first plus the
// size of the vectors.
//
// It uses the fixed ports 17688/17689, so run it in its own network
// namespace, from the source tree, after a Release build with benchmarks
// and tests (the tests build the model graph):
//
//   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DOMBRIX_BENCH=ON -DOMBRIX_TESTS=ON
//   cmake --build build/release --target ombrix ombrix_test_models bench_knowledge_store
//   unshare -n sh -c 'ip link set lo up && node bench/knowledge_search/growth_bench.mjs'
//
// Arguments: [PASSAGES (10000)] [BATCH (500)]; OMBRIX_BUILD names the build
// folder (build/release by default), CMRC_DIR the folder of the CMRC sets.
// BENCH_KEEP=1 keeps the data folder.

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import {
  callTool,
  connect as connectAs,
  cpuMs,
  invoker,
  percentile,
  programHome,
  residentMb,
  run,
  sleep,
  waitUntil,
  writeModelBundle,
} from './program_session.mjs';

const sourceDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const buildDir = path.resolve(sourceDir, process.env.OMBRIX_BUILD ?? 'build/release');
const program = path.join(buildDir, 'bin', 'ombrix');
const storeBench = path.join(buildDir, 'bin', 'bench_knowledge_store');
const modelGraph = path.join(buildDir, 'test_models', 'embed', 'model_quantized.onnx');
const cmrcDir =
  process.env.CMRC_DIR ??
  ['../shared', '../../shared']
    .map((shared) => path.resolve(sourceDir, shared, 'corpus/cmrc2018'))
    .find((folder) => fs.existsSync(folder));
const passageCount = Number(process.argv[2] ?? 10000);
const batchSize = Number(process.argv[3] ?? 500);
const kPassageChars = 480;
const kInFlight = 4;
const kSearchClients = 8;
const kSearchesPerRound = 200;
const kTopK = 10;
const kDimension = 1024;

// --- the passages and questions ---------------------------------------------

function readCmrc() {
  const paragraphs = [];
  const questions = [];
  for (const name of ['cmrc2018_dev.json', 'cmrc2018_trial.json']) {
    const file = path.join(cmrcDir, name);
    if (!fs.existsSync(file)) continue;
    for (const article of JSON.parse(fs.readFileSync(file, 'utf8')).data) {
      for (const paragraph of article.paragraphs) {
        paragraphs.push(paragraph.context);
        // A few questions are empty, which the tool refuses.
        for (const qa of paragraph.qas) if (qa.question.trim()) questions.push(qa.question.trim());
      }
    }
  }
  return { paragraphs, questions };
}

// `count` windows of kPassageChars characters over the paragraphs laid end
// to end, at an even stride: each a different text of real Chinese prose.
function passagesOf(paragraphs, count) {
  const chars = Array.from(paragraphs.join(''));
  const stride = Math.max(1, Math.floor((chars.length - kPassageChars) / Math.max(1, count - 1)));
  const passages = [];
  for (let i = 0; i < count; i++) {
    const start = (i * stride) % Math.max(1, chars.length - kPassageChars);
    passages.push(chars.slice(start, start + kPassageChars).join(''));
  }
  return passages;
}

// --- the program -------------------------------------------------------------

const { home, dataRoot, env } = programHome('ombrix-growth-bench-');
env.OMBRIX_MODEL_HUB_CONFIG = path.join(home, 'hub.json');
const { invoke, must } = invoker(program, env);

function sqliteFiles(root) {
  const found = [];
  for (const entry of fs.readdirSync(root, { withFileTypes: true })) {
    const full = path.join(root, entry.name);
    if (entry.isDirectory()) {
      found.push(...sqliteFiles(full));
    } else if (entry.isFile() && !/-(wal|shm|journal)$/.test(entry.name)) {
      const head = Buffer.alloc(16);
      const fd = fs.openSync(full, 'r');
      const read = fs.readSync(fd, head, 0, 16, 0);
      fs.closeSync(fd);
      if (read === 16 && head.toString('latin1') === 'SQLite format 3\0') found.push(full);
    }
  }
  return found;
}

// The rows of the vector tables (one vector each), read from the table
// store's file with the sqlite3 shell while the ingest pauses.
async function vectorRows() {
  let total = 0;
  for (const file of sqliteFiles(path.join(dataRoot, 'knowledge'))) {
    const ask = async (sql) => (await run('sqlite3', ['-readonly', file, sql])).stdout.trim();
    let tables;
    try {
      tables = (await ask('SELECT table_id FROM store_catalog')).split('\n').filter(Boolean);
    } catch {
      continue;
    }
    for (const id of tables) total += Number(await ask(`SELECT COUNT(*) FROM t${Number(id)}_rows`));
  }
  return total;
}


// Watches the newest documents: with 4 in flight, every document waiting
// to become active is among the newest few, so the first page of
// knowledge.list (newest first) sees it.
class ActiveWatch {
  waiting = new Map(); // doc_id -> resolve
  stopped = false;

  constructor(client) {
    this.client = client;
    this.loop = this.poll();
  }

  until(docId) {
    return new Promise((resolve, reject) => this.waiting.set(docId, { resolve, reject }));
  }

  async poll() {
    while (!this.stopped) {
      if (this.waiting.size > 0) {
        const page = await callTool(this.client, 'knowledge.list', { offset: 0, limit: 50 });
        for (const document of page.documents) {
          const waiter = this.waiting.get(document.doc_id);
          if (!waiter || document.status === 'pending') continue;
          this.waiting.delete(document.doc_id);
          if (document.status === 'active') waiter.resolve(performance.now());
          else waiter.reject(new Error(`document ${document.doc_id} ended ${JSON.stringify(document)}`));
        }
      }
      await sleep(20);
    }
  }

  async stop() {
    this.stopped = true;
    await this.loop;
  }
}

// Each kind of round asks the same questions at every batch, so that its
// rounds compare; the kinds ask different ones (`set`), so that no round
// finds what the one before it read kept by the program (the rows of each
// query word are kept until the library next changes).
async function searchRound(clients, questions, set) {
  const millis = [];
  let next = 0;
  await Promise.all(
    clients.map(async (client) => {
      for (let i; (i = next++) < kSearchesPerRound; ) {
        const begin = performance.now();
        await callTool(client, 'knowledge.search', {
          query: questions[(set * kSearchesPerRound + i) % questions.length],
          max_results: kTopK,
        });
        millis.push(performance.now() - begin);
      }
    }),
  );
  return percentile(millis, 0.5);
}

// --- the run --------------------------------------------------------------------

async function main() {
  const { paragraphs, questions } = readCmrc();
  if (paragraphs.length === 0) throw new Error(`no CMRC sets under ${cmrcDir}`);
  const passages = passagesOf(paragraphs, passageCount);
  console.log(
    `${passages.length} passages of ${kPassageChars} characters from ${paragraphs.length} CMRC paragraphs; ` +
      `${questions.length} questions; ${kInFlight} in flight; batches of ${batchSize}; ` +
      `${kSearchesPerRound} searches per round`,
  );
  const bundle = path.join(home, 'bundle');
  writeModelBundle(modelGraph, bundle, env.OMBRIX_MODEL_HUB_CONFIG);

  const stderrFile = path.join(home, 'ombrix.stderr');
  const child = spawn(program, [], { env, stdio: ['ignore', 'ignore', fs.openSync(stderrFile, 'a')] });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve(code ?? signal)));
  for (const signal of ['SIGINT', 'SIGTERM']) {
    process.on(signal, () => {
      child.kill('SIGKILL');
      process.exit(130);
    });
  }
  const rows = [];
  try {
    await waitUntil('the program to be ready', async () => {
      const status = await invoke('runtime_status');
      if (status.ok && status.value.state === 'failed') throw new Error(`start failed: ${status.text}`);
      return status.ok && String(status.value.state).startsWith('ready');
    }, 30);
    await waitUntil('the knowledge service', async () => (await invoke('knowledge_status')).ok, 30);
    const imported = await must('knowledge_model_import', { input: { capability: 'embedding' } }, ['--pick', bundle]);
    if (imported.cancelled) throw new Error('the model import was cancelled');
    await waitUntil('the engine over the imported model', async () => {
      const status = await invoke('knowledge_status');
      return status.ok && status.value.ready && !status.value.indexInvalid;
    }, 120);
    const token = (await must('client_token_create', { input: { displayName: 'growth bench' } })).plaintextToken;
    await must('ai_connection_enable', { input: { enabled: true } });

    const ingesters = [];
    for (let i = 0; i < kInFlight; i++) ingesters.push(await connectAs(token, 'ombrix-growth-bench'));
    const searchers = [];
    for (let i = 0; i < kSearchClients; i++) searchers.push(await connectAs(token, 'ombrix-growth-bench'));
    const watch = new ActiveWatch(await connectAs(token, 'ombrix-growth-bench'));

    console.log(
      '| documents | documents/min | time to active p50 ms | p95 ms | program CPU ms/document | worker CPU ms/document ' +
        '| search p50 ms, 1 client | 8 clients | resident MB | chunks | vectors MB |',
    );
    console.log('|---|---|---|---|---|---|---|---|---|---|---|');
    let next = 0;
    for (let first = 0; first < passages.length; first += batchSize) {
      const last = Math.min(first + batchSize, passages.length);
      const toActive = [];
      const cpuBefore = cpuMs(child.pid);
      const start = performance.now();
      await Promise.all(
        ingesters.map(async (client) => {
          for (let i; (i = next) < last; ) {
            next++;
            const begin = performance.now();
            const outcome = await callTool(client, 'knowledge.ingest', { title: `p${i}`, content: passages[i] });
            const active = await watch.until(outcome.doc_id);
            toActive.push(active - begin);
          }
        }),
      );
      const batchSeconds = (performance.now() - start) / 1000;
      const cpuAfter = cpuMs(child.pid);
      // The program's first searches warm its caches; the anchor must not
      // carry them.
      if (rows.length === 0) await searchRound(searchers, questions, 2);
      const oneClient = await searchRound(searchers.slice(0, 1), questions, 0);
      const eightClients = await searchRound(searchers, questions, 1);
      const chunks = await vectorRows();
      const row = {
        documents: last,
        perMinute: (60 * (last - first)) / batchSeconds,
        activeP50: percentile(toActive, 0.5),
        activeP95: percentile(toActive, 0.95),
        programCpu: (cpuAfter.own - cpuBefore.own) / (last - first),
        workerCpu: (cpuAfter.children - cpuBefore.children) / (last - first),
        oneClient,
        eightClients,
        residentMb: residentMb(child.pid),
        chunks,
        vectorsMb: (chunks * kDimension * 4) / (1 << 20),
      };
      rows.push(row);
      console.log(
        `| ${row.documents} | ${row.perMinute.toFixed(0)} | ${row.activeP50.toFixed(0)} | ${row.activeP95.toFixed(0)} ` +
          `| ${row.programCpu.toFixed(1)} | ${row.workerCpu.toFixed(1)} ` +
          `| ${row.oneClient.toFixed(1)} | ${row.eightClients.toFixed(1)} | ${row.residentMb.toFixed(0)} ` +
          `| ${row.chunks} | ${row.vectorsMb.toFixed(1)} |`,
      );
    }
    await watch.stop();
    for (const client of [...ingesters, ...searchers, watch.client]) await client.close();
  } finally {
    child.kill('SIGTERM');
    const stopped = await Promise.race([exited, sleep(20000).then(() => 'timeout')]);
    if (stopped === 'timeout') {
      console.log('the program did not stop within 20 s of SIGTERM; killed');
      child.kill('SIGKILL');
      await exited;
    }
  }

  if (rows.length >= 2) {
    const a = rows[0];
    const z = rows[rows.length - 1];
    // The vectors at the last batch, whole: what the library's growth may
    // add to resident memory beyond half again its size at the first.
    const memoryLimit = 1.5 * a.residentMb + z.vectorsMb;
    console.log(`at ${z.documents} against ${a.documents} documents:`);
    console.log(`  throughput ${(z.perMinute / a.perMinute).toFixed(2)}x (wanted >= 0.8)`);
    console.log(
      `  program CPU per document ${(z.programCpu / a.programCpu).toFixed(2)}x, ` +
        `worker CPU per document ${(z.workerCpu / a.workerCpu).toFixed(2)}x`,
    );
    console.log(`  search p50, 1 client ${(z.oneClient / a.oneClient).toFixed(2)}x`);
    console.log(`  search p50, 8 clients ${(z.eightClients / a.eightClients).toFixed(2)}x`);
    const bareMs = async (rows) => Number((await run(storeBench, ['--bare', String(rows), '30'])).stdout.trim());
    const bareFirst = await bareMs(a.chunks);
    const bareLast = await bareMs(z.chunks);
    const growth = bareLast - bareFirst;
    console.log(
      `  bare exact scan ${bareFirst.toFixed(1)} ms over ${a.chunks} rows, ${bareLast.toFixed(1)} ms over ${z.chunks}: ` +
        `+${growth.toFixed(1)} ms`,
    );
    for (const [name, first, last] of [
      ['1 client', a.oneClient, z.oneClient],
      ['8 clients', a.eightClients, z.eightClients],
    ]) {
      const limit = 1.5 * first + growth;
      console.log(
        `  search p50, ${name}: ${last.toFixed(1)} ms against 1.5 x ${first.toFixed(1)} + ${growth.toFixed(1)} = ` +
          `${limit.toFixed(1)} ms (${(last / limit).toFixed(2)} of it, wanted <= 1)`,
      );
    }
    console.log(
      `  resident ${z.residentMb.toFixed(0)} MB against 1.5 x ${a.residentMb.toFixed(0)} MB + ` +
        `${z.vectorsMb.toFixed(0)} MB of vectors = ${memoryLimit.toFixed(0)} MB ` +
        `(${(z.residentMb / memoryLimit).toFixed(2)} of it, wanted <= 1)`,
    );
  }
  const warnings = new Map();
  for (const line of fs.readFileSync(stderrFile, 'utf8').split('\n')) {
    if (/\b(WARN|ERROR)\b/.test(line)) warnings.set(line, (warnings.get(line) ?? 0) + 1);
  }
  for (const [line, count] of warnings) console.log(`program standard error x${count}: ${line.slice(0, 300)}`);
  if (process.env.BENCH_KEEP) console.log(`data folder kept: ${dataRoot}`);
  else fs.rmSync(home, { recursive: true, force: true });
}

main().catch((error) => {
  console.error(String(error?.stack ?? error));
  console.error(`data folder: ${dataRoot}`);
  process.exit(1);
});
