// The front end's and the file paths' commands on one workbook while AI
// clients write it, through the running application: two writers apply
// batches through the MCP SDK client while, through `ombrix invoke`, the
// front end edits the same workbook, exports it as CSV, saves it (a session
// export), opens it again by id, imports CSV text and opens an XLSX file
// from the open dialog. An AI write closes the engine session it stored
// from; no command caught by that closing may answer that the engine is
// unavailable while the engine runs.
//
//   node spreadsheet_front_end_contention_test.mjs PATH-TO-OMBRIX
//
// Exits 77 (skipped) when the SDK is not installed. Runs under the process
// tests' turn lock on the fixed ports (CTest starts it through ombrix_own_loopback --port-turn).

import { execFile } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import path from 'node:path';
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { loadMcpClient, programArgument, startProgram, connectMcp, callTool as call }
  from '../../../test_support/mcp_program.mjs';

const sdk = await loadMcpClient();
const program = programArgument('spreadsheet_front_end_contention_test.mjs');
const RUN_MS = 25000;
const ENGINE_UNAVAILABLE = '表格引擎不可用';
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const app = await startProgram(program, 'ombrix-front-end-contention-', 'Front-end contention client');
const { child } = app;
after(() => app.stop());
const connect = () => connectMcp(sdk, 'ombrix-front-end-contention-test', app.token);

// A front-end command as `ombrix invoke` runs it, without blocking the
// other callers: {ok: true, value} or {ok: false, text: its rejection}.
const invoke = (command, input, options = []) => new Promise((resolve) => {
  execFile(program, ['invoke', command, JSON.stringify({ input }), ...options],
    { env: app.env, encoding: 'utf8', maxBuffer: 16 * 1024 * 1024 }, (failed, stdout, stderr) => {
      if (failed) resolve({ ok: false, text: `${stdout}${stderr}` });
      else resolve({ ok: true, value: JSON.parse(stdout) });
    });
});

test('AI writers beside front-end edits, CSV import and export, saves and XLSX opens: the engine is never reported unavailable',
  async () => {
    const setup = await connect();
    const created = await call(setup, 'spreadsheet.create', { displayName: 'Front-end contention' });
    assert.equal(created.isError, false, JSON.stringify(created.value));
    const id = created.value.workbook.workbookId;

    // The workbook's first file, as the application stored it, is the XLSX
    // file the open dialog picks (a fresh copy each time: a new workbook).
    const folder = path.join(app.dataRoot, 'integrations', 'sheets', 'brisko', id);
    const first = fs.readdirSync(folder).find((name) => name.startsWith('v1-') && name.endsWith('.xlsx'));
    assert.ok(first, `no first file in ${folder}`);
    const xlsxSource = path.join(folder, first);

    const unavailable = [];
    const unexpected = [];
    const counts = {};
    const count = (name, outcome) => {
      counts[name] ??= { ok: 0, refused: 0 };
      counts[name][outcome.ok ? 'ok' : 'refused']++;
      if (outcome.ok) return;
      const text = outcome.text ?? JSON.stringify(outcome.value);
      if (text.includes(ENGINE_UNAVAILABLE)) unavailable.push({ name, text });
    };
    const stopAt = Date.now() + RUN_MS;
    const running = () => Date.now() < stopAt;
    // The version a write must name: the read's, which counts the front
    // end's edits that are not stored yet.
    const currentVersion = async () => {
      const read = await call(setup, 'spreadsheet.read', { workbookId: id, range: 'A1' });
      return read.isError ? 0 : read.value.workbookVersion;
    };

    const aiWriter = async (column) => {
      const client = await connect();
      let version = 1;
      for (let round = 1; running(); round++) {
        const answer = await call(client, 'spreadsheet.apply_operations', { workbookId: id,
          expectedWorkbookVersion: version, atomic: true,
          operations: [{ type: 'cell.set', range: `${column}1`, value: round }] });
        count(`ai-${column}`, { ok: !answer.isError, value: answer.value });
        // A pause now and then leaves the slower front-end writer, one
        // process start per edit, a version to write on.
        await pause(Math.random() * 800);
        if (!answer.isError) version = answer.value.workbookVersion;
        else if (answer.value.errorCode === 'WORKBOOK_WRITE_CONFLICT') version = await currentVersion();
        else unexpected.push({ name: `ai-${column}`, answer: answer.value });
      }
      await client.close();
    };

    const frontEndWriter = async () => {
      for (let round = 1; running(); round++) {
        const version = await currentVersion();
        const outcome = await invoke('brisko_sheets_edits_apply', { workbookId: id, operationId: `fe-${round}`,
          expectedWorkbookVersion: version, operations: [{ type: 'cell.set', range: 'C1', value: round }] });
        count('front-end edit', outcome);
        if (!outcome.ok && !/WORKBOOK_WRITE_CONFLICT|版本/.test(outcome.text)) {
          unexpected.push({ name: 'front-end edit', text: outcome.text });
        }
      }
    };

    const repeat = async (name, step) => {
      while (running()) count(name, await step());
    };
    const exportTarget = path.join(app.home, 'export.csv');
    let drafts = 0;
    let picks = 0;
    let imports = 0;

    await Promise.all([
      aiWriter('A'), aiWriter('B'), frontEndWriter(),
      repeat('csv export', () => invoke('brisko_sheets_export_csv', { workbookId: id }, ['--save-as', exportTarget])),
      repeat('session open', () => invoke('brisko_sheets_session_open', { workbookId: id })),
      // A recovery draft is the session exported as a package.
      repeat('session export', async () => invoke('brisko_sheets_save', { workbookId: id,
        operationId: `draft-${++drafts}`, expectedWorkbookVersion: await currentVersion(), phase: 'recovery' })),
      // Each import and each new file picked is a workbook whose sessions
      // stay open in the engine, which holds a bounded number of them: a
      // dozen of each, then the first picked file again (the workbook made
      // from it is opened anew).
      repeat('csv import', async () => {
        await pause(RUN_MS / 12);
        return invoke('brisko_sheets_import_csv', { csvText: 'a,b\n1,2\n', displayName: `导入 ${++imports}` });
      }),
      repeat('xlsx open', () => {
        const picked = path.join(app.home, `picked-${picks < 12 ? ++picks : 1}.xlsx`);
        if (!fs.existsSync(picked)) fs.copyFileSync(xlsxSource, picked);
        return invoke('brisko_sheets_session_open', { openXlsxDialog: true }, ['--pick', picked]);
      }),
    ]);
    const unavailableBy = {};
    for (const { name } of unavailable) unavailableBy[name] = (unavailableBy[name] ?? 0) + 1;
    console.log(`front-end contention: ${JSON.stringify(counts)}; engine unavailable: ${JSON.stringify(unavailableBy)}`);
    assert.deepEqual(unavailable.slice(0, 5), [], `${unavailable.length} answers said the engine was unavailable`);
    assert.deepEqual(unexpected.slice(0, 5), [], `${unexpected.length} unexpected refusals`);
    for (const name of ['ai-A', 'front-end edit', 'csv export', 'session export', 'csv import', 'xlsx open']) {
      assert.ok(counts[name]?.ok >= 1, `${name} never succeeded: ${JSON.stringify(counts)}`);
    }
    await setup.close();
  });

test('the program exits cleanly after the run', async () => {
  const ended = once(child, 'exit');
  child.kill('SIGTERM');
  const [code, signal] = await ended;
  assert.equal(signal, null);
  assert.equal(code, 0);
});
