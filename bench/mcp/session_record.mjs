// A fixed MCP session against the real `ombrix` program, written down so
// that two builds can be compared answer for answer: every tool the server
// lists is called with valid arguments and with refusals (bad arguments,
// unknown ids, stale versions, operations the tool forbids), over a fresh
// data folder with the generated local embedding model imported. Outside
// files (a corpus workbook and document) are opened through `ombrix
// invoke` and edited through the tools. At the end every workbook and
// document file the program stored, and the copies its save-as wrote, are
// listed with the SHA-256 of their bytes.
//
// The transcript keeps every answer byte for byte except what changes from
// run to run by design: generated ids, timestamps, nonces, durations and
// the temporary home, each replaced by a stable placeholder (the same value
// always by the same placeholder, so equal ids stay equal).
//
// It uses the fixed ports 17688/17689, so run it in its own network
// namespace; bench/mcp/session_record.sh does that and compares:
//
//   node bench/mcp/session_record.mjs PROGRAM OUT_DIR
//
// writes OUT_DIR/transcript.txt and OUT_DIR/exports.txt. The model graph
// is generated with src/inference/tests/make_test_model.py (Debian's
// python3-onnx), so no test build is needed. BENCH_KEEP=1 keeps the home.

import { execFileSync, spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { invoker, programHome, sleep, waitUntil, writeModelBundle } from '../knowledge_search/program_session.mjs';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const sourceDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const program = path.resolve(process.argv[2] ?? path.join(sourceDir, 'build/release/bin/ombrix'));
const outDir = path.resolve(process.argv[3] ?? 'session-record');
const corpusRoot = ['../shared', '../../shared']
  .map((shared) => path.resolve(sourceDir, shared, 'corpus/poi'))
  .find((folder) => fs.existsSync(folder));
const corpusWorkbook = path.join(corpusRoot ?? '', 'spreadsheet', '49966.xlsx');
// Documents from other producers; the store refuses what it cannot edit
// safely, and those refusals are part of the record too.
const corpusDocuments = ['52288.docx', '55733.docx', '58618.docx', '61787.docx'].map((name) =>
  path.join(corpusRoot ?? '', 'document', name),
);

// --- normalization -------------------------------------------------------------

class Normalizer {
  constructor(home) {
    this.home = home;
    this.seen = new Map();
    this.counts = new Map();
  }
  placeholder(kind, value) {
    const key = `${kind}\u0000${value}`;
    if (!this.seen.has(key)) {
      const n = (this.counts.get(kind) ?? 0) + 1;
      this.counts.set(kind, n);
      this.seen.set(key, `<${kind}-${n}>`);
    }
    return this.seen.get(key);
  }
  text(input) {
    let text = input.split(this.home).join('<home>');
    text = text.replace(/[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}/gi, (v) => this.placeholder('uuid', v));
    text = text.replace(/\b\d{4}-\d{2}-\d{2}[T ]\d{2}:\d{2}:\d{2}(?:\.\d+)?(?:Z|[+-]\d{2}:?\d{2})?/g, '<time>');
    // Ids and file names the program mints from the wall clock and a counter.
    text = text.replace(/wb-xlsx-\d+-\d+/g, (v) => this.placeholder('wb', v));
    text = text.replace(/\bxlsx-\d{12,}/g, (v) => this.placeholder('file', v));
    text = text.replace(/(nonce=)([0-9A-Za-z_-]+)/g, (_, key, v) => key + this.placeholder('nonce', v));
    // Keys whose numbers (bare or quoted, in JSON or in JSON inside a
    // string) are clock readings or durations.
    text = text.replace(
      /(\\?"(?:[A-Za-z_]*(?:At|_at|Ms|_ms|Time|_time|Timestamp|timestamp|duration|Duration|elapsed|Elapsed))\\?"\s*:\s*)(\\?"?)(-?\d+(?:\.\d+)?)(\\?"?)/g,
      '$1$2<number>$4',
    );
    return text;
  }
}

// Ids the program mints that are not UUIDs are named by the keys that hold
// them; their values are replaced wherever they appear later.
const kMintedKeys = new Set([
  'workbookId', 'documentId', 'doc_id', 'sessionId', 'sheetId', 'nonce', 'url', 'requestId', 'request_id',
  'operationId', 'ingestId', 'jobId', 'token', 'plaintextToken', 'tokenId', 'id',
]);

function collectMinted(value, normalizer, key = '') {
  if (Array.isArray(value)) {
    for (const item of value) collectMinted(item, normalizer, key);
  } else if (value && typeof value === 'object') {
    for (const [k, v] of Object.entries(value)) collectMinted(v, normalizer, k);
  } else if (typeof value === 'string' && kMintedKeys.has(key) && value.length >= 6) {
    normalizer.minted.add(value);
  }
}

// --- the transcript ------------------------------------------------------------

const lines = [];
function note(text) {
  lines.push(`# ${text}`);
}

function render(value) {
  return JSON.stringify(value, null, 1);
}

// Arguments are written as sent, but a long string only by its length and
// digest: the answers are what the transcript is for.
function shownArguments(args) {
  return JSON.stringify(args, (key, value) =>
    typeof value === 'string' && value.length > 200
      ? `<${value.length} characters, sha256 ${crypto.createHash('sha256').update(value).digest('hex').slice(0, 16)}>`
      : value,
  );
}

async function call(client, name, args, label = '') {
  let answer;
  try {
    const result = await client.callTool({ name, arguments: args });
    answer = { isError: result.isError ?? false, content: result.content, structuredContent: result.structuredContent };
  } catch (error) {
    answer = { thrown: { code: error.code ?? null, message: String(error.message ?? error) } };
  }
  lines.push(`> ${name}${label ? ` (${label})` : ''} ${shownArguments(args)}`);
  lines.push(`< ${render(answer)}`);
  return answer.structuredContent ?? {};
}

async function recordInvoke(invoke, command, payload, extra = [], label = '') {
  const answer = await invoke(command, payload, extra);
  lines.push(`$ invoke ${command}${label ? ` (${label})` : ''} ${JSON.stringify(payload)}`);
  lines.push(`= ${answer.ok ? render(answer.value) : `failed: ${answer.text}`}`);
  return answer;
}

// --- the program ---------------------------------------------------------------

function makeModelGraph(home) {
  const graph = path.join(home, 'graph', 'model_quantized.onnx');
  fs.mkdirSync(path.dirname(graph), { recursive: true });
  execFileSync('/usr/bin/python3', [
    path.join(sourceDir, 'src/inference/tests/make_test_model.py'), '--out', graph, '--kind', 'embed', '--dim', '1024',
  ]);
  return graph;
}

async function connect(token) {
  const client = new Client({ name: 'ombrix-session-record', version: '1.0.0' });
  await client.connect(
    new StreamableHTTPClientTransport(new URL('http://127.0.0.1:17688/mcp'), {
      requestInit: { headers: { Authorization: `Bearer ${token}` } },
    }),
  );
  return client;
}

function storedOffice(root) {
  const found = [];
  const walk = (folder) => {
    for (const entry of fs.readdirSync(folder, { withFileTypes: true })) {
      const full = path.join(folder, entry.name);
      if (entry.isDirectory()) walk(full);
      else if (entry.isFile() && /\.(xlsx|docx|csv)$/i.test(entry.name)) found.push(full);
    }
  };
  walk(root);
  return found.sort();
}

const sha256 = (file) => crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex');

// --- the session ---------------------------------------------------------------

async function spreadsheetSession(client, invoke, home) {
  note('spreadsheets');
  await call(client, 'spreadsheet.list', {});
  const created = await call(client, 'spreadsheet.create', { displayName: '季度预算' });
  const id = created.workbook?.workbookId ?? created.workbookId;
  await call(client, 'spreadsheet.create', { displayName: '季度预算' }, 'same name again');
  await call(client, 'spreadsheet.create', {}, 'no name');
  await call(client, 'spreadsheet.create', { displayName: 'x'.repeat(101) }, 'name too long');
  await call(client, 'spreadsheet.create', { displayName: '表', extra: 1 }, 'unknown field');
  await call(client, 'spreadsheet.list', {});
  await call(client, 'spreadsheet.list', { offset: 1 }, 'unknown field');
  let opened = await call(client, 'spreadsheet.open', { workbookId: id });
  await call(client, 'spreadsheet.open', { workbookId: 'wb-does-not-exist' }, 'unknown id');
  await call(client, 'spreadsheet.open', {}, 'no id');
  let version = opened.workbookVersion ?? opened.contentVersion ?? 1;
  const apply = async (operations, label, expected = version, extra = {}) => {
    const answer = await call(
      client,
      'spreadsheet.apply_operations',
      { workbookId: id, expectedWorkbookVersion: expected, atomic: true, operations, ...extra },
      label,
    );
    if (typeof answer.workbookVersion === 'number') version = answer.workbookVersion;
    return answer;
  };
  await apply(
    [
      { type: 'range.write', range: 'A1:D1', values: [['项目', '一月', '二月', '合计']] },
      { type: 'range.write', range: 'A2:C4', values: [['房租', 3000, 3000], ['餐饮', 1234.5, 987.25], ['交通', 200, '=B4*2']] },
      { type: 'formula.set', range: 'D2', formula: '=SUM(B2:C2)' },
      { type: 'formula.set', range: 'D3', formula: '=SUM(B3:C3)' },
      { type: 'cell.set', range: 'D4', value: '=SUM(B4:C4)' },
      { type: 'cell.set', range: 'A5', value: '合计' },
      { type: 'formula.set', range: 'B5', formula: '=SUM(B2:B4)' },
      { type: 'range.style', range: 'A1:D1', style: { bold: true, backgroundColor: '#1E3A8A', textColor: '#FFFFFF', horizontalAlign: 'center' } },
      { type: 'range.style', range: 'A1:D5', style: { border: { top: { style: 'thin' }, bottom: { style: 'thin', color: '#D1D5DB' } } } },
      { type: 'sheet.freeze', frozenRows: 1, frozenColumns: 0 },
    ],
    'a small budget',
  );
  await apply([{ type: 'range.style', range: 'B2:D5', style: { horizontalAlign: 'right', fontFamily: 'Noto Sans CJK SC', fontSize: 12, wrap: true } }], 'number format');
  await apply([{ type: 'cell.set', range: 'A9', value: 'late' }], 'stale version', version - 1);
  await apply([{ type: 'cell.set', range: 'A9', value: 'x' }], 'atomic false', version, { atomic: false });
  await apply([{ type: 'cell.set', range: 'A9', value: 'x' }], 'atomic as text', version, { atomic: 'true' });
  await apply([{ type: 'cell.paint', range: 'A1' }], 'unknown operation');
  await apply([], 'no operations');
  await apply([{ type: 'cell.set', range: 'A0', value: 1 }], 'bad reference');
  await apply([{ type: 'formula.set', range: 'E1', formula: 'SUM(A1)' }], 'formula without =');
  await apply([{ type: 'formula.set', range: 'E1', formula: '=SUM(' }], 'unbalanced formula');
  await apply([{ type: 'range.write', range: 'A1:B1', values: [[1, 2, 3]] }], 'matrix wider than range');
  await apply([{ type: 'range.write', range: 'F1:F2', tsv: 'a\nb', values: [['a'], ['b']] }], 'values and tsv');
  await apply([{ type: 'range.write', range: 'F1:G2', tsv: '甲\t乙\n=1+1\t3' }], 'tsv');
  await apply([{ type: 'range.merge', range: 'A7:D7' }, { type: 'cell.set', range: 'A7', value: '备注' }], 'merge');
  await apply([{ type: 'range.unmerge', range: 'A7:D7' }], 'unmerge');
  await apply([{ type: 'row.insert', at: 1, count: 1 }, { type: 'column.insert', at: 0 }], 'insert row and column');
  await apply([{ type: 'row.delete', at: 1 }, { type: 'column.delete', at: 0, count: 1 }], 'delete them again');
  await apply([{ type: 'cell.clear', range: 'F1:G2' }], 'clear');
  await apply([{ type: 'range.style', range: 'A1', style: { backgroundColor: 'navy' } }], 'bad colour');
  await apply([{ type: 'sheet.create', name: '附表' }], 'sheet.create alone');
  await apply([{ type: 'sheet.create', name: '附表二' }, { type: 'cell.set', range: 'A1', value: 1 }], 'sheet.create mixed');
  await call(client, 'spreadsheet.read', { workbookId: id, range: 'A1:D5' });
  // The tools name no sheet ids; the editor's session does.
  const session = await recordInvoke(invoke, 'brisko_sheets_session_open', { input: { workbookId: id } });
  const sheetIds = session.ok ? (session.value.sheets ?? []).map((sheet) => sheet.id) : [];
  const firstSheet = sheetIds[0];
  const otherSheet = sheetIds[1];
  if (otherSheet) {
    await apply([{ type: 'sheet.rename', sheetId: otherSheet, name: '附表（改）' }], 'rename the new sheet');
    await apply([{ type: 'sheet.remove', sheetId: otherSheet }], 'remove the new sheet');
  } else {
    note('no second sheet id found in the answers');
  }
  if (firstSheet) await apply([{ type: 'sheet.remove', sheetId: firstSheet }], 'remove the default sheet');
  await apply([{ type: 'sheet.rename', sheetId: 'no-such-sheet', name: 'x' }], 'rename unknown sheet');
  await call(client, 'spreadsheet.read', { workbookId: id, range: 'A1:E6', includeFormulas: true, includeStyles: true });
  await call(client, 'spreadsheet.read', { workbookId: id, range: 'A1:E6', rowLimit: 2 }, 'row limit');
  if (firstSheet) await call(client, 'spreadsheet.read', { workbookId: id, sheetId: firstSheet, range: 'B5' }, 'by sheet id');
  await call(client, 'spreadsheet.read', { workbookId: id, range: 'not a range' }, 'bad range');
  await call(client, 'spreadsheet.read', { workbookId: id, range: 'A1:A2', rowLimit: 0 }, 'row limit 0');
  await call(client, 'spreadsheet.read', { workbookId: 'wb-does-not-exist', range: 'A1' }, 'unknown id');
  await call(client, 'spreadsheet.open_browser', { workbookId: id });
  await call(client, 'spreadsheet.open_browser', { workbookId: 'wb-does-not-exist' }, 'unknown id');
  opened = await call(client, 'spreadsheet.open', { workbookId: id }, 'again');

  note('an outside workbook, opened through the program');
  if (fs.existsSync(corpusWorkbook)) {
    const chosen = path.join(home, '收支 2024.xlsx');
    fs.copyFileSync(corpusWorkbook, chosen);
    const outside = await recordInvoke(invoke, 'brisko_sheets_session_open', { input: { openXlsxDialog: true } }, ['--pick', chosen]);
    const outsideId = outside.ok ? outside.value.workbookId : null;
    if (outsideId) {
      await call(client, 'spreadsheet.open', { workbookId: outsideId });
      const first = await call(client, 'spreadsheet.read', { workbookId: outsideId, range: 'A1:E8', includeFormulas: true });
      const outsideVersion = first.workbookVersion ?? 1;
      await call(
        client,
        'spreadsheet.apply_operations',
        {
          workbookId: outsideId, expectedWorkbookVersion: outsideVersion, atomic: true,
          operations: [{ type: 'row.insert', at: 0 }, { type: 'cell.set', range: 'A1', value: '由工具写入' }],
        },
        'edit the outside workbook',
      );
      await call(client, 'spreadsheet.read', { workbookId: outsideId, range: 'A1:E8', includeFormulas: true });
      await recordInvoke(
        invoke,
        'brisko_sheets_export_csv',
        { input: { workbookId: outsideId } },
        ['--save-as', path.join(home, 'exports', 'outside.csv')],
      );
    }
  } else {
    note(`corpus workbook absent: ${corpusWorkbook}`);
  }
  await call(client, 'spreadsheet.list', {}, 'at the end');
  return id;
}

async function documentSession(client, invoke, home) {
  note('documents');
  await call(client, 'document.list', {});
  const created = await call(client, 'document.create', { displayName: '周报' });
  const id = created.document?.documentId ?? created.documentId;
  await call(client, 'document.create', { displayName: '周报' }, 'same name again');
  await call(client, 'document.create', { displayName: '' }, 'empty name');
  await call(client, 'document.create', { name: 'x' }, 'unknown field');
  await call(client, 'document.open', { documentId: id });
  await call(client, 'document.open', { documentId: 'doc-does-not-exist' }, 'unknown id');
  let read = await call(client, 'document.read', { documentId: id });
  let version = read.contentVersion ?? 1;
  const apply = async (operations, label, expected = version, extra = {}) => {
    const answer = await call(
      client,
      'document.apply_operations',
      { documentId: id, expectedContentVersion: expected, atomic: true, operations, ...extra },
      label,
    );
    if (typeof answer.contentVersion === 'number') version = answer.contentVersion;
    return answer;
  };
  await apply(
    [
      { type: 'document.append_paragraph', text: '本周进展', style: { bold: true, size: 16, rowFlex: 'center' } },
      { type: 'document.append_paragraph', text: 'Shipped the importer; 3 bugs left.' },
      { type: 'document.append_paragraph', text: '下周计划：评审与发布。', style: { italic: true, color: '#336699', font: 'Noto Sans CJK SC' } },
    ],
    'three paragraphs',
  );
  await apply([{ type: 'document.insert_text', paragraph_index: 1, offset: 0, text: 'Status: ' }], 'insert text');
  await apply(
    [{ type: 'document.replace_range', from_paragraph: 2, to_paragraph: 2, text: '下周计划：发布 1.0。', style: { underline: true } }],
    'replace range',
  );
  await apply([{ type: 'document.append_paragraph', text: 'late' }], 'stale version', version - 1);
  await apply([{ type: 'document.append_paragraph', text: 'x' }], 'atomic false', version, { atomic: false });
  await apply([{ type: 'document.insert_text', paragraph_index: 99, offset: 0, text: 'x' }], 'paragraph out of range');
  await apply([{ type: 'document.insert_text', paragraph_index: 0, offset: 999, text: 'x' }], 'offset out of range');
  await apply([{ type: 'document.replace_range', from_paragraph: 2, to_paragraph: 1, text: 'x' }], 'reversed range');
  await apply([{ type: 'document.shout', text: 'x' }], 'unknown operation');
  await apply([{ type: 'document.append_paragraph', text: 'x', style: { rowFlex: 'middle' } }], 'bad alignment');
  await call(client, 'document.read', { documentId: id });
  await call(client, 'document.read', { documentId: id, startParagraph: 1, paragraphLimit: 1 }, 'window');
  await call(client, 'document.read', { documentId: id, paragraphLimit: 0 }, 'limit 0');
  await call(client, 'document.read', { documentId: 'doc-does-not-exist' }, 'unknown id');
  await apply([{ type: 'document.clear' }, { type: 'document.append_paragraph', text: '重写后的唯一段落' }], 'clear and write');
  await call(client, 'document.read', { documentId: id }, 'after clear');
  await recordInvoke(
    invoke,
    'brisko_document_save_as',
    { input: { documentId: id, expectedContentVersion: version } },
    ['--save-as', path.join(home, 'exports', '周报副本.docx')],
  );

  note('outside documents, imported through the program');
  for (const [index, corpusDocument] of corpusDocuments.entries()) {
    if (!fs.existsSync(corpusDocument)) {
      note(`corpus document absent: ${path.basename(corpusDocument)}`);
      continue;
    }
    note(path.basename(corpusDocument));
    const chosen = path.join(home, 'picked', `外来文档 ${index + 1}.docx`);
    fs.mkdirSync(path.dirname(chosen), { recursive: true });
    fs.writeFileSync(chosen, fs.readFileSync(corpusDocument));
    const imported = await recordInvoke(invoke, 'brisko_document_import', { input: {} }, ['--pick', chosen]);
    const outsideId = imported.ok ? imported.value.document?.documentId : null;
    if (!outsideId) continue;
    const first = await call(client, 'document.read', { documentId: outsideId, paragraphLimit: 8 });
    await call(
      client,
      'document.apply_operations',
      {
        documentId: outsideId, expectedContentVersion: first.contentVersion ?? 1, atomic: true,
        operations: [{ type: 'document.append_paragraph', text: '由工具追加的一段。' }],
      },
      'edit the outside document',
    );
    await call(client, 'document.read', { documentId: outsideId, startParagraph: 0, paragraphLimit: 8 });
  }
  await call(client, 'document.list', {}, 'at the end');
}

async function knowledgeSession(client, home) {
  note('knowledge');
  await call(client, 'knowledge.list', { offset: 0 });
  const passages = [
    ['向量检索', '向量检索把文本编码为稠密向量，再按余弦相似度找出最接近的段落。混合检索同时使用全文索引与向量索引。'],
    ['Release notes', 'Version 1.0 adds spreadsheet editing over MCP, document editing and a local knowledge base.\n\nSearch fuses full-text and dense ranking.'],
    ['报销流程', '员工提交报销单后，由部门经理审批，财务每周三统一打款。超过五千元的报销需要总监签字。'],
  ];
  const ids = [];
  for (const [title, content] of passages) {
    const answer = await call(client, 'knowledge.ingest', { title, content });
    if (answer.doc_id) ids.push(answer.doc_id);
  }
  await call(client, 'knowledge.ingest', { title: '向量检索', content: passages[0][1] }, 'same content again');
  const note_file = path.join(home, 'notes', '会议纪要.md');
  fs.mkdirSync(path.dirname(note_file), { recursive: true });
  fs.writeFileSync(note_file, '# 会议纪要\n\n决定：下周发布知识库功能。\n');
  await call(client, 'knowledge.ingest', { path: note_file }, 'a path');
  await call(client, 'knowledge.ingest', { title: 'both', content: 'x', path: note_file }, 'path and content');
  await call(client, 'knowledge.ingest', { title: 'only a title' }, 'no content');
  await call(client, 'knowledge.ingest', { title: 'big', content: '字'.repeat(11000) }, 'content over 30 KiB');
  await call(client, 'knowledge.ingest', { path: 'https://example.com/x.md' }, 'a URL');
  await call(client, 'knowledge.ingest', { path: path.join(home, 'notes', 'missing.md') }, 'missing file');

  // Ingest runs in the background: wait, unrecorded, until nothing is pending.
  const deadline = Date.now() + 120_000;
  for (;;) {
    const result = await client.callTool({ name: 'knowledge.list', arguments: { offset: 0, limit: 50 } });
    const text = JSON.stringify(result.structuredContent ?? {});
    if (!/"(pending|processing|queued|indexing)"/.test(text)) break;
    if (Date.now() > deadline) {
      note('documents still pending after 120 s');
      break;
    }
    await sleep(100);
  }
  await call(client, 'knowledge.list', { offset: 0, limit: 50 });
  await call(client, 'knowledge.list', { offset: 1, limit: 1 }, 'a page');
  await call(client, 'knowledge.list', { offset: 0, limit: 51 }, 'limit over 50');
  await call(client, 'knowledge.list', {}, 'no offset');
  await call(client, 'knowledge.search', { query: '报销需要谁审批' });
  await call(client, 'knowledge.search', { query: 'dense ranking', max_results: 2 });
  await call(client, 'knowledge.search', { query: '会议 发布' });
  await call(client, 'knowledge.search', { query: '' }, 'empty query');
  await call(client, 'knowledge.search', { query: 'x', max_results: 21 }, 'too many results');
  for (const id of ids) await call(client, 'knowledge.read', { doc_id: id });
  if (ids[1]) {
    await call(client, 'knowledge.read', { doc_id: ids[1], start_paragraph: 1, paragraph_limit: 1 }, 'a paragraph');
    await call(client, 'knowledge.read', { doc_id: ids[1], start_line: 2, end_line: 3 }, 'lines');
    await call(client, 'knowledge.read', { doc_id: ids[1], char_limit: 10 }, 'char limit');
    await call(client, 'knowledge.read', { doc_id: ids[1], start_line: 3, end_line: 2 }, 'reversed lines');
  }
  await call(client, 'knowledge.read', { doc_id: 'doc-does-not-exist' }, 'unknown id');
  if (ids[0]) await call(client, 'knowledge.delete', { doc_id: ids[0] }, 'needs confirmation');
  await call(client, 'knowledge.delete', { doc_id: 'doc-does-not-exist' }, 'unknown id');
  await call(client, 'knowledge.delete', { doc_id: ids[0] ?? 'x', confirm: true }, 'confirm field');
}

async function main() {
  const { home, dataRoot, env } = programHome('ombrix-session-record-');
  env.OMBRIX_MODEL_HUB_CONFIG = path.join(home, 'hub.json');
  fs.mkdirSync(path.join(home, 'exports'));
  const { invoke, must } = invoker(program, env);
  const normalizer = new Normalizer(home);
  normalizer.minted = new Set();

  const graph = makeModelGraph(home);
  const bundle = path.join(home, 'bundle');
  writeModelBundle(graph, bundle, env.OMBRIX_MODEL_HUB_CONFIG);

  const stderrFile = path.join(home, 'ombrix.stderr');
  const child = spawn(program, [], { env, stdio: ['ignore', 'ignore', fs.openSync(stderrFile, 'a')] });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve(code ?? signal)));
  let failed = null;
  try {
    await waitUntil('the program to be ready', async () => {
      const status = await invoke('runtime_status');
      if (status.ok && status.value.state === 'failed') throw new Error(`start failed: ${status.text}`);
      return status.ok && String(status.value.state).startsWith('ready');
    }, 30);
    await waitUntil('the knowledge service', async () => (await invoke('knowledge_status')).ok, 30);
    const imported = await must('knowledge_model_import', { input: { capability: 'embedding' } }, ['--pick', bundle]);
    if (imported.cancelled) throw new Error('the model import was cancelled');
    await waitUntil('the engine over the imported model', async () => {
      const status = await invoke('knowledge_status');
      return status.ok && status.value.ready && !status.value.indexInvalid;
    }, 120);
    const token = (await must('client_token_create', { input: { displayName: 'session record' } })).plaintextToken;

    note('before the AI connection is enabled');
    const early = await connect(token).catch((error) => ({ error }));
    if (early.error) {
      lines.push(`< connect: ${String(early.error.message ?? early.error)}`);
    } else {
      await call(early, 'spreadsheet.list', {});
      await early.close();
    }
    await must('ai_connection_enable', { input: { enabled: true } });

    note('an unknown bearer token');
    const stranger = await connect('not-a-token').catch((error) => ({ error }));
    if (stranger.error) lines.push(`< connect: ${String(stranger.error.message ?? stranger.error)}`);
    else await stranger.close();

    const client = await connect(token);
    note('tools/list');
    const listed = await client.listTools();
    lines.push(`< ${render(listed)}`);
    note(`${listed.tools.length} tools`);

    await spreadsheetSession(client, invoke, home);
    await documentSession(client, invoke, home);
    await knowledgeSession(client, home);
    note('unknown tool');
    await call(client, 'nothing.here', {});
    await call(client, 'spreadsheet.nothing', {});
    await client.close();
  } catch (error) {
    failed = error;
  } finally {
    child.kill('SIGTERM');
    await Promise.race([exited, sleep(15000)]);
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
  }

  fs.mkdirSync(outDir, { recursive: true });
  // Minted ids found in the answers are replaced wherever they appear.
  const raw = lines.join('\n') + '\n';
  for (const line of lines) {
    if (!line.startsWith('<') && !line.startsWith('=')) continue;
    const at = line.indexOf('{');
    if (at < 0) continue;
    try {
      collectMinted(JSON.parse(line.slice(at)), normalizer);
    } catch {
      // Not a JSON line.
    }
  }
  let transcript = normalizer.text(raw);
  for (const value of [...normalizer.minted].sort((a, b) => b.length - a.length)) {
    const shown = normalizer.text(value);
    if (shown.startsWith('<') && shown.endsWith('>')) continue;
    transcript = transcript.split(JSON.stringify(value).slice(1, -1)).join(normalizer.placeholder('id', value));
  }
  fs.writeFileSync(path.join(outDir, 'transcript.txt'), transcript);

  const exports = [];
  for (const [root, shown] of [[dataRoot, '<data>'], [path.join(home, 'exports'), '<exports>']]) {
    if (!fs.existsSync(root)) continue;
    for (const file of storedOffice(root)) {
      // Names minted only for the stored file (never in an answer) have no
      // order to number them by: one placeholder serves them all.
      let name = `${shown}/${path.relative(root, file)}`.split(home).join('<home>');
      name = name.replace(/[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}/gi, (v) =>
        normalizer.seen.get(`uuid\u0000${v}`) ?? '<uuid>',
      );
      name = name.replace(/wb-xlsx-\d+-\d+/g, (v) => normalizer.seen.get(`wb\u0000${v}`) ?? '<wb>');
      name = name.replace(/\bxlsx-\d{12,}/g, '<file>');
      for (const value of normalizer.minted) name = name.split(value).join(normalizer.placeholder('id', value));
      exports.push(`${sha256(file)}  ${name}`);
    }
  }
  fs.writeFileSync(path.join(outDir, 'exports.txt'), exports.sort((a, b) => a.slice(66).localeCompare(b.slice(66))).join('\n') + '\n');
  console.log(`${lines.length} transcript lines, ${exports.length} exported files, in ${outDir}`);
  if (process.env.BENCH_KEEP) console.log(`home kept at ${home}`);
  else fs.rmSync(home, { recursive: true, force: true });
  if (failed) {
    console.error(`the session stopped early: ${failed.stack ?? failed}`);
    console.error(fs.existsSync(stderrFile) ? '' : '');
    process.exitCode = 1;
  }
}

await main();
