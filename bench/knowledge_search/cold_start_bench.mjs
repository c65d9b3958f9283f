// What a fresh process of the real `ombrix` program costs before its library
// answers, over a data folder the growth benchmark kept (BENCH_KEEP=1):
// - the first ping: from the start of the process to the first MCP ping an
//   SDK client gets answered (a connection is tried every 10 ms);
// - then knowledge.search, asked again at once while it is refused: the
//   refusals, how long they went on, and the latency of the first search
//   that answers on its own;
// - the warm search p50 (20 more searches, one at a time);
// - for scale, how long reading the table store's file takes (the vectors
//   live there), from the page cache as the program finds it.
// Runs alternate with nothing else; each prints one row.
//
//   unshare -n sh -c 'ip link set lo up && node bench/knowledge_search/cold_start_bench.mjs HOME [RUNS (5)]'
//
// HOME is the folder that holds data/ (the kept data folder's grandparent).
// OMBRIX_BUILD names the build folder (build/release by default).

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

import { invoker, percentile, sleep, waitUntil } from './program_session.mjs';

const sourceDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const buildDir = path.resolve(sourceDir, process.env.OMBRIX_BUILD ?? 'build/release');
const program = path.join(buildDir, 'bin', 'ombrix');
const home = path.resolve(process.argv[2] ?? '');
const runs = Number(process.argv[3] ?? 5);
const kQuery = '中国的首都是哪里';
const kWarmSearches = 20;

const env = {
  ...process.env,
  XDG_DATA_HOME: path.join(home, 'data'),
  XDG_RUNTIME_DIR: path.join(home, 'run'),
  OMBRIX_UPDATER_CONFIG: path.join(home, 'updater.json'),
  OMBRIX_MODEL_HUB_CONFIG: path.join(home, 'hub.json'),
};
const { invoke, must } = invoker(program, env);

function startProgram() {
  const child = spawn(program, [], { env, stdio: ['ignore', 'ignore', fs.openSync(path.join(home, 'cold.stderr'), 'a')] });
  const exited = new Promise((resolve) => child.on('exit', () => resolve()));
  return { child, exited };
}

async function stopProgram({ child, exited }) {
  child.kill('SIGTERM');
  const stopped = await Promise.race([exited.then(() => true), sleep(20000).then(() => false)]);
  if (!stopped) {
    child.kill('SIGKILL');
    await exited;
  }
}

async function tryConnect(token) {
  const client = new Client({ name: 'ombrix-cold-start-bench', version: '1.0.0' });
  try {
    await client.connect(
      new StreamableHTTPClientTransport(new URL('http://127.0.0.1:17688/mcp'), {
        requestInit: { headers: { Authorization: `Bearer ${token}` } },
      }),
    );
    await client.ping();
    return client;
  } catch {
    await client.close().catch(() => {});
    return null;
  }
}

// The search's answer: the refusal's code, or null when it answered.
async function search(client) {
  const result = await client.callTool({ name: 'knowledge.search', arguments: { query: kQuery, max_results: 10 } });
  if (!result.isError) return null;
  const text = result.content?.[0]?.text ?? '';
  try {
    const record = JSON.parse(text);
    return record.errorCode ?? record.code ?? record.error?.errorCode ?? text;
  } catch {
    return text;
  }
}

function tableStoreFile() {
  const found = [];
  const walk = (folder) => {
    for (const entry of fs.readdirSync(folder, { withFileTypes: true })) {
      const full = path.join(folder, entry.name);
      if (entry.isDirectory()) walk(full);
      else if (entry.name === 'tables.sqlite') found.push(full);
    }
  };
  walk(path.join(home, 'data'));
  return found[0];
}

function readFileMs(file) {
  const begin = performance.now();
  const fd = fs.openSync(file, 'r');
  const buffer = Buffer.alloc(1 << 20);
  while (fs.readSync(fd, buffer, 0, buffer.length, null) > 0);
  fs.closeSync(fd);
  return performance.now() - begin;
}

async function main() {
  if (!fs.existsSync(path.join(home, 'data'))) throw new Error(`no data folder under ${home}`);
  // A token of its own, made in a run that is not measured.
  let started = startProgram();
  let token;
  try {
    await waitUntil('the program to be ready', async () => {
      const status = await invoke('runtime_status');
      return status.ok && String(status.value.state).startsWith('ready');
    }, 60);
    token = (await must('client_token_create', { input: { displayName: 'cold start bench' } })).plaintextToken;
    await must('ai_connection_enable', { input: { enabled: true } });
  } finally {
    await stopProgram(started);
  }

  const store = tableStoreFile();
  console.log(`table store ${store}: ${(fs.statSync(store).size / (1 << 20)).toFixed(1)} MB`);
  console.log('| run | first ping ms | refusals | refused for ms | first answer ms | warm p50 ms | store read ms |');
  console.log('|---|---|---|---|---|---|---|');
  for (let run = 1; run <= runs; run++) {
    const begin = performance.now();
    started = startProgram();
    try {
      let client = null;
      while (!client) {
        client = await tryConnect(token);
        if (!client) await sleep(10);
      }
      const firstPing = performance.now() - begin;
      let refusals = 0;
      const refusedFrom = performance.now();
      let firstAnswer;
      for (;;) {
        const asked = performance.now();
        const code = await search(client);
        if (code === null) {
          firstAnswer = performance.now() - asked;
          break;
        }
        if (code !== 'KNOWLEDGE_NOT_READY') throw new Error(`search refused with ${code}`);
        refusals++;
      }
      const refusedFor = refusals > 0 ? performance.now() - refusedFrom - firstAnswer : 0;
      const warm = [];
      for (let i = 0; i < kWarmSearches; i++) {
        const asked = performance.now();
        if ((await search(client)) !== null) throw new Error('a warm search was refused');
        warm.push(performance.now() - asked);
      }
      await client.close();
      console.log(
        `| ${run} | ${firstPing.toFixed(0)} | ${refusals} | ${refusedFor.toFixed(0)} | ${firstAnswer.toFixed(1)} ` +
          `| ${percentile(warm, 0.5).toFixed(1)} | ${readFileMs(store).toFixed(1)} |`,
      );
    } finally {
      await stopProgram(started);
    }
  }
}

main().catch((error) => {
  console.error(String(error?.stack ?? error));
  process.exit(1);
});
