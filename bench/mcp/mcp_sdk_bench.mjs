// Round trips of ping, tools/list and tools/call through the official MCP
// TypeScript SDK client, against our endpoint (ombrix_bench_mcp_server, with
// the application's thread count and with one thread) and against the SDK's
// own McpServer (reference_server.mjs), in the same run with the same client
// code; the servers take turns in every round. A bare server with canned
// answers (canned_server.mjs) shows what the client alone costs.
//
//   node bench/mcp/mcp_sdk_bench.mjs PATH/TO/ombrix_bench_mcp_server [calls]
//
// Run from the repository root (node_modules holds the SDK). Prints the
// median and p90 round trip per server and operation and the ratio of ours
// to the reference.

import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const [serverProgram, callsArg] = process.argv.slice(2);
if (!serverProgram) {
  console.error('usage: mcp_sdk_bench.mjs PATH/TO/ombrix_bench_mcp_server [calls]');
  process.exit(2);
}
const calls = Number(callsArg ?? 3000);
const rounds = 10;
const perRound = Math.max(1, Math.floor(calls / rounds));
const here = path.dirname(fileURLToPath(import.meta.url));

async function start(command, args) {
  const child = spawn(command, args, { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout })[Symbol.asyncIterator]();
  const first = await lines.next();
  if (first.done) throw new Error(`${command} ended before it was ready`);
  return { child, info: JSON.parse(first.value) };
}

async function connect(port, token) {
  const client = new Client({ name: 'ombrix-bench', version: '1.0.0' });
  const headers = token ? { Authorization: `Bearer ${token}` } : {};
  const transport = new StreamableHTTPClientTransport(new URL(`http://127.0.0.1:${port}/mcp`), {
    requestInit: { headers },
  });
  await client.connect(transport);
  await client.listTools();  // the client keeps the output schemas for callTool
  return client;
}

const operations = {
  ping: (client) => client.ping(),
  'tools/list': (client) => client.listTools(),
  'tools/call': (client, i) => client.callTool({ name: 'bench.echo', arguments: { n: i } }),
};

async function time(client, operation, count, samples) {
  for (let i = 0; i < count; i++) {
    const started = process.hrtime.bigint();
    const result = await operations[operation](client, i);
    samples.push(Number(process.hrtime.bigint() - started) / 1000);
    if (operation === 'tools/call' && result.structuredContent?.echo?.n !== i) {
      throw new Error(`unexpected tools/call answer ${JSON.stringify(result)}`);
    }
  }
}

const quantile = (sorted, q) => sorted[Math.min(sorted.length - 1, Math.floor(q * (sorted.length - 1)))];

const appServer = await start(serverProgram, []);
const oneThread = await start(serverProgram, ['1']);
const reference = await start(process.execPath, [path.join(here, 'reference_server.mjs')]);
const canned = await start(process.execPath, [path.join(here, 'canned_server.mjs')]);
const servers = [
  { name: `ours, ${appServer.info.threads} threads (application)`, ...appServer },
  { name: 'ours, 1 thread', ...oneThread },
  { name: 'TypeScript SDK McpServer', ...reference },
  { name: 'canned answers (client alone)', ...canned },
];
for (const server of servers) {
  server.client = await connect(server.info.port, server.info.token);
  server.samples = Object.fromEntries(Object.keys(operations).map((op) => [op, []]));
}

// Warm-up, then the measured rounds.
for (const server of servers) {
  for (const op of Object.keys(operations)) await time(server.client, op, 300, []);
}
for (let round = 0; round < rounds; round++) {
  for (const op of Object.keys(operations)) {
    const order = round % 2 === 0 ? servers : [...servers].reverse();
    for (const server of order) await time(server.client, op, perRound, server.samples[op]);
  }
}

const medians = {};
console.log(`\nRound trip through the SDK client (${rounds * perRound} calls per cell), microseconds\n`);
console.log('| server | operation | median | p90 |');
console.log('|---|---|---|---|');
for (const server of servers) {
  medians[server.name] = {};
  for (const op of Object.keys(operations)) {
    const sorted = [...server.samples[op]].sort((a, b) => a - b);
    medians[server.name][op] = quantile(sorted, 0.5);
    console.log(`| ${server.name} | ${op} | ${quantile(sorted, 0.5).toFixed(0)} | ${quantile(sorted, 0.9).toFixed(0)} |`);
  }
}
const ref = medians[servers[2].name];
const floor = medians[servers[3].name];
console.log('\n| operation | ours (application threads) / reference | ours (1 thread) / reference | application threads / 1 thread | client alone / reference | ours above client alone / reference above client alone |');
console.log('|---|---|---|---|---|---|');
for (const op of Object.keys(operations)) {
  const app = medians[servers[0].name][op];
  const one = medians[servers[1].name][op];
  const over = (app - floor[op]) / (ref[op] - floor[op]);
  console.log(`| ${op} | ${(app / ref[op]).toFixed(2)} | ${(one / ref[op]).toFixed(2)} | ${(app / one).toFixed(2)} | ${(floor[op] / ref[op]).toFixed(2)} | ${over.toFixed(2)} |`);
}

for (const server of servers) {
  await server.client.close();
  server.child.stdin.end();
}
