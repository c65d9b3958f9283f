// The official MCP TypeScript SDK client against our "/mcp" endpoint.
//
//   node sdk_client_test.mjs fixture PATH  - the endpoint with a test tool group
//   node sdk_client_test.mjs ombrix PATH   - the real application on 127.0.0.1:17688
//
// Exits 77 (skipped) when the SDK is not installed. The application's case
// runs under the process tests' turn lock on the fixed ports (CTest starts
// it through ombrix_own_loopback --port-turn) and fails when the ports stay taken.

import { spawn, execFileSync } from 'node:child_process';
import { createInterface } from 'node:readline';
import { once } from 'node:events';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { portFree } from '../../../test_support/program.mjs';

const SKIPPED = 77;
let Client, StreamableHTTPClientTransport, McpError, AjvJsonSchemaValidator;
try {
  ({ Client } = await import('@modelcontextprotocol/sdk/client/index.js'));
  ({ StreamableHTTPClientTransport } = await import('@modelcontextprotocol/sdk/client/streamableHttp.js'));
  ({ McpError } = await import('@modelcontextprotocol/sdk/types.js'));
  ({ AjvJsonSchemaValidator } = await import('@modelcontextprotocol/sdk/validation/ajv'));
} catch {
  console.log('skipped: @modelcontextprotocol/sdk is not installed (run scripts/setup)');
  process.exit(SKIPPED);
}

const UNAUTHORIZED_BODY =
  '{"error":{"dataAffected":false,"errorCode":"UNAUTHORIZED","message":"未通过 MCP 客户端认证",' +
  '"nextStep":"请使用有效的 Bearer Token 后重试"},"id":null,"jsonrpc":"2.0"}';
const GATE_BODY =
  '{"error":{"dataAffected":false,"errorCode":"RUNTIME_NOT_READY","message":"运行时未就绪或已暂停，业务 MCP 不可用",' +
  '"nextStep":"运行时已暂停：请在运行 Ombrix Quarve 的电脑上执行 ombrix invoke runtime_resume 恢复后重试"},"id":null,"jsonrpc":"2.0"}';

const [mode, program] = process.argv.slice(2);
if (!['fixture', 'ombrix'].includes(mode) || !program) {
  console.error('usage: sdk_client_test.mjs fixture|ombrix PATH');
  process.exit(2);
}

async function connect(url, token) {
  const client = new Client({ name: 'ombrix-sdk-test', version: '1.0.0' });
  const transport = new StreamableHTTPClientTransport(new URL(url), {
    requestInit: { headers: { Authorization: `Bearer ${token}` } },
  });
  await client.connect(transport);
  return client;
}

// A raw POST as the SDK would send it, to read bodies byte for byte.
async function rawPost(url, token, message) {
  const response = await fetch(url, {
    method: 'POST',
    headers: {
      Authorization: `Bearer ${token}`,
      Accept: 'application/json, text/event-stream',
      'Content-Type': 'application/json',
    },
    body: JSON.stringify(message),
  });
  return { status: response.status, body: await response.text(), type: response.headers.get('content-type') };
}

const ping = { jsonrpc: '2.0', id: 1, method: 'ping' };

// ---------------------------------------------------------------------------
// Tool results as an SDK client sees them, one table per tool group. Every
// call goes through the SDK's callTool after a listing, so the SDK checks
// each structuredContent against the tool's published output schema and
// raises a protocol error where it does not fit. A tool group adds its rows
// when it lands: calls that must succeed (with the structured result, when
// it is fixed) and calls that must fail (with the stable code and message).

const TOOL_RESULT_CASES = {
  document: {
    succeeds: [{ name: 'document.list', arguments: {}, structured: { documents: [] } }],
    fails: [
      {
        name: 'document.read',
        arguments: { documentId: 'no-such-document' },
        errorCode: 'DOCUMENT_NOT_FOUND',
        message: '找不到这份文档',
      },
      {
        name: 'document.open',
        arguments: { documentId: 'not.an.id' },
        errorCode: 'INVALID_ARGUMENT',
        message: '文档操作参数无效或不支持当前内容',
      },
    ],
  },
  spreadsheet: {
    succeeds: [{ name: 'spreadsheet.list', arguments: {}, structured: { workbooks: [] } }],
    fails: [
      {
        name: 'spreadsheet.open',
        arguments: { workbookId: 'no-such-workbook' },
        errorCode: 'WORKBOOK_NOT_FOUND',
        message: '未找到指定工作簿',
      },
      {
        name: 'spreadsheet.read',
        arguments: { workbookId: 'no-such-workbook', range: 'A1:A1001' },
        errorCode: 'WORKBOOK_NOT_FOUND',
        message: '未找到指定工作簿',
      },
    ],
  },
  knowledge: {
    succeeds: [
      {
        name: 'knowledge.list',
        arguments: { offset: 0 },
        structured: { documents: [], library_name: '本地资料', limit: 20, offset: 0, total: 0 },
      },
    ],
    fails: [
      {
        name: 'knowledge.delete',
        arguments: { doc_id: 'no-such-document' },
        errorCode: 'KNOWLEDGE_NOT_FOUND',
        message: '找不到这份资料',
      },
    ],
  },
  notes: {
    succeeds: [{ name: 'notes.read', arguments: { id: 'n1' }, structured: { id: 'n1', text: '第一条笔记' } }],
    fails: [
      { name: 'notes.read', arguments: { id: 'n2' }, errorCode: 'DOCUMENT_NOT_FOUND', message: 'No note has this id' },
      {
        name: 'notes.read',
        arguments: { id: 'n1', page: 2 },
        errorCode: 'INVALID_ARGUMENT',
        message: 'id must be the only argument',
      },
    ],
  },
};

async function checkToolResults(client, group) {
  const cases = TOOL_RESULT_CASES[group];
  assert.ok(cases, `the tool group "${group}" has no rows in TOOL_RESULT_CASES`);
  const { tools } = await client.listTools();
  const validators = new AjvJsonSchemaValidator();
  const outputCheck = (name) => {
    const tool = tools.find((listed) => listed.name === name);
    assert.ok(tool?.outputSchema, `${name} is listed with an output schema`);
    return validators.getValidator(tool.outputSchema);
  };
  for (const call of cases.succeeds) {
    const result = await client.callTool({ name: call.name, arguments: call.arguments });
    assert.equal(result.isError, false, call.name);
    assert.ok(outputCheck(call.name)(result.structuredContent).valid, call.name);
    if (call.structured) assert.deepEqual(result.structuredContent, call.structured);
    assert.deepEqual(result.content, [{ type: 'text', text: JSON.stringify(result.structuredContent) }]);
  }
  for (const call of cases.fails) {
    const label = `${call.name} ${JSON.stringify(call.arguments)}`;
    const result = await client.callTool({ name: call.name, arguments: call.arguments });
    assert.equal(result.isError, true, label);
    assert.equal(result.structuredContent, undefined, label);
    assert.equal(result.content.length, 1, label);
    assert.equal(result.content[0].type, 'text', label);
    const record = JSON.parse(result.content[0].text);
    assert.deepEqual(
      { errorCode: record.errorCode, message: record.message },
      { errorCode: call.errorCode, message: call.message },
      label,
    );
    assert.equal(typeof record.nextStep, 'string', label);
    assert.equal(typeof record.dataAffected, 'boolean', label);
    // The record itself would not pass as the tool's output: carried in
    // structuredContent it would turn into an SDK protocol error.
    assert.equal(outputCheck(call.name)(record).valid, false, label);
  }
}

// ---------------------------------------------------------------------------
// Endpoint fixture

async function startFixture() {
  const child = spawn(program, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout })[Symbol.asyncIterator]();
  const first = await lines.next();
  if (first.done) throw new Error('the fixture ended before it was ready');
  const info = JSON.parse(first.value);
  return {
    url: `http://127.0.0.1:${info.port}/mcp`,
    token: info.token,
    clientId: info.clientId,
    async command(word) {
      child.stdin.write(`${word}\n`);
      const answer = await lines.next();
      assert.equal(answer.value, 'ok', `fixture refused ${word}`);
    },
    async stop() {
      child.stdin.end('quit\n');
      const [code] = await once(child, 'exit');
      return code;
    },
  };
}

function fixtureTests() {
  let fixture;
  after(async () => {
    if (fixture) assert.equal(await fixture.stop(), 0);
  });

  test('initialize, list the tools and call one', async () => {
    fixture = await startFixture();
    const client = await connect(fixture.url, fixture.token);
    assert.deepEqual(client.getServerVersion(), { name: 'OmbrixOS', version: '0.1.9' });
    assert.deepEqual(client.getServerCapabilities(), { tools: {} });

    const { tools } = await client.listTools();
    assert.deepEqual(
      tools.map((tool) => tool.name),
      ['notes.read', 'test.echo', 'test.items', 'test.error', 'test.failure', 'test.hub', 'test.throw', 'test.sleep'],
    );
    const echo = tools.find((tool) => tool.name === 'test.echo');
    assert.deepEqual(echo.annotations, { readOnlyHint: true, title: 'Echo' });

    const called = await client.callTool({ name: 'test.echo', arguments: { greeting: '你好', n: 3 } });
    assert.equal(called.isError, false);
    assert.deepEqual(called.structuredContent, { echo: { greeting: '你好', n: 3 } });
    assert.deepEqual(called.content, [{ type: 'text', text: '{"echo":{"greeting":"你好","n":3}}' }]);

    const flagged = await client.callTool({ name: 'test.error', arguments: {} });
    assert.equal(flagged.isError, true);
    assert.equal(flagged.structuredContent, undefined);
    assert.deepEqual(flagged.content, [{ type: 'text', text: '{"errorCode":"WORKBOOK_BUSY"}' }]);

    await assert.rejects(client.callTool({ name: 'test.nothing', arguments: {} }), (error) => {
      assert.ok(error instanceof McpError);
      assert.equal(error.code, -32000);
      assert.equal(error.data.code, 'TOOL_NOT_FOUND');
      assert.match(error.data.request_id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
      return true;
    });
    await assert.rejects(client.callTool({ name: 'test.failure', arguments: { text: 'no disk' } }), (error) => {
      assert.equal(error.message, 'MCP error -32000: Integration tool call failed');
      assert.equal(error.data.code, 'no disk');
      return true;
    });
    await client.close();
  });

  test('tool failures reach the SDK client as results; successes still validate', async () => {
    const client = await connect(fixture.url, fixture.token);
    await checkToolResults(client, 'notes');
    await client.close();
  });

  test('a wrong token is refused with the fixed 401 body', async () => {
    const raw = await rawPost(fixture.url, 'wrong-token', ping);
    assert.equal(raw.status, 401);
    assert.equal(raw.type, 'application/json');
    assert.equal(raw.body, UNAUTHORIZED_BODY);
    await assert.rejects(connect(fixture.url, 'wrong-token'), (error) => {
      assert.equal(error.code, 401);
      assert.ok(error.message.includes(UNAUTHORIZED_BODY), error.message);
      return true;
    });
  });

  test('a paused runtime answers 503 until resumed', async () => {
    const client = await connect(fixture.url, fixture.token);
    await fixture.command('pause');
    const raw = await rawPost(fixture.url, fixture.token, ping);
    assert.equal(raw.status, 503);
    assert.equal(raw.body, GATE_BODY);
    await assert.rejects(client.listTools(), (error) => {
      assert.equal(error.code, 503);
      assert.ok(error.message.includes('RUNTIME_NOT_READY'), error.message);
      return true;
    });
    await fixture.command('resume');
    assert.equal((await client.listTools()).tools.length, 8);
    await client.close();
  });
}

// ---------------------------------------------------------------------------
// The application itself

async function waitForHealth(child) {
  for (let i = 0; i < 300; i++) {
    if (child.exitCode !== null) throw new Error(`ombrix exited with ${child.exitCode}`);
    try {
      const response = await fetch('http://127.0.0.1:17688/health');
      if (response.status === 200) return;
    } catch {}
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  throw new Error('ombrix did not answer /health');
}

// The previous holder of the turn may still be releasing the ports.
async function waitForFreePorts() {
  for (let i = 0; i < 250; i++) {
    if ((await portFree(17688)) && (await portFree(17689))) return true;
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  return false;
}

async function applicationTests() {
  if (!(await waitForFreePorts())) {
    console.error('127.0.0.1:17688 or 17689 stays in use; the application cannot be tested');
    process.exit(1);
  }
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'ombrix-sdk-'));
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

  test('the SDK client lists the tools of the running application', async () => {
    child = spawn(program, [], { env, stdio: 'ignore' });
    await waitForHealth(child);
    const issued = invoke('client_token_create', { input: { displayName: 'SDK client' } });
    assert.match(issued.plaintextToken, /^[A-Za-z0-9_-]{43}$/);
    invoke('ai_connection_enable', { input: { enabled: true } });

    const client = await connect('http://127.0.0.1:17688/mcp', issued.plaintextToken);
    assert.deepEqual(client.getServerVersion(), { name: 'OmbrixOS', version: '0.1.9' });
    const { tools } = await client.listTools();
    assert.ok(Array.isArray(tools));
    console.log(`listed ${tools.length} tools: ${tools.map((tool) => tool.name).join(', ') || '(none registered)'}`);
    // All three integrations are registered at the start: sixteen tools.
    assert.deepEqual(tools.map((tool) => tool.name).sort(), [
      'document.apply_operations', 'document.create', 'document.list', 'document.open', 'document.read',
      'knowledge.delete', 'knowledge.ingest', 'knowledge.list', 'knowledge.read', 'knowledge.search',
      'spreadsheet.apply_operations', 'spreadsheet.create', 'spreadsheet.list', 'spreadsheet.open',
      'spreadsheet.open_browser', 'spreadsheet.read',
    ]);
    for (const group of new Set(tools.map((tool) => tool.name.split('.')[0]))) await checkToolResults(client, group);

    const refused = await rawPost('http://127.0.0.1:17688/mcp', 'wrong-token', ping);
    assert.equal(refused.status, 401);
    assert.equal(refused.body, UNAUTHORIZED_BODY);

    invoke('runtime_pause', {});
    await assert.rejects(client.listTools(), (error) => error.code === 503);
    await client.close();
  });
}

if (mode === 'fixture') {
  fixtureTests();
} else {
  await applicationTests();
}
