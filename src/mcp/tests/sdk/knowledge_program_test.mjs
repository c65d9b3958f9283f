// The knowledge tools of the running application through the official MCP
// SDK client: the group is on the hub as soon as the runtime serves, lists a
// file the user imported through the Knowledge app, refuses the tools that
// need the engine while no model is prepared, and deletes only after the
// person at the desktop agreed in the removal dialog. The dialog program is
// a stand-in on PATH that answers from a file and records its arguments.
//
//   node knowledge_program_test.mjs PATH-TO-OMBRIX
//
// Exits 77 (skipped) when the SDK is not installed. Runs under the process
// tests' turn lock on the fixed ports (CTest starts it through ombrix_own_loopback --port-turn).

import { spawn, execFileSync } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { portFree, waitFor, healthy } from '../../../test_support/program.mjs';

const SKIPPED = 77;
let Client, StreamableHTTPClientTransport;
try {
  ({ Client } = await import('@modelcontextprotocol/sdk/client/index.js'));
  ({ StreamableHTTPClientTransport } = await import('@modelcontextprotocol/sdk/client/streamableHttp.js'));
} catch {
  console.log('skipped: @modelcontextprotocol/sdk is not installed (run scripts/setup)');
  process.exit(SKIPPED);
}

const program = process.argv[2];
if (!program) {
  console.error('usage: knowledge_program_test.mjs PATH-TO-OMBRIX');
  process.exit(2);
}

await waitFor(async () => (await portFree(17688)) && (await portFree(17689)), 'the fixed ports').catch(() => {
  console.error('127.0.0.1:17688 or 17689 stays in use; the application cannot be tested');
  process.exit(1);
});

const home = fs.mkdtempSync(path.join(os.tmpdir(), 'ombrix-knowledge-program-'));
fs.mkdirSync(path.join(home, 'run'), { mode: 0o700 });
// The dialog stand-in: exit status 0 is OK, 1 is Cancel.
const bin = path.join(home, 'bin');
fs.mkdirSync(bin);
const answerFile = path.join(home, 'dialog-answer');
const dialogLog = path.join(home, 'dialog-log');
fs.writeFileSync(
  path.join(bin, 'zenity'),
  `#!/bin/sh\nprintf '%s\\n' "$@" >> '${dialogLog}'\nexit "$(cat '${answerFile}')"\n`,
  { mode: 0o755 },
);
const env = {
  ...process.env,
  XDG_DATA_HOME: path.join(home, 'data'),
  XDG_RUNTIME_DIR: path.join(home, 'run'),
  PATH: `${bin}:${process.env.PATH}`,
  DISPLAY: ':77',
};
delete env.WAYLAND_DISPLAY;
const invoke = (...args) => JSON.parse(execFileSync(program, ['invoke', ...args], { env, encoding: 'utf8' }));

let child;
after(async () => {
  if (child && child.exitCode === null) {
    child.kill('SIGKILL');
    await once(child, 'exit');
  }
  fs.rmSync(home, { recursive: true, force: true });
});

async function call(client, name, args) {
  const result = await client.callTool({ name, arguments: args });
  if (result.isError) return { isError: true, value: JSON.parse(result.content[0].text) };
  return { isError: false, value: result.structuredContent };
}

test('an AI client lists, is refused and deletes with the user agreeing at the desktop', async () => {
  child = spawn(program, [], { env, stdio: ['ignore', 'ignore', 'inherit'] });
  await waitFor(() => healthy(child), '/health');
  const issued = invoke('client_token_create', JSON.stringify({ input: { displayName: 'Knowledge SDK client' } }));
  invoke('ai_connection_enable', JSON.stringify({ input: { enabled: true } }));

  const client = new Client({ name: 'ombrix-knowledge-program-test', version: '1.0.0' });
  await client.connect(
    new StreamableHTTPClientTransport(new URL('http://127.0.0.1:17688/mcp'), {
      requestInit: { headers: { Authorization: `Bearer ${issued.plaintextToken}` } },
    }),
  );
  const { tools } = await client.listTools();
  assert.deepEqual(
    tools.map((tool) => tool.name).filter((name) => name.startsWith('knowledge.')),
    ['knowledge.list', 'knowledge.search', 'knowledge.read', 'knowledge.ingest', 'knowledge.delete'],
  );

  const notes = path.join(home, 'harbour notes.md');
  fs.writeFileSync(notes, '# Harbour\n\nThe ferry leaves at seven.\n');
  const added = invoke('knowledge_add_files', '--pick', notes);
  assert.equal(added.files.length, 1);
  assert.equal(added.files[0].accepted, true, JSON.stringify(added));

  const listed = await call(client, 'knowledge.list', { offset: 0 });
  assert.equal(listed.isError, false, JSON.stringify(listed.value));
  assert.equal(listed.value.total, 1);
  const doc = listed.value.documents[0];
  assert.equal(doc.display_name, 'harbour notes.md');

  // No model is prepared here: the engine-bound tools say the knowledge
  // base is not ready and change nothing.
  for (const [name, args] of [
    ['knowledge.search', { query: 'ferry' }],
    ['knowledge.read', { doc_id: doc.doc_id }],
    ['knowledge.ingest', { title: 'more.md', content: 'text' }],
  ]) {
    const refused = await call(client, name, args);
    assert.equal(refused.isError, true, name);
    assert.equal(refused.value.errorCode, 'KNOWLEDGE_NOT_READY', `${name}: ${JSON.stringify(refused.value)}`);
  }

  fs.writeFileSync(answerFile, '1');
  const kept = await call(client, 'knowledge.delete', { doc_id: doc.doc_id });
  assert.deepEqual(kept.value, { doc_id: doc.doc_id, status: 'cancelled' });
  assert.equal((await call(client, 'knowledge.list', { offset: 0 })).value.total, 1);
  const asked = fs.readFileSync(dialogLog, 'utf8');
  assert.ok(asked.includes('--title=移除“harbour notes.md”？'), asked);

  // The engine cannot take the delete now; it stays pending for the
  // recovery and the document has left the library.
  fs.writeFileSync(answerFile, '0');
  const deleted = await call(client, 'knowledge.delete', { doc_id: doc.doc_id });
  assert.deepEqual(deleted.value, { doc_id: doc.doc_id, status: 'deleted' });
  assert.equal((await call(client, 'knowledge.list', { offset: 0 })).value.total, 0);
  const again = await call(client, 'knowledge.delete', { doc_id: doc.doc_id });
  assert.equal(again.value.errorCode, 'KNOWLEDGE_NOT_FOUND');
  assert.equal(invoke('knowledge_status').documentCount, 0);
  await client.close();

  child.kill('SIGTERM');
  const [code] = await once(child, 'exit');
  assert.equal(code, 0);
});
