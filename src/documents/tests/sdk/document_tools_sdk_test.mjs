// The official MCP SDK client creates, edits and reads a document in the
// running application; the Docs app's open command then hands out the
// stored file, and LibreOffice headless reopens it.
//
//   node document_tools_sdk_test.mjs PATH-TO-OMBRIX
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
  console.error('usage: document_tools_sdk_test.mjs PATH-TO-OMBRIX');
  process.exit(2);
}

if (!(await portFree(17688)) || !(await portFree(17689))) {
  await waitFor(async () => (await portFree(17688)) && (await portFree(17689)), 'the fixed ports').catch(() => {
    console.error('127.0.0.1:17688 or 17689 stays in use; the application cannot be tested');
    process.exit(1);
  });
}

const home = fs.mkdtempSync(path.join(os.tmpdir(), 'ombrix-docs-sdk-'));
fs.mkdirSync(path.join(home, 'run'), { mode: 0o700 });
const env = { ...process.env, XDG_DATA_HOME: path.join(home, 'data'), XDG_RUNTIME_DIR: path.join(home, 'run') };
const invoke = (command, payload) =>
  JSON.parse(execFileSync(program, ['invoke', command, JSON.stringify(payload)], { env, encoding: 'utf8' }));

let child;
after(async () => {
  if (child && child.exitCode === null) {
    child.kill('SIGTERM');
    await once(child, 'exit');
  }
  fs.rmSync(home, { recursive: true, force: true });
});

// The tool's structured answer, or the error record a failure carries as
// its one text item.
async function call(client, name, args) {
  const result = await client.callTool({ name, arguments: args });
  if (result.isError) return { isError: true, value: JSON.parse(result.content[0].text) };
  return { isError: false, value: result.structuredContent };
}

test('an AI client creates, edits and reads a document the Docs app and LibreOffice then open', async () => {
  child = spawn(program, [], { env, stdio: ['ignore', 'ignore', 'inherit'] });
  await waitFor(() => healthy(child), '/health');
  const issued = invoke('client_token_create', { input: { displayName: 'Docs SDK client' } });
  invoke('ai_connection_enable', { input: { enabled: true } });

  const client = new Client({ name: 'ombrix-docs-sdk-test', version: '1.0.0' });
  await client.connect(
    new StreamableHTTPClientTransport(new URL('http://127.0.0.1:17688/mcp'), {
      requestInit: { headers: { Authorization: `Bearer ${issued.plaintextToken}` } },
    }),
  );
  const { tools } = await client.listTools();
  const names = tools.map((tool) => tool.name).filter((name) => name.startsWith('document.'));
  assert.deepEqual(names, ['document.create', 'document.list', 'document.open', 'document.read', 'document.apply_operations']);

  const refused = await call(client, 'document.list', { unexpected: 1 });
  assert.equal(refused.isError, true);
  assert.equal(refused.value.errorCode, 'INVALID_ARGUMENT');

  const created = await call(client, 'document.create', { displayName: 'SDK 报告' });
  assert.equal(created.isError, false, JSON.stringify(created.value));
  const doc = created.value.document;
  assert.equal(doc.contentVersion, 1);
  assert.deepEqual(doc.structuredWritability, { writable: true });
  assert.match(doc.updatedAt, /^[0-9]{13}$/);

  const opened = await call(client, 'document.open', { documentId: doc.documentId });
  assert.equal(opened.value.sessionReady, true);

  const applied = await call(client, 'document.apply_operations', {
    documentId: doc.documentId,
    expectedContentVersion: 1,
    atomic: 'true',
    operations: [
      { type: 'document.replace_range', from_paragraph: 0, to_paragraph: 0, text: 'Title line', style: { bold: true, size: 16 } },
      { type: 'document.append_paragraph', text: 'Second paragraph 第二段\nThird paragraph', style: { rowFlex: 'center' } },
      { type: 'document.insert_text', paragraph_index: 2, offset: 5, text: ' inserted' },
    ],
  });
  assert.equal(applied.isError, false, JSON.stringify(applied.value));
  assert.deepEqual(applied.value, { contentVersion: 2, docFormat: 'brisko-docx', documentId: doc.documentId, operationCount: 3 });

  const stale = await call(client, 'document.apply_operations', {
    documentId: doc.documentId,
    expectedContentVersion: 1,
    atomic: true,
    operations: [{ type: 'document.clear' }],
  });
  assert.equal(stale.isError, true);
  assert.equal(stale.value.errorCode, 'DOCUMENT_WRITE_CONFLICT');
  assert.equal(stale.value.nextStep, '请重新读取后以最新 contentVersion 重试');

  const read = await call(client, 'document.read', { documentId: doc.documentId, startParagraph: 1, paragraphLimit: 2 });
  assert.equal(read.isError, false, JSON.stringify(read.value));
  assert.equal(read.value.totalParagraphs, 3);
  assert.equal(read.value.contentVersion, 2);
  assert.deepEqual(read.value.paragraphs, [
    { index: 1, text: 'Second paragraph 第二段' },
    { index: 2, text: 'Third inserted paragraph' },
  ]);

  const listed = await call(client, 'document.list', {});
  assert.deepEqual(listed.value.documents.map((d) => [d.displayName, d.contentVersion]), [['SDK 报告', 2]]);

  // The Docs app opens the stored version; LibreOffice reads it back.
  const docsOpen = invoke('brisko_document_open', { input: { documentId: doc.documentId } });
  assert.equal(docsOpen.contentVersion, 2);
  const out = path.join(home, 'out');
  fs.mkdirSync(out);
  const file = path.join(out, 'stored.docx');
  fs.writeFileSync(file, Buffer.from(docsOpen.docx, 'base64'));
  execFileSync('soffice', ['--headless', `-env:UserInstallation=file://${path.join(home, 'lo-profile')}`,
                           '--convert-to', 'txt:Text (encoded):UTF8', '--outdir', out, file], { stdio: 'ignore', timeout: 120000 });
  const text = fs.readFileSync(path.join(out, 'stored.txt'), 'utf8').replace(/^\uFEFF/, '');
  assert.deepEqual(text.split(/\r?\n/).filter((line) => line !== ''),
                   ['Title line', 'Second paragraph 第二段', 'Third inserted paragraph']);
  await client.close();
});
