// knowledge.search end to end on the CMRC 2018 development set: the real
// `ombrix` program on a fresh data folder, no local model, an
// OpenAI-compatible embedding provider saved and consented through
// `ombrix invoke` (a local server hashing character 1- to 3-grams into 512
// signed buckets, the same vectors as knowledge_search_bench.cpp makes, so
// the figures compare), every passage ingested through the MCP tool
// knowledge.ingest (title = the passage's id, content = its text) and every
// question asked through knowledge.search, all with the official MCP SDK
// client and a client token.
//
// It reports:
// - nDCG@10 / Recall@10 of knowledge.search (each question's own passage
//   the one relevant document);
// - ingest throughput, passages per minute, from the first knowledge.ingest
//   until every document is active (the tool answers "pending" and the
//   program ingests in the background), with the program's resident memory
//   and thread count along the way;
// - search latency p50/p95 of knowledge.search with 1 and 8 concurrent
//   clients (one SDK session each);
// - then, once the program has stopped, the full-text leg alone and the
//   dense leg alone (and the fused ranking again, as a cross-check) read
//   in-process from the index that same program built, by
//   `ombrix_bench_knowledge_search --index`.
//
// It uses the fixed ports 17688/17689, so run it in its own network
// namespace, from the source tree, after a Release build with benchmarks:
//
//   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DOMBRIX_BENCH=ON
//   cmake --build build/release --target ombrix ombrix_bench_knowledge_search
//   unshare -n sh -c 'ip link set lo up && node bench/knowledge_search/end_to_end_bench.mjs'
//
// Arguments: [CMRC_JSON] [PASSAGE_LIMIT]; OMBRIX_BUILD names the build
// folder (build/release by default). BENCH_KEEP=1 keeps the data folder.

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { callTool, connect as connectAs, invoker, percentile, programHome, run, sleep, waitUntil } from './program_session.mjs';

const sourceDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const buildDir = path.resolve(sourceDir, process.env.OMBRIX_BUILD ?? 'build/release');
const program = path.join(buildDir, 'bin', 'ombrix');
const legsProgram = path.join(buildDir, 'bench', 'ombrix_bench_knowledge_search');
const setPath =
  process.argv[2] ??
  ['../shared', '../../shared']
    .map((shared) => path.resolve(sourceDir, shared, 'corpus/cmrc2018/cmrc2018_dev.json'))
    .find((file) => fs.existsSync(file));
const passageLimit = process.argv[3] ? Number(process.argv[3]) : Infinity;
const kDimension = 512;
const kTopK = 10;
const kLatencyQueries = 800;
const kModelName = 'hashed-ngram';

// --- the stand-in embedding provider (as knowledge_search_bench.cpp) ---------

// The offset basis as knowledge_search_bench.cpp has it (not the standard
// FNV one): the same buckets matter more here than the textbook constant.
const kFnvOffset = 1469598103934665603n;
const kFnvPrime = 1099511628211n;
const kMask64 = (1n << 64n) - 1n;
const encoder = new TextEncoder();

function fnv1a(text) {
  let hash = kFnvOffset;
  for (const byte of encoder.encode(text)) hash = ((hash ^ BigInt(byte)) * kFnvPrime) & kMask64;
  return hash;
}

// Unicode White_Space, as the C++ side drops it.
function isWhiteSpace(c) {
  if ((c >= 0x09 && c <= 0x0d) || (c >= 0x2000 && c <= 0x200a)) return true;
  return [0x20, 0x85, 0xa0, 0x1680, 0x2028, 0x2029, 0x202f, 0x205f, 0x3000].includes(c);
}

function hashedNgramVector(text) {
  const chars = [];
  for (const ch of text) {
    if (isWhiteSpace(ch.codePointAt(0))) continue;
    chars.push(ch.length === 1 && ch >= 'A' && ch <= 'Z' ? ch.toLowerCase() : ch);
  }
  const vector = new Array(kDimension).fill(0);
  for (let n = 1; n <= 3; n++) {
    for (let i = 0; i + n <= chars.length; i++) {
      const hash = fnv1a(`${n}:${chars.slice(i, i + n).join('')}`);
      vector[Number(hash % BigInt(kDimension))] += hash >> 63n ? -1 : 1;
    }
  }
  // Single precision, as the C++ side computes and prints it.
  let norm = 0;
  for (const v of vector) norm += v * v;
  if (norm === 0) {
    vector[0] = 1;
    return vector;
  }
  const scale = Math.fround(1 / Math.sqrt(norm));
  return vector.map((v) => Math.fround(Math.fround(v) * scale));
}

function startProvider() {
  const counts = { requests: 0, texts: 0 };
  const server = http.createServer((request, response) => {
    const parts = [];
    request.on('data', (part) => parts.push(part));
    request.on('end', () => {
      counts.requests++;
      let body;
      try {
        body = JSON.parse(Buffer.concat(parts).toString('utf8'));
      } catch {
        body = {};
      }
      const inputs = typeof body.input === 'string' ? [body.input] : Array.isArray(body.input) ? body.input : [];
      counts.texts += inputs.length;
      const data = inputs.map((input, index) => ({
        object: 'embedding',
        index,
        embedding: hashedNgramVector(typeof input === 'string' ? input : ''),
      }));
      const reply = JSON.stringify({ object: 'list', data, model: kModelName });
      response.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(reply) });
      response.end(reply);
    });
  });
  return new Promise((resolve) =>
    server.listen(0, '127.0.0.1', () =>
      resolve({ server, counts, baseUrl: `http://127.0.0.1:${server.address().port}/v1` }),
    ),
  );
}

// --- the program -------------------------------------------------------------

const { home, dataRoot, env } = programHome('ombrix-e2e-bench-');
const { invoke, must } = invoker(program, env);

function processFigures(pid) {
  try {
    const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
    const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+)`, 'm').exec(status)?.[1] ?? -1);
    return { rssKb: field('VmRSS'), threads: field('Threads') };
  } catch {
    return { rssKb: -1, threads: -1 };
  }
}

// --- the set and the measures -------------------------------------------------

function readCmrc(file) {
  const passages = [];
  const questions = [];
  for (const article of JSON.parse(fs.readFileSync(file, 'utf8')).data) {
    for (const paragraph of article.paragraphs) {
      if (passages.length >= passageLimit) return { passages, questions };
      passages.push({ id: paragraph.id, text: paragraph.context });
      for (const qa of paragraph.qas) questions.push({ text: qa.question, passageId: paragraph.id });
    }
  }
  return { passages, questions };
}

class Measure {
  ndcg = 0;
  recall = 0;
  count = 0;
  add(ranked, relevant) {
    this.count++;
    const at = ranked.slice(0, kTopK).indexOf(relevant);
    if (at < 0) return;
    this.ndcg += 1 / Math.log2(at + 2);
    this.recall += 1;
  }
  text() {
    return `${(this.ndcg / this.count).toFixed(4)} / ${(this.recall / this.count).toFixed(4)}`;
  }
}


// --- the run --------------------------------------------------------------------

async function main() {
  const { passages, questions } = readCmrc(setPath);
  console.log(`set: ${setPath}, ${passages.length} passages, ${questions.length} questions`);
  const provider = await startProvider();
  const stderrFile = path.join(home, 'ombrix.stderr');
  const child = spawn(program, [], { env, stdio: ['ignore', 'ignore', fs.openSync(stderrFile, 'a')] });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve(code ?? signal)));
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
    }, 30);
    await waitUntil('the knowledge service', async () => (await invoke('knowledge_status')).ok, 30);

    await must('knowledge_provider_save', {
      input: { capability: 'embedding', mode: 'custom', endpoint: provider.baseUrl, modelName: kModelName },
    });
    const consented = await must('knowledge_provider_consent', { input: { capability: 'embedding', confirmed: true } });
    console.log(`embedding provider: ${provider.baseUrl}, consent ${consented.embedding?.consentStatus}`);
    await waitUntil('the engine over the provider', async () => {
      const status = await invoke('knowledge_status');
      return status.ok && status.value.ready && !status.value.indexInvalid;
    }, 60);
    if (fs.existsSync(path.join(dataRoot, 'knowledge', 'models', 'embed'))) {
      throw new Error('a local model folder exists: the run must have none');
    }
    const token = (await must('client_token_create', { input: { displayName: 'e2e bench' } })).plaintextToken;
    await must('ai_connection_enable', { input: { enabled: true } });

    // Ingest.
    const ingester = await connectAs(token, 'ombrix-knowledge-e2e-bench');
    const passageOf = new Map();
    const refused = [];
    const memory = [];
    const ingestStart = performance.now();
    for (const passage of passages) {
      try {
        const outcome = await callTool(ingester, 'knowledge.ingest', { title: passage.id, content: passage.text });
        passageOf.set(outcome.doc_id, passage.id);
      } catch (error) {
        refused.push(`${passage.id}: ${error.message}`);
      }
    }
    const callsSeconds = (performance.now() - ingestStart) / 1000;
    // knowledge.list pages through every document (the command
    // knowledge_list_documents shows the first 500 only).
    const listAll = async () => {
      const documents = [];
      for (let offset = 0; ; offset += 50) {
        const page = await callTool(ingester, 'knowledge.list', { offset, limit: 50 });
        documents.push(...page.documents);
        if (page.documents.length === 0 || documents.length >= page.total) return documents;
      }
    };
    let listed;
    await waitUntil('every document active or failed', async () => {
      listed = await listAll();
      const done = listed.filter((d) => d.status !== 'pending').length;
      memory.push({ seconds: (performance.now() - ingestStart) / 1000, done, ...processFigures(child.pid) });
      return listed.length >= passageOf.size && done === listed.length;
    }, 3600, 500);
    const ingestSeconds = (performance.now() - ingestStart) / 1000;
    const failed = listed.filter((d) => d.status !== 'active');
    const textsAfterIngest = provider.counts.texts;
    console.log(
      `ingest: ${passageOf.size} passages through knowledge.ingest in ${ingestSeconds.toFixed(1)} s = ` +
        `${((60 * passageOf.size) / ingestSeconds).toFixed(0)} passages/min ` +
        `(the ${passages.length} calls took ${callsSeconds.toFixed(1)} s; ${refused.length} refused, ` +
        `${failed.length} failed; ${textsAfterIngest} texts embedded by the provider in ${provider.counts.requests} requests)`,
    );
    for (const line of refused.slice(0, 5)) console.log(`  refused ${line}`);
    for (const document of failed.slice(0, 5)) console.log(`  failed ${JSON.stringify(document)}`);
    const step = Math.max(1, Math.floor(memory.length / 6));
    console.log(
      'program along the ingest (s: documents done, resident MB, threads): ' +
        memory
          .filter((_, i) => i % step === 0 || i === memory.length - 1)
          .map((m) => `${m.seconds.toFixed(0)}: ${m.done}, ${(m.rssKb / 1024).toFixed(0)}, ${m.threads}`)
          .join('; '),
    );

    // Quality, every question through knowledge.search.
    const searcher = await connectAs(token, 'ombrix-knowledge-e2e-bench');
    const rankOf = async (client, query) => {
      const result = await callTool(client, 'knowledge.search', { query, max_results: kTopK });
      const ranked = [];
      for (const fragment of result.fragments) {
        const id = passageOf.get(fragment.doc_id) ?? fragment.doc_id;
        if (!ranked.includes(id)) ranked.push(id);
      }
      return ranked;
    };
    const hybrid = new Measure();
    const textsBeforeSearch = provider.counts.texts;
    let searchErrors = 0;
    for (const question of questions) {
      try {
        hybrid.add(await rankOf(searcher, question.text), question.passageId);
      } catch (error) {
        if (searchErrors++ < 3) console.log(`  search error: ${error.message}`);
        hybrid.add([], question.passageId);
      }
    }
    console.log(`quality over ${questions.length} questions (nDCG@10 / Recall@10):`);
    console.log(`  knowledge.search end to end     ${hybrid.text()}  (${searchErrors} errors, ` +
        `${provider.counts.texts - textsBeforeSearch} query texts embedded by the provider)`);

    // Latency with 1 and 8 clients.
    const sample = questions.slice(0, kLatencyQueries);
    const clients = [searcher];
    for (let i = 1; i < 8; i++) clients.push(await connectAs(token, 'ombrix-knowledge-e2e-bench'));
    const latency = [];
    for (const count of [1, 8]) {
      const millis = new Array(sample.length);
      let next = 0;
      const start = performance.now();
      await Promise.all(
        clients.slice(0, count).map(async (client) => {
          for (let i; (i = next++) < sample.length; ) {
            const begin = performance.now();
            await callTool(client, 'knowledge.search', { query: sample[i].text, max_results: kTopK });
            millis[i] = performance.now() - begin;
          }
        }),
      );
      const seconds = (performance.now() - start) / 1000;
      latency.push(
        `latency of knowledge.search, ${count} client(s): p50 ${percentile(millis, 0.5).toFixed(1)} ms, ` +
          `p95 ${percentile(millis, 0.95).toFixed(1)} ms, ${(sample.length / seconds).toFixed(0)} searches/s`,
      );
    }
    for (const line of latency) console.log(line);
    const after = processFigures(child.pid);
    console.log(`program after the searches: resident ${(after.rssKb / 1024).toFixed(0)} MB, ${after.threads} threads`);
    for (const client of [ingester, ...clients]) await client.close();
  } finally {
    child.kill('SIGTERM');
    const stopped = await Promise.race([exited, sleep(20000).then(() => 'timeout')]);
    if (stopped === 'timeout') {
      console.log('the program did not stop within 20 s of SIGTERM; killed');
      child.kill('SIGKILL');
      await exited;
    }
    provider.server.close();
  }

  // The legs alone, from the index the program built.
  console.log('from the same index, in-process after the program stopped (ombrix_bench_knowledge_search --index):');
  const legs = await run(legsProgram, ['--index', path.join(dataRoot, 'knowledge'), setPath, ...(process.argv[3] ? [process.argv[3]] : [])], {
    maxBuffer: 1 << 24,
  }).catch((error) => error);
  process.stdout.write(legs.stdout ?? '');
  if (legs.code) process.stdout.write(legs.stderr ?? '');
  // The program's own warnings, counted (a per-search one would show here).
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
