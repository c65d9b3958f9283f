// Hostile edit input through the official MCP SDK client against the
// running application and its real engine: every case is either refused
// with INVALID_ARGUMENT (nothing stored, the version unchanged) or stored
// exactly, as the read tool and openpyxl read it back; the engine process
// survives the whole table, and afterwards another workbook still reads
// and writes.
//
//   node spreadsheet_hostile_input_test.mjs PATH-TO-OMBRIX
//
// Exits 77 (skipped) when the SDK is not installed. Runs under the process
// tests' turn lock on the fixed ports (CTest starts it through ombrix_own_loopback --port-turn).

import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { loadMcpClient, programArgument, startProgram, connectMcp, callTool as call }
  from '../../../test_support/mcp_program.mjs';

const sdk = await loadMcpClient();
const program = programArgument('spreadsheet_hostile_input_test.mjs');
const app = await startProgram(program, 'ombrix-sheets-hostile-', 'Hostile input client');
after(app.stop);
const { home, dataRoot, child } = app;
const connect = () => connectMcp(sdk, 'ombrix-spreadsheet-hostile-test', app.token);

async function ok(client, name, args) {
  const answer = await call(client, name, args);
  assert.equal(answer.isError, false, `${name}: ${JSON.stringify(answer.value)}`);
  return answer.value;
}

// The engine processes the application runs, by pid.
function enginePids() {
  const pids = [];
  for (const task of fs.readdirSync(`/proc/${child.pid}/task`)) {
    const children = fs.readFileSync(`/proc/${child.pid}/task/${task}/children`, 'utf8').trim();
    for (const pid of children ? children.split(/\s+/) : []) {
      try {
        if (fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim() === 'xlsx-sidecar') pids.push(pid);
      } catch {
        // ended meanwhile
      }
    }
  }
  return pids.sort();
}

function storedFile(workbookId, version) {
  const folder = path.join(dataRoot, 'integrations', 'sheets', 'brisko', workbookId);
  const name = fs.readdirSync(folder).find((entry) => entry.startsWith(`v${version}-`) && entry.endsWith('.xlsx'));
  assert.ok(name, `no stored file of version ${version} in ${fs.readdirSync(folder)}`);
  return path.join(folder, name);
}

// Cells of the first sheet as openpyxl reads the stored file; openpyxl
// shows a character XML cannot hold in the file's "_xHHHH_" spelling.
function openpyxlCells(file, cells) {
  const script = `
import json, sys, openpyxl
ws = openpyxl.load_workbook(sys.argv[1]).worksheets[0]
print(json.dumps([ws[ref].value for ref in sys.argv[2:]]))`;
  return JSON.parse(execFileSync('/usr/bin/python3', ['-c', script, file, ...cells], { encoding: 'utf8' }));
}

const chain = (links) => `=${'1+'.repeat(links)}1`;
const set = (range, value) => ({ type: 'cell.set', range, value });
const formula = (text) => ({ type: 'formula.set', range: 'B2', formula: text });
const rename = (name) => ({ type: 'sheet.rename', sheetId: '1', name });

// [what, operations, stored]: `stored` absent means the batch must be
// refused; otherwise it gives the range to read, the values the read tool
// must answer and the values openpyxl must read at the range's cells.
const cases = [
  ['row 0', [set('A0', 1)]],
  ['row past the sheet', [set('A1048577', 1)]],
  ['column past the sheet', [set('XFE1', 1)]],
  ['a whole column as a cell', [set('A:A', 1)]],
  ['an unknown sheet in the range', [set('Nowhere!A1', 1)]],
  ['an unknown sheet id', [{ type: 'sheet.rename', sheetId: '99', name: 'x' }]],
  ['overlapping merges', [{ type: 'range.merge', range: 'D20:E21' }, { type: 'range.merge', range: 'E21:F22' }]],
  ['unterminated range in a formula', [formula('=SUM(A1:')]],
  ['a formula ending in an operator', [formula('=1+')]],
  ['two operators', [formula('=A1+*2')]],
  ['a chain ending in an operator', [formula('=1+1+')]],
  ['a lone parenthesis', [formula('=)')]],
  ['an operand missing in parentheses', [formula('=(1+)')]],
  ['an operator chain over 8,192 characters', [formula(chain(4096))]],
  ['an argument list past 255', [formula(`=SUM(${Array(256).fill(1).join(',')})`)]],
  ['nesting 300 deep', [formula(`=${'('.repeat(300)}1${')'.repeat(300)}`)]],
  ['a control character in a formula', [formula('="a\u0001b"')]],
  ...['a/b', 'a:b', 'a[b', 'a]b', 'a*b', 'a?b', 'a\\b', "'quoted'", 'a\u0001b', 'a\uFFFEb', ''].map((name) =>
    [`sheet name ${JSON.stringify(name)}`, [rename(name)]]),
  ['a duplicate sheet name', [{ type: 'sheet.create', name: 'Second' }], 'create'],
  ['a row insert pushing cells off the sheet', [set('A1048576', 1), { type: 'row.insert', at: 5 }]],
  ['a column insert pushing cells off the sheet', [set('XFD1', 1), { type: 'column.insert', at: 2 }]],
  // Stored exactly.
  ['U+0001 in a text', [set('A1', 'a\u0001b')], ['A1', [['a\u0001b']], ['a_x0001_b']]],
  ['U+0000 in a text', [set('A2', 'nul\u0000end')], ['A2', [['nul\u0000end']], ['nul_x0000_end']]],
  ['U+000B and U+FFFE through range.write', [{ type: 'range.write', range: 'A3:B3', values: [['v\u000Bt', '\uFFFE']] }],
    ['A3:B3', [['v\u000Bt', '\uFFFE']], ['v_x000B_t', '_xFFFE_']]],
  ['control characters through TSV', [{ type: 'range.write', range: 'A4:B4', tsv: 'x\u0001y\tz\u001F' }],
    ['A4:B4', [['x\u0001y', 'z\u001F']], ['x_x0001_y', 'z_x001F_']]],
  ['a literal escape', [set('A5', '_x0000_')], ['A5', [['_x0000_']], ['_x0000_']]],
  ['an operator chain of 1,000 links', [formula(chain(1000))], ['B2', [[1001]], [chain(1000)]]],
  ['an operator chain of 2,000 links', [formula(chain(2000))], ['B2', [[2001]], [chain(2000)]]],
  ['the longest argument list Excel takes', [{ type: 'formula.set', range: 'C2', formula: `=SUM(${Array(255).fill(1).join(',')})` }],
    ['C2', [[255]], [`=SUM(${Array(255).fill(1).join(',')})`]]],
];

test('hostile edits are refused or stored exactly, and the engine serves on', async () => {
  const client = await connect();
  const other = (await ok(client, 'spreadsheet.create', { displayName: 'Bystander' })).workbook.workbookId;
  const { workbook } = await ok(client, 'spreadsheet.create', { displayName: 'Hostile' });
  const id = workbook.workbookId;
  let version = workbook.workbookVersion;
  const apply = (operations) => call(client, 'spreadsheet.apply_operations',
    { workbookId: id, expectedWorkbookVersion: version, atomic: true, operations });
  await ok(client, 'spreadsheet.read', { workbookId: id, range: 'A1' });
  const engines = enginePids();
  assert.equal(engines.length, 1, 'one engine process');

  for (const [what, operations, stored] of cases) {
    if (stored === 'create') {
      // The name is taken by the batch before: the second is refused.
      const first = await apply(operations);
      assert.equal(first.isError, false, `${what}: ${JSON.stringify(first.value)}`);
      version = first.value.workbookVersion;
    }
    const answer = await apply(operations);
    if (!Array.isArray(stored)) {
      assert.equal(answer.isError, true, `${what} was stored`);
      assert.equal(answer.value.errorCode, 'INVALID_ARGUMENT', `${what}: ${JSON.stringify(answer.value)}`);
      assert.equal(answer.value.dataAffected, false, what);
      const listed = await ok(client, 'spreadsheet.list', {});
      assert.equal(listed.workbooks.find((entry) => entry.workbookId === id).workbookVersion, version, what);
      continue;
    }
    assert.equal(answer.isError, false, `${what}: ${JSON.stringify(answer.value)}`);
    assert.equal(answer.value.saveState, 'saved', what);
    version = answer.value.workbookVersion;
    const [range, values, inFile] = stored;
    const read = await ok(client, 'spreadsheet.read', { workbookId: id, range });
    assert.deepEqual(read.values, values, what);
    const refs = range.includes(':') ? ['A', 'B'].map((column) => column + range.split(':')[0].slice(1)) : [range];
    const file = storedFile(id, version);
    const formulas = openpyxlCells(file, refs);
    assert.deepEqual(formulas, inFile, `${what} as openpyxl reads ${path.basename(file)}`);
  }
  // A lone surrogate cannot be text: whatever layer refuses it, nothing is stored.
  const surrogate = await apply([set('A9', 'x\ud800y')]).catch((error) => ({ isError: true, value: { error } }));
  assert.equal(surrogate.isError, true, 'a lone surrogate was stored');
  if (surrogate.value.errorCode) assert.equal(surrogate.value.errorCode, 'INVALID_ARGUMENT');

  assert.deepEqual(enginePids(), engines, 'the engine process was replaced');
  // LibreOffice opens the last stored version with every text in place.
  const out = fs.mkdtempSync(path.join(home, 'csv-'));
  const last = storedFile(id, version);
  execFileSync('soffice', [`-env:UserInstallation=file://${home}/lo-profile`, '--headless', '--convert-to', 'csv',
    '--outdir', out, last], { stdio: 'ignore', timeout: 120000 });
  const csv = fs.readFileSync(path.join(out, path.basename(last, '.xlsx') + '.csv'), 'utf8').split('\n');
  assert.equal(csv[4].split(',')[0], '_x0000_', csv.join('\n'));

  // The bystander still reads and writes.
  const written = await ok(client, 'spreadsheet.apply_operations', { workbookId: other, expectedWorkbookVersion: 1,
    atomic: true, operations: [set('A1', 'still here')] });
  assert.equal(written.workbookVersion, 2);
  const read = await ok(client, 'spreadsheet.read', { workbookId: other, range: 'A1' });
  assert.deepEqual(read.values, [['still here']]);
  await client.close();
});
