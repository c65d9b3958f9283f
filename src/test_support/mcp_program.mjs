// The running program for the Node tests that drive its MCP tools through
// the official SDK client: the program started on a fresh data folder once
// the fixed ports are free, its front-end commands, and clients connected
// with a client token of their own.

import { spawn, execFileSync } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { portFree, waitFor, healthy } from './program.mjs';

export const SKIPPED = 77;
export const ORIGIN = 'http://127.0.0.1:17688';

// The SDK's client classes; a test without them is skipped (exit 77).
export async function loadMcpClient() {
  try {
    const { Client } = await import('@modelcontextprotocol/sdk/client/index.js');
    const { StreamableHTTPClientTransport } = await import('@modelcontextprotocol/sdk/client/streamableHttp.js');
    return { Client, StreamableHTTPClientTransport };
  } catch {
    console.log('skipped: @modelcontextprotocol/sdk is not installed (run scripts/setup)');
    process.exit(SKIPPED);
  }
}

// The program path of `node SCRIPT PATH-TO-OMBRIX`; exits 2 without one.
export function programArgument(script) {
  const program = process.argv[2];
  if (!program) {
    console.error(`usage: ${script} PATH-TO-OMBRIX`);
    process.exit(2);
  }
  return program;
}

// Starts `program` on a fresh data folder under a temporary home named with
// `prefix`, with AI connections on and one client token, and waits for
// /health. `stop()` kills it and removes the folder; call it from `after`.
export async function startProgram(program, prefix, tokenName) {
  await waitFor(async () => (await portFree(17688)) && (await portFree(17689)), 'the fixed ports').catch(() => {
    console.error('127.0.0.1:17688 or 17689 stays in use; the application cannot be tested');
    process.exit(1);
  });
  const home = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  fs.mkdirSync(path.join(home, 'run'), { mode: 0o700 });
  const env = { ...process.env, XDG_DATA_HOME: path.join(home, 'data'), XDG_RUNTIME_DIR: path.join(home, 'run') };
  const invoke = (command, payload) =>
    JSON.parse(execFileSync(program, ['invoke', command, JSON.stringify(payload)], { env, encoding: 'utf8' }));
  const child = spawn(program, [], { env, stdio: ['ignore', 'ignore', 'inherit'] });
  const stop = async () => {
    if (child.exitCode === null) {
      child.kill('SIGKILL');
      await once(child, 'exit');
    }
    fs.rmSync(home, { recursive: true, force: true });
  };
  await waitFor(() => healthy(child), '/health');
  const issued = invoke('client_token_create', { input: { displayName: tokenName } });
  invoke('ai_connection_enable', { input: { enabled: true } });
  return { home, env, dataRoot: path.join(home, 'data', 'com.tolv.ombrix'), child, invoke, stop,
    token: issued.plaintextToken };
}

// A client of the program's MCP endpoint named `name`, connected with
// `token` and past its first listing.
export async function connectMcp({ Client, StreamableHTTPClientTransport }, name, token) {
  const client = new Client({ name, version: '1.0.0' });
  await client.connect(new StreamableHTTPClientTransport(new URL(`${ORIGIN}/mcp`), {
    requestInit: { headers: { Authorization: `Bearer ${token}` } },
  }));
  await client.listTools();
  return client;
}

// A tool's answer: {isError: false, value: structured content} or
// {isError: true, value: the error record}.
export async function callTool(client, name, args) {
  const result = await client.callTool({ name, arguments: args });
  if (result.isError) return { isError: true, value: JSON.parse(result.content[0].text) };
  return { isError: false, value: result.structuredContent };
}
