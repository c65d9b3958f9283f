// The spreadsheet tools of the running application through the official MCP
// SDK client, with the real engine: an AI client builds a workbook (write,
// style, freeze, insert a row, formulas), reads it back, and LibreOffice and
// openpyxl read the stored XLSX with the same values; refusals answer their
// stable codes; the front end hears of each AI batch as an outside change;
// two clients applying at one version advance it by one; a
// save of the front end racing an AI batch loses nothing; a browser link
// opens the viewer once.
//
//   node spreadsheet_program_test.mjs PATH-TO-OMBRIX
//
// Exits 77 (skipped) when the SDK is not installed. Runs under the process
// tests' turn lock on the fixed ports (CTest starts it through ombrix_own_loopback --port-turn).

import { spawn, execFileSync, execFile } from 'node:child_process';
import { once } from 'node:events';
import { createInterface } from 'node:readline';
import { promisify } from 'node:util';
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { waitFor } from '../../../test_support/program.mjs';
import { loadMcpClient, programArgument, startProgram, connectMcp, callTool as call }
  from '../../../test_support/mcp_program.mjs';

const sdk = await loadMcpClient();
const program = programArgument('spreadsheet_program_test.mjs');
const execFileAsync = promisify(execFile);

const app = await startProgram(program, 'ombrix-sheets-mcp-', 'Spreadsheet SDK client');
after(app.stop);
const { home, env, dataRoot, child, invoke } = app;
// A front-end command that may be refused: {ok, value} or {ok: false, refusal}.
async function invokeAsync(command, payload) {
  try {
    const { stdout } = await execFileAsync(program, ['invoke', command, JSON.stringify(payload)], { env });
    return { ok: true, value: JSON.parse(stdout) };
  } catch (error) {
    return { ok: false, refusal: String(error.stderr) };
  }
}
// The SDK checks structured results against the schemas it listed.
const connect = () => connectMcp(sdk, 'ombrix-spreadsheet-program-test', app.token);

async function ok(client, name, args) {
  const answer = await call(client, name, args);
  assert.equal(answer.isError, false, `${name}: ${JSON.stringify(answer.value)}`);
  return answer.value;
}

function storedFile(workbookId, version) {
  const folder = path.join(dataRoot, 'integrations', 'sheets', 'brisko', workbookId);
  const name = fs.readdirSync(folder).find((entry) => entry.startsWith(`v${version}-`) && entry.endsWith('.xlsx'));
  assert.ok(name, `no stored file of version ${version} in ${fs.readdirSync(folder)}`);
  return path.join(folder, name);
}

// The first sheet of a stored file as LibreOffice reads it.
function libreOfficeCsv(file) {
  const out = fs.mkdtempSync(path.join(home, 'csv-'));
  execFileSync('soffice', [`-env:UserInstallation=file://${home}/lo-profile`, '--headless', '--convert-to', 'csv',
    '--outdir', out, file], { stdio: 'ignore', timeout: 120000 });
  return fs.readFileSync(path.join(out, path.basename(file, '.xlsx') + '.csv'), 'utf8').trim().split('\n');
}

function openpyxlFacts(file) {
  const script = `
import json, sys, openpyxl
ws = openpyxl.load_workbook(sys.argv[1]).worksheets[0]
a1 = ws['A1']
print(json.dumps({'bold': bool(a1.font.bold), 'fill': a1.fill.fgColor.rgb, 'freeze': ws.freeze_panes,
                  'total': ws['B5'].value, 'fig': ws['A2'].value}))`;
  return JSON.parse(execFileSync('/usr/bin/python3', ['-c', script, file], { encoding: 'utf8' }));
}

test('an AI client builds a workbook that LibreOffice reads back', async () => {
  const client = await connect();
  const { tools } = await client.listTools();
  assert.deepEqual(
    tools.filter((tool) => tool.name.startsWith('spreadsheet.')).map((tool) => [tool.name, tool.description]),
    [['spreadsheet.create', 'Create a uniquely named workbook and its first complete snapshot.'],
      ['spreadsheet.list', 'List known workbooks without internal paths.'],
      ['spreadsheet.open',
        'Load or attach the named workbook session. sessionReady may be true without a visible Sheets window.'],
      ['spreadsheet.read', 'Read the default worksheet range. Rejects more than 1000 rows or a 1 MiB serialized ' +
        'response. Optional includeFormulas/includeStyles also project formulas/styles matrices (default false).'],
      ['spreadsheet.apply_operations', 'Atomically apply the closed 15-op batch (cell.set, cell.clear, ' +
        'range.write, formula.set, range.style, range.merge, range.unmerge, sheet.freeze, row/column insert/delete, ' +
        'sheet.rename, sheet.create, sheet.remove) through the write coordinator. Follow the typography guidelines ' +
        'and color presets embedded in the operations schema description.'],
      ['spreadsheet.open_browser',
        'Create a one-time loopback URL for the read-only Sheets browser viewer. The service does not open a browser.']],
  );
  const { workbook } = await ok(client, 'spreadsheet.create', { displayName: ' 季度报表 ' });
  assert.equal(workbook.displayName, '季度报表');
  assert.equal(workbook.workbookVersion, 1);
  const id = workbook.workbookId;

  const apply = (version, operations, extra = {}) =>
    call(client, 'spreadsheet.apply_operations', { workbookId: id, expectedWorkbookVersion: version, atomic: true,
      operations, ...extra });
  const applied = async (version, operations) => {
    const answer = await apply(version, operations);
    assert.equal(answer.isError, false, JSON.stringify(answer.value));
    assert.equal(answer.value.workbookVersion, version + 1);
    assert.equal(answer.value.saveState, 'saved');
    return answer.value;
  };

  // The desktop front end hears of every stored AI batch.
  const events = spawn(program, ['events'], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  const heard = [];
  createInterface({ input: events.stdout }).on('line', (line) => heard.push(JSON.parse(line)));
  let listening = false;
  createInterface({ input: events.stderr }).on('line', (line) => {
    if (line === 'ombrix events: listening') listening = true;
  });
  await waitFor(() => listening, 'ombrix events to listen');
  const first = await applied(1, [{ type: 'range.write', range: 'A1:C3', values: [['Item', 'Qty', 'Price'],
    ['Apple', 3, 1.5], ['Pear', 2, 2.25]] }]);
  const updated = (event) => event.event === 'brisko-sheets-content-updated' && event.payload.workbookId === id;
  await waitFor(() => heard.some(updated), 'the content update event');
  assert.deepEqual(heard.find(updated).payload,
    { workbookId: id, operationId: `mcp-${first.requestId}`, contentVersion: 2 });
  // And, apart from its own edits, that an AI client changed the workbook.
  const external = (event) => event.event === 'brisko-sheets-external-change' && event.payload.workbookId === id;
  await waitFor(() => heard.some(external), 'the external change event');
  const { sheetId, ...change } = heard.find(external).payload;
  assert.deepEqual(change, { workbookId: id, contentVersion: 2, kind: 'external_write' });
  assert.equal(typeof sheetId, 'string');
  events.kill();
  await applied(2, [
    { type: 'range.style', range: 'A1:C1', style: { bold: true, backgroundColor: '#1E3A8A', textColor: '#FFFFFF',
      horizontalAlign: 'center', border: { bottom: { style: 'thin', color: '#D1D5DB' } } } },
    { type: 'sheet.freeze', frozenRows: 1, frozenColumns: 0 },
  ]);
  // The atomic flag's string spelling; a row inserted under the header, a
  // row written into it and a total whose text becomes a formula.
  const third = await apply(3, [
    { type: 'row.insert', at: 1 },
    { type: 'range.write', range: 'A2:C2', tsv: 'Fig\t5\t0.5' },
    { type: 'cell.set', range: 'B5', value: '=SUM(B2:B4)' },
  ], { atomic: 'true' });
  assert.equal(third.isError, false, JSON.stringify(third.value));
  assert.equal(third.value.workbookVersion, 4);
  assert.equal(third.value.operationCount, 3);

  const read = await ok(client, 'spreadsheet.read', { workbookId: id, range: 'A1:C5', includeFormulas: true,
    includeStyles: true });
  assert.equal(read.workbookVersion, 4);
  assert.deepEqual(read.values, [['Item', 'Qty', 'Price'], ['Fig', 5, 0.5], ['Apple', 3, 1.5], ['Pear', 2, 2.25],
    [null, 10, null]]);
  assert.equal(read.formulas[4][1], '=SUM(B2:B4)');
  assert.equal(read.styles[0][0].bold, true);
  assert.equal(read.styles[0][0].backgroundColor, '#1E3A8A');

  const listed = await ok(client, 'spreadsheet.list', {});
  assert.equal(listed.workbooks.find((entry) => entry.workbookId === id).workbookVersion, 4);

  const file = storedFile(id, 4);
  assert.deepEqual(libreOfficeCsv(file), ['Item,Qty,Price', 'Fig,5,0.5', 'Apple,3,1.5', 'Pear,2,2.25', ',10,']);
  assert.deepEqual(openpyxlFacts(file), { bold: true, fill: 'FF1E3A8A', freeze: 'A2', total: '=SUM(B2:B4)',
    fig: 'Fig' });
  await client.close();
});

test('refusals answer their stable codes and change nothing', async () => {
  const client = await connect();
  const { workbook } = await ok(client, 'spreadsheet.create', { displayName: 'Refusals' });
  const id = workbook.workbookId;
  const set = [{ type: 'cell.set', range: 'A1', value: 'x' }];
  const cases = [
    ['spreadsheet.create', { displayName: 'Refusals' }, 'INVALID_ARGUMENT', '工作簿名称已存在'],
    ['spreadsheet.open', { workbookId: 'no-such-workbook' }, 'WORKBOOK_NOT_FOUND', '未找到指定工作簿'],
    ['spreadsheet.read', { workbookId: id, range: 'A1:A1001' }, 'PAYLOAD_TOO_LARGE', '读取范围超过 1000 行或 1 MiB 上限'],
    ['spreadsheet.read', { workbookId: id, range: 'A1:XFD900' }, 'PAYLOAD_TOO_LARGE', '读取范围超过 1000 行或 1 MiB 上限'],
    ['spreadsheet.read', { workbookId: id, range: 'not a range' }, 'INVALID_ARGUMENT', '表格请求参数无效'],
    ['spreadsheet.read', { workbookId: id, range: 'A1', sheetId: 'other' }, 'INVALID_ARGUMENT', 'P0 仅允许默认工作表'],
    ['spreadsheet.apply_operations', { workbookId: id, expectedWorkbookVersion: 7, atomic: true, operations: set },
      'WORKBOOK_WRITE_CONFLICT', '工作簿版本已变化'],
    ['spreadsheet.apply_operations', { workbookId: id, expectedWorkbookVersion: 1, atomic: true,
      operations: [{ type: 'cell.set', range: 'A1', value: [1] }] }, 'INVALID_ARGUMENT', '单元格值类型不受支持'],
    ['spreadsheet.apply_operations', { workbookId: id, expectedWorkbookVersion: 1, atomic: true,
      operations: [{ type: 'sheet.create' }, ...set] }, 'INVALID_ARGUMENT',
      'history/sheet.create 必须单独或作为纯 create 批次提交'],
    ['spreadsheet.apply_operations', { workbookId: id, expectedWorkbookVersion: 1, atomic: true,
      operations: [{ type: 'range.sort', range: 'A1' }] }, 'INVALID_ARGUMENT', null],
  ];
  for (const [name, args, code, message] of cases) {
    const answer = await call(client, name, args);
    assert.equal(answer.isError, true, `${name} ${JSON.stringify(args)}`);
    assert.equal(answer.value.errorCode, code, JSON.stringify(answer.value));
    if (message) assert.equal(answer.value.message, message);
    assert.equal(answer.value.dataAffected, false);
  }
  const read = await ok(client, 'spreadsheet.read', { workbookId: id, range: 'A1' });
  assert.deepEqual(read, { workbookId: id, workbookVersion: 1, range: 'A1', values: [[null]] });
  await client.close();
});

test('two clients applying at one version: one batch lands, the other is told the version moved on', async () => {
  const [first, second] = [await connect(), await connect()];
  const { workbook } = await ok(first, 'spreadsheet.create', { displayName: 'Concurrent' });
  const id = workbook.workbookId;
  const batch = (value) => ({ workbookId: id, expectedWorkbookVersion: 1, atomic: true,
    operations: [{ type: 'cell.set', range: 'A1', value }] });
  const answers = await Promise.all([
    call(first, 'spreadsheet.apply_operations', batch('first')),
    call(second, 'spreadsheet.apply_operations', batch('second')),
  ]);
  const landed = answers.filter((answer) => !answer.isError);
  const refused = answers.filter((answer) => answer.isError);
  assert.equal(landed.length, 1, JSON.stringify(answers));
  assert.equal(landed[0].value.workbookVersion, 2);
  assert.equal(refused[0].value.errorCode, 'WORKBOOK_WRITE_CONFLICT');
  const winner = answers[0].isError ? 'second' : 'first';
  const read = await ok(second, 'spreadsheet.read', { workbookId: id, range: 'A1' });
  assert.deepEqual(read.values, [[winner]]);
  assert.equal(read.workbookVersion, 2);
  const next = await ok(second, 'spreadsheet.apply_operations', { ...batch('third'), expectedWorkbookVersion: 2 });
  assert.equal(next.workbookVersion, 3);
  await Promise.all([first.close(), second.close()]);
});

// An AI client lists or opens a workbook and names the version it was shown
// in its next batch: after each step of the front end (an edit not stored
// yet, its undo and redo, a save) and of an AI client, the listing and the
// open show the version a read shows, and a batch naming it lands.
test('after every front-end step the listed version is the one a batch must name', async () => {
  const client = await connect();
  const { workbook } = await ok(client, 'spreadsheet.create', { displayName: 'Listed after front-end edits' });
  const id = workbook.workbookId;
  invoke('brisko_sheets_session_open', { input: { workbookId: id } });
  let edits = 0;
  const frontEnd = (version, operations) => invoke('brisko_sheets_edits_apply', { input: { workbookId: id,
    operationId: `listed-${++edits}`, expectedWorkbookVersion: version, operations } }).workbookVersion;
  const storedVersion = () => invoke('brisko_sheets_session_open', { input: { workbookId: id } })
    .workbook.workbookVersion;
  const ai = async (version, cell, value) => (await ok(client, 'spreadsheet.apply_operations', { workbookId: id,
    expectedWorkbookVersion: version, atomic: true, operations: [{ type: 'cell.set', range: cell, value }] }))
    .workbookVersion;
  const save = (round) => invoke('brisko_sheets_save', { input: { workbookId: id, operationId: `listed-save-${round}`,
    expectedWorkbookVersion: storedVersion(), phase: 'commit', commit: { saveRequest: { edits: [{ cell: 'A1' }] },
      removals: [], addedEntryNames: [] } } }).workbookVersion;
  const steps = [
    { name: 'front-end edit', run: (v) => frontEnd(v, [{ type: 'cell.set', range: 'A1', value: 'user' }]) },
    { name: 'front-end undo', run: (v) => frontEnd(v, [{ type: 'history.undo' }]) },
    { name: 'front-end redo', run: (v) => frontEnd(v, [{ type: 'history.redo' }]) },
    { name: 'AI batch over unsaved edits', run: (v) => ai(v, 'B1', 'ai') },
    { name: 'front-end save', run: () => save(1) },
    { name: 'front-end edit after the save', run: (v) => frontEnd(v, [{ type: 'cell.set', range: 'C1', value: 3 }]) },
    { name: 'AI batch', run: (v) => ai(v, 'D1', 4) },
  ];
  let version = 1;
  for (const step of steps) {
    const answered = await step.run(version);
    const read = await ok(client, 'spreadsheet.read', { workbookId: id, range: 'A1:D1' });
    const listed = (await ok(client, 'spreadsheet.list', {})).workbooks.find((entry) => entry.workbookId === id);
    const opened = await ok(client, 'spreadsheet.open', { workbookId: id });
    assert.equal(read.workbookVersion, answered, step.name);
    assert.equal(listed.workbookVersion, answered, `${step.name}: listed ${JSON.stringify(listed)}`);
    assert.equal(opened.workbook.workbookVersion, answered, `${step.name}: opened ${JSON.stringify(opened)}`);
    version = listed.workbookVersion;
  }
  const last = await ok(client, 'spreadsheet.read', { workbookId: id, range: 'A1:D1' });
  assert.deepEqual(last.values, [['user', 'ai', 3, 4]]);
  // The batch that named the listed version is in the latest stored file.
  const facts = JSON.parse(execFileSync('/usr/bin/python3', ['-c',
    'import json,sys,openpyxl; ws=openpyxl.load_workbook(sys.argv[1]).worksheets[0]; ' +
    'print(json.dumps([ws[c].value for c in ("A1","B1","C1","D1")]))',
    storedFile(id, storedVersion())], { encoding: 'utf8' }));
  assert.deepEqual(facts, ['user', 'ai', 3, 4]);
  await client.close();
});

// The front end edits and saves while an AI batch lands: whichever comes
// first, every write that reports success is in the latest stored file, the
// stored version rises by one per stored write, and a refused write says
// why with its stable code.
test('a save of the front end racing an AI batch loses nothing', async () => {
  const client = await connect();
  const { workbook } = await ok(client, 'spreadsheet.create', { displayName: 'Race' });
  const id = workbook.workbookId;
  let stored = 1;
  for (let round = 1; round <= 3; round++) {
    const edit = invoke('brisko_sheets_edits_apply', { input: { workbookId: id, operationId: `edit-${round}`,
      expectedWorkbookVersion: stored, operations: [{ type: 'cell.set', range: `A${round}`, value: `user ${round}` }] } });
    const cached = edit.workbookVersion;
    assert.equal(cached, stored + 1);
    const [save, ai] = await Promise.all([
      invokeAsync('brisko_sheets_save', { input: { workbookId: id, operationId: `save-${round}`,
        expectedWorkbookVersion: cached, phase: 'commit', commit: { saveRequest: { edits: [{ cell: `A${round}` }] },
          removals: [], addedEntryNames: [] } } }),
      call(client, 'spreadsheet.apply_operations', { workbookId: id, expectedWorkbookVersion: cached, atomic: true,
        operations: [{ type: 'cell.set', range: `B${round}`, value: `ai ${round}` }] }),
    ]);
    const saved = save.ok && save.value.saved === true;
    if (!ai.isError) assert.equal(ai.value.saveState, 'saved');
    else assert.ok(['WORKBOOK_WRITE_CONFLICT', 'WORKBOOK_SESSION_NOT_READY'].includes(ai.value.errorCode),
      JSON.stringify(ai.value));
    assert.ok(saved || !ai.isError, `neither write landed: ${JSON.stringify({ save, ai })}`);

    const listed = await ok(client, 'spreadsheet.list', {});
    const now = listed.workbooks.find((entry) => entry.workbookId === id).workbookVersion;
    assert.equal(now, stored + (saved ? 1 : 0) + (ai.isError ? 0 : 1), JSON.stringify({ save, ai }));
    stored = now;
    const read = await ok(client, 'spreadsheet.read', { workbookId: id, range: `A${round}:B${round}` });
    assert.equal(read.values[0][0], `user ${round}`, JSON.stringify({ save, ai, read }));
    if (!ai.isError) assert.equal(read.values[0][1], `ai ${round}`);
    const facts = JSON.parse(execFileSync('/usr/bin/python3', ['-c',
      'import json,sys,openpyxl; ws=openpyxl.load_workbook(sys.argv[1]).worksheets[0]; ' +
      'print(json.dumps([ws[sys.argv[2]].value, ws[sys.argv[3]].value]))',
      storedFile(id, stored), `A${round}`, `B${round}`], { encoding: 'utf8' }));
    assert.equal(facts[0], `user ${round}`, JSON.stringify({ save, ai }));
    if (!ai.isError) assert.equal(facts[1], `ai ${round}`);
  }
  await client.close();
});

// openpyxl stores formulas without results: D2:D4 = B*C, D5 = SUM(D2:D4).
function writeUncachedWorkbook(file) {
  const script = `
import sys, openpyxl
wb = openpyxl.Workbook()
ws = wb.active
ws.title = 'Orders'
ws.append(['Item', 'Qty', 'Price', 'Amount'])
for row, (item, qty, price) in enumerate([('Tea', 2, 10), ('Rice', 3, 11), ('Salt', 4, 5)], start=2):
    ws.append([item, qty, price, f'=B{row}*C{row}'])
ws['D5'] = '=SUM(D2:D4)'
wb.save(sys.argv[1])`;
  execFileSync('/usr/bin/python3', ['-c', script, file]);
}

function openpyxlCachedColumn(file) {
  const script = `
import json, sys, openpyxl
ws = openpyxl.load_workbook(sys.argv[1], data_only=True).worksheets[0]
print(json.dumps([ws.cell(row=r, column=4).value for r in range(2, 6)]))`;
  return JSON.parse(execFileSync('/usr/bin/python3', ['-c', script, file], { encoding: 'utf8' }));
}

test('a workbook written by openpyxl without cached results reads, edits and exports correct totals', async () => {
  const client = await connect();
  const file = path.join(home, 'orders.xlsx');
  writeUncachedWorkbook(file);
  const opened = JSON.parse(execFileSync(program, ['invoke', 'brisko_sheets_session_open',
    JSON.stringify({ input: { openXlsxDialog: true } }), '--pick', file], { env, encoding: 'utf8' }));
  assert.equal(opened.fileSessionReady, true, JSON.stringify(opened));
  const id = opened.workbookId;

  const before = await ok(client, 'spreadsheet.read', { workbookId: id, range: 'D2:D5' });
  assert.deepEqual(before.values, [[20], [33], [20], [73]]);
  const applied = await ok(client, 'spreadsheet.apply_operations', { workbookId: id,
    expectedWorkbookVersion: before.workbookVersion, atomic: true,
    operations: [{ type: 'cell.set', range: 'B2', value: 5 }] });
  const after = await ok(client, 'spreadsheet.read', { workbookId: id, range: 'D2:D5' });
  assert.deepEqual(after.values, [[50], [33], [20], [103]]);
  assert.deepEqual(openpyxlCachedColumn(storedFile(id, applied.workbookVersion)), [50, 33, 20, 103]);

  const csv = path.join(home, 'orders.csv');
  const exported = JSON.parse(execFileSync(program, ['invoke', 'brisko_sheets_export_csv',
    JSON.stringify({ input: { workbookId: id } }), '--save-as', csv], { env, encoding: 'utf8' }));
  assert.equal(exported.exported, true, JSON.stringify(exported));
  assert.deepEqual(fs.readFileSync(csv, 'utf8').trim().split(/\r?\n/).map((line) => line.split(',')[3]),
    ['Amount', '50', '33', '20', '103']);

  const copy = path.join(home, 'orders-copy.xlsx');
  const saved = JSON.parse(execFileSync(program, ['invoke', 'brisko_sheets_save_as', JSON.stringify({ input: {
    workbookId: id, operationId: 'save-as-orders', expectedWorkbookVersion: applied.workbookVersion, phase: 'commit',
    commit: { saveRequest: { mode: 'save-as' }, removals: [], addedEntryNames: [] } } }), '--save-as', copy],
  { env, encoding: 'utf8' }));
  assert.equal(saved.saved, true, JSON.stringify(saved));
  assert.deepEqual(openpyxlCachedColumn(copy), [50, 33, 20, 103]);
  await client.close();
});

test('a styled read answers null for default-styled cells and the alignments as written', async () => {
  const client = await connect();
  const { workbook } = await ok(client, 'spreadsheet.create', { displayName: 'Plain numbers' });
  const id = workbook.workbookId;
  const values = Array.from({ length: 1000 }, (_, row) => Array.from({ length: 26 }, (_, column) => row * 26 + column));
  await ok(client, 'spreadsheet.apply_operations', { workbookId: id, expectedWorkbookVersion: 1, atomic: true,
    operations: [{ type: 'range.write', range: 'A1:Z1000', values }] });
  const started = Date.now();
  const plain = await ok(client, 'spreadsheet.read', { workbookId: id, range: 'A1:Z1000', includeStyles: true });
  const bytes = Buffer.byteLength(JSON.stringify(plain));
  console.log(`styled read of A1:Z1000: ${bytes} bytes in ${Date.now() - started} ms`);
  assert.ok(bytes < 512 * 1024, `${bytes} bytes`);
  assert.deepEqual(plain.values[999][25], 25999);
  assert.ok(plain.styles.every((row) => row.length === 26 && row.every((style) => style === null)));

  await ok(client, 'spreadsheet.apply_operations', { workbookId: id, expectedWorkbookVersion: 2, atomic: true,
    operations: [{ type: 'range.style', range: 'A1:B1', style: { verticalAlign: 'middle', bold: true } },
      { type: 'range.style', range: 'C1', style: { verticalAlign: 'top' } }] });
  const styled = await ok(client, 'spreadsheet.read', { workbookId: id, range: 'A1:D1', includeStyles: true });
  assert.equal(styled.styles[0][0].verticalAlign, 'middle');
  assert.equal(styled.styles[0][0].bold, true);
  assert.equal(styled.styles[0][2].verticalAlign, 'top');
  assert.equal(styled.styles[0][3], null);
  await client.close();
});

// A browser following the link: the viewer redeems links on document
// navigations only.
const navigate = (url) => new Promise((resolve, reject) => {
  http.get(url, { headers: { 'Sec-Fetch-Mode': 'navigate', 'Sec-Fetch-Dest': 'document' } }, (response) => {
    response.resume();
    resolve(response.statusCode);
  }).on('error', reject);
});

test('a browser link opens the viewer once', async () => {
  const client = await connect();
  const { workbook } = await ok(client, 'spreadsheet.create', { displayName: 'Viewer' });
  const first = await ok(client, 'spreadsheet.open_browser', { workbookId: workbook.workbookId });
  const second = await ok(client, 'spreadsheet.open_browser', { workbookId: workbook.workbookId });
  assert.equal(first.displayName, 'Viewer');
  assert.match(first.browserUrl, /^http:\/\/127\.0\.0\.1:17688\/sheets\/open\?nonce=[0-9a-f]{64}$/);
  assert.notEqual(first.browserUrl, second.browserUrl);
  assert.equal(await navigate(first.browserUrl), 302);
  assert.equal(await navigate(first.browserUrl), 403);
  // The second link stays good until it is used.
  assert.equal(await navigate(second.browserUrl), 302);
  const unknown = await call(client, 'spreadsheet.open_browser', { workbookId: 'no-such-workbook' });
  assert.equal(unknown.value.errorCode, 'WORKBOOK_NOT_FOUND');
  await client.close();
});

// The tool group, its adapter and its link issuer are let go in the right
// order: the program still ends cleanly after serving them.
test('the program exits cleanly after serving the tools', async () => {
  const ended = once(child, 'exit');
  child.kill('SIGTERM');
  const [code, signal] = await ended;
  assert.equal(signal, null);
  assert.equal(code, 0);
});
