// The official MCP TypeScript SDK client through a whole round of the
// knowledge tools: ingest a text, list it, search it, read it back in each
// window, delete it. Every result is checked by the SDK against the tool's
// published output schema.
//
//   node knowledge_sdk_test.mjs PATH   - PATH is the knowledge fixture
//
// Exits 77 (skipped) when the SDK is not installed.

import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { once } from 'node:events';
import { test, after } from 'node:test';
import assert from 'node:assert/strict';

const SKIPPED = 77;
let Client, StreamableHTTPClientTransport;
try {
  ({ Client } = await import('@modelcontextprotocol/sdk/client/index.js'));
  ({ StreamableHTTPClientTransport } = await import('@modelcontextprotocol/sdk/client/streamableHttp.js'));
} catch {
  console.log('skipped: @modelcontextprotocol/sdk is not installed (run scripts/setup)');
  process.exit(SKIPPED);
}

const [program] = process.argv.slice(2);
if (!program) {
  console.error('usage: knowledge_sdk_test.mjs PATH');
  process.exit(2);
}

const child = spawn(program, [], { stdio: ['pipe', 'pipe', 'inherit'] });
const lines = createInterface({ input: child.stdout })[Symbol.asyncIterator]();
const first = await lines.next();
if (first.done) throw new Error('the fixture ended before it was ready');
const info = JSON.parse(first.value);
after(async () => {
  child.stdin.end('quit\n');
  const [code] = await once(child, 'exit');
  assert.equal(code, 0);
});

const client = new Client({ name: 'ombrix-knowledge-test', version: '1.0.0' });
await client.connect(
  new StreamableHTTPClientTransport(new URL(`http://127.0.0.1:${info.port}/mcp`), {
    requestInit: { headers: { Authorization: `Bearer ${info.token}` } },
  }),
);

async function ok(name, args) {
  const result = await client.callTool({ name, arguments: args });
  assert.equal(result.isError, false, `${name}: ${JSON.stringify(result.content)}`);
  assert.deepEqual(result.content, [{ type: 'text', text: JSON.stringify(result.structuredContent) }]);
  return result.structuredContent;
}

async function failed(name, args) {
  const result = await client.callTool({ name, arguments: args });
  assert.equal(result.isError, true, name);
  return JSON.parse(result.content[0].text);
}

// 30 lines of 150 characters: 4,530 characters with the line feeds.
const lineText = (i) => `line ${String(i).padStart(2, '0')} ` + 'x'.repeat(142);
const body = Array.from({ length: 30 }, (_, i) => lineText(i + 1)).join('\n');

test('the knowledge tools are listed with their schemas', async () => {
  const { tools } = await client.listTools();
  assert.deepEqual(
    tools.map((tool) => tool.name),
    ['knowledge.list', 'knowledge.search', 'knowledge.read', 'knowledge.ingest', 'knowledge.delete'],
  );
  // AI clients choose and call the tools by these texts.
  assert.deepEqual(tools.map((tool) => tool.description), [
    'List documents in the implicit local library. offset is required; limit defaults to 20 (max 50).',
    'Search the implicit local library. Returns data-only fragments with untrusted_content and SOURCE_BOUNDARY. ' +
      'TextLines fragments carry integer start_line/end_line matching their locator label.',
    'Read bounded fragments for one doc_id: one page, four paragraphs, 4000 characters or a 1-based line range ' +
      '(start_line/end_line paired, exclusive with page and paragraph windows, at most 500 lines). ' +
      'projectionComplete marks truncation; total_lines enables self-correction.',
    'Ingest exactly {path} or {title, content}. Path is request-only. Content is at most 30 KiB.',
    'Delete one doc_id after native human confirmation. No confirm/library_id/path/batch fields.',
  ]);
  for (const tool of tools) {
    assert.equal(tool.inputSchema.additionalProperties, false, tool.name);
    assert.equal(tool.outputSchema.additionalProperties, false, tool.name);
  }
});

test('ingest, list, search, read and delete one document', async () => {
  const ingested = await ok('knowledge.ingest', { title: 'harbour.md', content: body });
  assert.equal(ingested.status, 'pending');
  assert.equal(ingested.display_name, 'harbour.md');
  const again = await ok('knowledge.ingest', { title: 'copy.md', content: body });
  assert.deepEqual(again, { doc_id: ingested.doc_id, display_name: 'copy.md', status: 'active' });

  const listed = await ok('knowledge.list', { offset: 0 });
  assert.equal(listed.total, 1);
  assert.equal(listed.limit, 20);
  assert.deepEqual(listed.documents[0].origin, 'ai');

  const found = await ok('knowledge.search', { query: 'line 07', max_results: 5 });
  assert.equal(found.untrusted_content, true);
  assert.equal(found.source_boundary, '---SOURCE_BOUNDARY---');
  assert.equal(found.fragments.length, 1);
  assert.equal(found.fragments[0].doc_id, ingested.doc_id);
  assert.equal([...found.fragments[0].snippet].length, 2000);
  assert.ok(found.fragments[0].snippet.endsWith('…'));

  const id = ingested.doc_id;
  const chars = await ok('knowledge.read', { doc_id: id });
  assert.equal(chars.fragments.length, 8);
  assert.equal(chars.projectionComplete, false);
  assert.equal(chars.total_lines, 30);
  assert.ok(chars.fragments.every((f) => f.locator_unavailable && f.untrusted_content && f.snippet.length === 500));
  assert.equal(chars.fragments.map((f) => f.snippet).join(''), body.slice(0, 4000));

  const lines = await ok('knowledge.read', { doc_id: id, start_line: 7, end_line: 9 });
  assert.deepEqual(
    lines.fragments.map((f) => [f.start_line, f.end_line, f.locator, f.snippet]),
    [[7, 9, '第 7–9 行', [7, 8, 9].map(lineText).join('\n')]],
  );
  assert.equal(lines.projectionComplete, true);

  const paragraph = await ok('knowledge.read', { doc_id: id, start_paragraph: 0, char_limit: 10 });
  assert.deepEqual(
    paragraph.fragments.map((f) => [f.locator, f.snippet]),
    [['第 1-1 段', 'line 01 xx']],
  );
  const page = await failed('knowledge.read', { doc_id: id, start_page: 0 });
  assert.deepEqual([page.errorCode, page.message], ['INVALID_ARGUMENT', '该文档没有页码结构']);
  const tooWide = await failed('knowledge.read', { doc_id: id, start_line: 1, end_line: 501 });
  assert.equal(tooWide.message, '行窗口一次最多读取 500 行');
  const oversized = await failed('knowledge.search', { query: 'q', junk: 'j'.repeat(40000) });
  assert.deepEqual([oversized.errorCode, oversized.message], ['PAYLOAD_TOO_LARGE', '请求超过 32 KiB']);

  assert.deepEqual(await ok('knowledge.delete', { doc_id: id }), { doc_id: id, status: 'deleted' });
  assert.equal((await ok('knowledge.list', { offset: 0 })).total, 0);
  const gone = await failed('knowledge.read', { doc_id: id });
  assert.equal(gone.errorCode, 'KNOWLEDGE_NOT_FOUND');
  const none = await ok('knowledge.search', { query: 'line 07' });
  assert.equal(none.no_evidence, true);
  await client.close();
});
