// The official MCP client library's 2.x line (`@modelcontextprotocol/client`,
// which agent frameworks bundle) against the running application on
// 127.0.0.1:17688, in both of its negotiation modes: "legacy" (initialize)
// and "auto" (a discovery probe first, then the newest revision both sides
// speak). Each mode lists the tools, calls one tool of every group, reads a
// tool error and is refused an unknown tool; the library checks every
// result against the revision it settled on.
//
//   node client_v2_program_test.mjs PATH-TO-OMBRIX
//
// Exits 77 (skipped) when the library is not installed. Runs under the
// process tests' turn lock on the fixed ports (CTest starts it through ombrix_own_loopback --port-turn).

import { spawn, execFileSync } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { portFree, waitFor, healthy } from '../../../test_support/program.mjs';

const SKIPPED = 77;
let Client, StreamableHTTPClientTransport, ProtocolError;
try {
  ({ Client, StreamableHTTPClientTransport, ProtocolError } = await import('@modelcontextprotocol/client'));
} catch {
  console.log('skipped: @modelcontextprotocol/client is not installed (run scripts/setup)');
  process.exit(SKIPPED);
}

const [program] = process.argv.slice(2);
if (!program) {
  console.error('usage: client_v2_program_test.mjs PATH-TO-OMBRIX');
  process.exit(2);
}

const ENDPOINT = 'http://127.0.0.1:17688/mcp';
const ALL_TOOLS = [
  'document.apply_operations', 'document.create', 'document.list', 'document.open', 'document.read',
  'knowledge.delete', 'knowledge.ingest', 'knowledge.list', 'knowledge.read', 'knowledge.search',
  'spreadsheet.apply_operations', 'spreadsheet.create', 'spreadsheet.list', 'spreadsheet.open',
  'spreadsheet.open_browser', 'spreadsheet.read',
];
// One call of each group that succeeds on a fresh data folder, and one that
// fails as a tool error, with the stable record the client must be able to read.
const GROUP_CALLS = [
  {
    succeeds: { name: 'document.list', arguments: {}, structured: { documents: [] } },
    fails: { name: 'document.read', arguments: { documentId: 'no-such-document' },
      errorCode: 'DOCUMENT_NOT_FOUND', message: '找不到这份文档' },
  },
  {
    succeeds: { name: 'spreadsheet.list', arguments: {}, structured: { workbooks: [] } },
    fails: { name: 'spreadsheet.open', arguments: { workbookId: 'no-such-workbook' },
      errorCode: 'WORKBOOK_NOT_FOUND', message: '未找到指定工作簿' },
  },
  {
    succeeds: { name: 'knowledge.list', arguments: { offset: 0 },
      structured: { documents: [], library_name: '本地资料', limit: 20, offset: 0, total: 0 } },
    fails: { name: 'knowledge.delete', arguments: { doc_id: 'no-such-document' },
      errorCode: 'KNOWLEDGE_NOT_FOUND', message: '找不到这份资料' },
  },
];
const REQUEST_ID = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

const home = fs.mkdtempSync(path.join(os.tmpdir(), 'ombrix-client-v2-'));
fs.mkdirSync(path.join(home, 'run'), { mode: 0o700 });
const env = { ...process.env, XDG_DATA_HOME: path.join(home, 'data'), XDG_RUNTIME_DIR: path.join(home, 'run'),
  DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent' };
const invoke = (command, payload) =>
  JSON.parse(execFileSync(program, ['invoke', command, JSON.stringify(payload)], { env, encoding: 'utf8' }));

let child;
let token;
after(async () => {
  if (child && child.exitCode === null) {
    child.kill('SIGTERM');
    await once(child, 'exit');
  }
  fs.rmSync(home, { recursive: true, force: true });
});

// A client in `mode`, with every exchange it makes kept: the method it
// posted, the HTTP status and the JSON-RPC answer.
async function connect(mode, supportedProtocolVersions = undefined) {
  const exchanges = [];
  const recordingFetch = async (url, init) => {
    const response = await fetch(url, init);
    let sent;
    try {
      sent = JSON.parse(init.body);
    } catch {
      sent = undefined;
    }
    const text = await response.clone().text();
    let answer;
    try {
      answer = JSON.parse(text);
    } catch {
      answer = text;
    }
    exchanges.push({ method: sent?.method, status: response.status, sent, answer });
    return response;
  };
  const client = new Client({ name: `ombrix-client-v2-${mode}`, version: '1.0.0' },
    { versionNegotiation: { mode }, ...(supportedProtocolVersions && { supportedProtocolVersions }) });
  await client.connect(new StreamableHTTPClientTransport(new URL(ENDPOINT), {
    requestInit: { headers: { Authorization: `Bearer ${token}` } },
    fetch: recordingFetch,
  }));
  return { client, exchanges };
}

// The revisions the server lists to a client that asks in a revision it speaks.
async function listedRevisions() {
  const response = await fetch(ENDPOINT, {
    method: 'POST',
    headers: { Authorization: `Bearer ${token}`, Accept: 'application/json, text/event-stream',
      'Content-Type': 'application/json' },
    body: JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'server/discover', params: { _meta: {
      'io.modelcontextprotocol/protocolVersion': '2025-11-25',
      'io.modelcontextprotocol/clientInfo': { name: 'probe', version: '1' },
      'io.modelcontextprotocol/clientCapabilities': {} } } }),
  });
  const answer = await response.json();
  assert.ok(Array.isArray(answer.result?.supportedVersions), JSON.stringify(answer));
  return answer.result.supportedVersions;
}

async function checkSession(client) {
  assert.deepEqual(client.getServerVersion(), { name: 'OmbrixOS', version: '0.1.9' });
  assert.deepEqual(client.getServerCapabilities(), { tools: {} });
  assert.deepEqual(await client.ping(), {});

  const { tools } = await client.listTools();
  assert.deepEqual(tools.map((tool) => tool.name).sort(), ALL_TOOLS);
  for (const tool of tools) {
    assert.equal(typeof tool.description, 'string', tool.name);
    assert.equal(tool.inputSchema.type, 'object', tool.name);
  }

  for (const { succeeds, fails } of GROUP_CALLS) {
    const result = await client.callTool({ name: succeeds.name, arguments: succeeds.arguments });
    assert.equal(result.isError, false, succeeds.name);
    assert.deepEqual(result.structuredContent, succeeds.structured, succeeds.name);
    assert.deepEqual(result.content, [{ type: 'text', text: JSON.stringify(result.structuredContent) }]);

    const failed = await client.callTool({ name: fails.name, arguments: fails.arguments });
    assert.equal(failed.isError, true, fails.name);
    assert.equal(failed.content.length, 1, fails.name);
    assert.equal(failed.content[0].type, 'text', fails.name);
    const record = JSON.parse(failed.content[0].text);
    assert.deepEqual({ errorCode: record.errorCode, message: record.message },
      { errorCode: fails.errorCode, message: fails.message }, fails.name);
    assert.equal(typeof record.nextStep, 'string', fails.name);
  }

  for (const [name, code] of [['spreadsheet.no_such_tool', 'TOOL_NOT_FOUND'], ['nosuch.read', 'INTEGRATION_NOT_FOUND']]) {
    await assert.rejects(client.callTool({ name, arguments: {} }), (error) => {
      assert.ok(error instanceof ProtocolError, `${name}: ${error}`);
      assert.equal(error.code, -32000, name);
      assert.equal(error.data.code, code, name);
      assert.match(error.data.request_id, REQUEST_ID, name);
      return true;
    });
  }
}

test('the running application with AI connections on and a client token', async () => {
  await waitFor(async () => (await portFree(17688)) && (await portFree(17689)), 'the fixed ports', 1500);
  child = spawn(program, [], { env, stdio: ['ignore', 'ignore', 'inherit'] });
  await waitFor(() => healthy(child), '/health', 1500);
  invoke('ai_connection_enable', { input: { enabled: true } });
  token = invoke('client_token_create', { input: { displayName: 'client 2.x' } }).plaintextToken;
  assert.equal(typeof token, 'string');
});

test('"legacy" mode: initialize, then every answer passes the client', async () => {
  const { client, exchanges } = await connect('legacy');
  assert.equal(exchanges[0].method, 'initialize');
  assert.equal(client.getProtocolEra(), 'legacy');
  assert.equal(client.getNegotiatedProtocolVersion(), '2025-11-25');
  await checkSession(client);
  await client.close();
});

test('"legacy" mode offering one revision: every revision the server lists is spoken', async () => {
  const listed = await listedRevisions();
  assert.ok(listed.length > 0);
  for (const revision of listed) {
    const { client } = await connect('legacy', [revision]);
    assert.equal(client.getNegotiatedProtocolVersion(), revision);
    await checkSession(client);
    await client.close();
  }
});

test('"auto" mode: the probe settles on the newest revision the server lists', async () => {
  const { client, exchanges } = await connect('auto');
  assert.equal(exchanges[0].method, 'server/discover', 'the client probed first');
  const newest = (await listedRevisions()).toSorted().at(-1);
  assert.equal(client.getNegotiatedProtocolVersion(), newest);
  // The probe, made in a revision the server does not speak, is refused
  // rather than answered in it, and the client falls back to initialize.
  assert.equal(exchanges[0].answer?.result, undefined, JSON.stringify(exchanges[0]));
  assert.equal(exchanges[1].method, 'initialize');
  await checkSession(client);
  await client.close();
});
