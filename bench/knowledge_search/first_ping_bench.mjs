// Whether a start's cost grows with the library: the real `ombrix` program
// started over two data folders the growth benchmark kept (BENCH_KEEP=1),
// one with no documents (`growth_bench.mjs 0`) and one with many, in turn,
// RUNS times each, with nothing else between them. Each round prints:
// - the first ping of each start: from the start of the process to the
//   first MCP ping an SDK client gets answered (a connection is tried every
//   10 ms);
// - how long reading the large library's table store takes (the stored
//   vectors live there), from the page cache as the program finds it.
// At the end, the median first ping of the large library against twice the
// median store read plus the empty library's median first ping.
//
// With STRACE=1 one more start of the large library runs under
// `strace -f`, and the system calls made before its first ping are counted
// by name: a start that looks at every document shows as many calls.
//
//   unshare -n sh -c 'ip link set lo up && node bench/knowledge_search/first_ping_bench.mjs EMPTY_HOME LARGE_HOME [RUNS (5)]'
//
// A HOME is the folder that holds data/ (the kept data folder's
// grandparent). OMBRIX_BUILD names the build folder (build/release by
// default).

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
const emptyHome = path.resolve(process.argv[2] ?? '');
const largeHome = path.resolve(process.argv[3] ?? '');
const runs = Number(process.argv[4] ?? 5);

function environmentOf(home) {
  return {
    ...process.env,
    XDG_DATA_HOME: path.join(home, 'data'),
    XDG_RUNTIME_DIR: path.join(home, 'run'),
    OMBRIX_UPDATER_CONFIG: path.join(home, 'updater.json'),
    OMBRIX_MODEL_HUB_CONFIG: path.join(home, 'hub.json'),
  };
}

function startProgram(home, prefix = []) {
  const [command, ...args] = [...prefix, program];
  const child = spawn(command, args, {
    env: environmentOf(home),
    stdio: ['ignore', 'ignore', fs.openSync(path.join(home, 'first-ping.stderr'), 'a')],
  });
  const exited = new Promise((resolve) => child.on('exit', () => resolve()));
  return { child, exited };
}

// Under strace the program is strace's child: strace stopped leaves it
// running, so the program itself is stopped.
async function stopProgram({ child, exited }) {
  let traced = null;
  try {
    traced = Number(fs.readFileSync(`/proc/${child.pid}/task/${child.pid}/children`, 'utf8').trim().split(' ')[0]) || null;
  } catch {
    // already gone
  }
  if (traced && fs.readFileSync(`/proc/${traced}/comm`, 'utf8').trim() === 'ombrix') process.kill(traced, 'SIGTERM');
  else child.kill('SIGTERM');
  const stopped = await Promise.race([exited.then(() => true), sleep(20000).then(() => false)]);
  if (!stopped) {
    child.kill('SIGKILL');
    await exited;
  }
}

async function tryPing(token) {
  const client = new Client({ name: 'ombrix-first-ping-bench', version: '1.0.0' });
  try {
    await client.connect(
      new StreamableHTTPClientTransport(new URL('http://127.0.0.1:17688/mcp'), {
        requestInit: { headers: { Authorization: `Bearer ${token}` } },
      }),
    );
    await client.ping();
    await client.close();
    return true;
  } catch {
    await client.close().catch(() => {});
    return false;
  }
}

// A token of the folder's own, made in a start that is not measured.
async function tokenOf(home) {
  const { invoke, must } = invoker(program, environmentOf(home));
  const started = startProgram(home);
  try {
    await waitUntil('the program to be ready', async () => {
      const status = await invoke('runtime_status');
      return status.ok && String(status.value.state).startsWith('ready');
    }, 120);
    const token = (await must('client_token_create', { input: { displayName: 'first ping bench' } })).plaintextToken;
    await must('ai_connection_enable', { input: { enabled: true } });
    return token;
  } finally {
    await stopProgram(started);
  }
}

// Milliseconds from the start of the process to its first answered ping.
async function firstPing(home, token, prefix = []) {
  const begin = performance.now();
  const started = startProgram(home, prefix);
  try {
    while (!(await tryPing(token))) await sleep(10);
    return { millis: performance.now() - begin, at: Date.now() / 1000 };
  } finally {
    await stopProgram(started);
  }
}

function tableStoreFile(home) {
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

function stagedFiles(home) {
  const staging = fs.readdirSync(path.join(home, 'data')).map((name) => path.join(home, 'data', name, 'knowledge', 'staging'));
  return staging.filter((folder) => fs.existsSync(folder)).reduce((n, folder) => n + fs.readdirSync(folder).length, 0);
}

// The system calls of one traced start made before `untilSeconds` (wall
// clock), counted by name, most first.
function callsBefore(traceFile, untilSeconds) {
  const counts = new Map();
  for (const line of fs.readFileSync(traceFile, 'utf8').split('\n')) {
    const match = /^(?:\[pid\s+\d+\]\s+|\d+\s+)?(\d+\.\d+)\s+(?:<\.\.\.\s+)?(\w+)/.exec(line);
    if (!match || Number(match[1]) > untilSeconds || line.includes('resumed>')) continue;
    counts.set(match[2], (counts.get(match[2]) ?? 0) + 1);
  }
  return [...counts].sort((a, b) => b[1] - a[1]);
}

async function main() {
  for (const home of [emptyHome, largeHome]) {
    if (!fs.existsSync(path.join(home, 'data'))) throw new Error(`no data folder under ${home}`);
  }
  const emptyToken = await tokenOf(emptyHome);
  const largeToken = await tokenOf(largeHome);
  const store = tableStoreFile(largeHome);
  console.log(
    `large library: ${stagedFiles(largeHome)} staged files, table store ${(fs.statSync(store).size / (1 << 20)).toFixed(1)} MB; ` +
      `empty library: ${stagedFiles(emptyHome)} staged files`,
  );
  console.log('| round | empty library first ping ms | large library first ping ms | store read ms |');
  console.log('|---|---|---|---|');
  const empty = [];
  const large = [];
  const reads = [];
  for (let round = 1; round <= runs; round++) {
    empty.push((await firstPing(emptyHome, emptyToken)).millis);
    large.push((await firstPing(largeHome, largeToken)).millis);
    reads.push(readFileMs(store));
    console.log(`| ${round} | ${empty.at(-1).toFixed(0)} | ${large.at(-1).toFixed(0)} | ${reads.at(-1).toFixed(1)} |`);
  }
  const bound = 2 * (percentile(reads, 0.5) + percentile(empty, 0.5));
  console.log(
    `median first ping ${percentile(large, 0.5).toFixed(0)} ms (range ${Math.min(...large).toFixed(0)}-${Math.max(...large).toFixed(0)}) ` +
      `against 2 x (${percentile(reads, 0.5).toFixed(1)} + ${percentile(empty, 0.5).toFixed(0)}) = ${bound.toFixed(0)} ms ` +
      `(${(percentile(large, 0.5) / bound).toFixed(2)} of it, wanted <= 1)`,
  );

  if (process.env.STRACE) {
    const traceFile = path.join(largeHome, 'first-ping.strace');
    const traced = await firstPing(largeHome, largeToken, ['strace', '-f', '-ttt', '-o', traceFile]);
    console.log(`under strace -f: first ping after ${traced.millis.toFixed(0)} ms; system calls before it:`);
    for (const [name, count] of callsBefore(traceFile, traced.at).slice(0, 12)) console.log(`  ${name} ${count}`);
  }
}

main().catch((error) => {
  console.error(String(error?.stack ?? error));
  process.exit(1);
});
