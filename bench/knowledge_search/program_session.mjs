// What the knowledge benchmarks that drive the real program share: a private
// home for it (data, runtime folder, an updater that points nowhere), its
// `ombrix invoke` commands, waits, and MCP clients on 127.0.0.1:17688.

import { execFile } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

export const run = promisify(execFile);

// A fresh home below the system's temporary folder; `extraEnv` is added to
// the program's environment.
export function programHome(prefix, extraEnv = {}) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  const dataRoot = path.join(home, 'data', 'com.tolv.ombrix');
  fs.mkdirSync(path.join(home, 'run'), { mode: 0o700 });
  fs.writeFileSync(
    path.join(home, 'updater.json'),
    JSON.stringify({ plugins: { updater: { endpoints: ['https://127.0.0.1:9/latest.json'] } } }),
  );
  const env = {
    ...process.env,
    XDG_DATA_HOME: path.join(home, 'data'),
    XDG_RUNTIME_DIR: path.join(home, 'run'),
    OMBRIX_UPDATER_CONFIG: path.join(home, 'updater.json'),
    ...extraEnv,
  };
  return { home, dataRoot, env };
}

// `invoke` answers { ok, value, text }; `must` throws on a failure.
export function invoker(program, env) {
  async function invoke(command, payload = {}, extra = []) {
    try {
      const { stdout } = await run(program, ['invoke', command, JSON.stringify(payload), ...extra], {
        env,
        maxBuffer: 1 << 28,
      });
      return { ok: true, value: JSON.parse(stdout), text: stdout };
    } catch (error) {
      return { ok: false, text: `${error.stdout ?? ''}${error.stderr ?? ''}`.trim() || String(error) };
    }
  }
  async function must(command, payload, extra) {
    const answer = await invoke(command, payload, extra);
    if (!answer.ok) throw new Error(`${command} failed: ${answer.text}`);
    return answer.value;
  }
  return { invoke, must };
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export async function waitUntil(what, predicate, seconds, pollMs = 100) {
  const deadline = Date.now() + seconds * 1000;
  while (Date.now() < deadline) {
    if (await predicate()) return;
    await sleep(pollMs);
  }
  throw new Error(`timed out waiting for ${what}`);
}

export function percentile(values, p) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(Math.ceil(p * sorted.length) - 1, sorted.length - 1)];
}

export async function connect(token, name) {
  const client = new Client({ name, version: '1.0.0' });
  await client.connect(
    new StreamableHTTPClientTransport(new URL('http://127.0.0.1:17688/mcp'), {
      requestInit: { headers: { Authorization: `Bearer ${token}` } },
    }),
  );
  // Listing first lets the SDK check each result against its output schema.
  await client.listTools();
  return client;
}

export async function callTool(client, name, args) {
  const result = await client.callTool({ name, arguments: args });
  if (result.isError) throw new Error(`${name} failed: ${result.content?.[0]?.text}`);
  return result.structuredContent;
}
