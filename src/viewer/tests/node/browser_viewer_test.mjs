// The viewer page in headless Chromium against the running program and its
// real spreadsheet engine: a workbook written by openpyxl is opened, a
// one-time link is redeemed by the browser, the page draws the cells with
// their styles, widths and heights, an edit shows up without a reload, and
// a socket killed under the page is reconnected. A screenshot of the page is
// saved into OUTPUT-DIR and its path printed.
//
//   node browser_viewer_test.mjs PATH-TO-OMBRIX OUTPUT-DIR
//
// Exits 77 (skipped) when the npm packages are not installed. Runs under
// the process tests' turn lock on the fixed ports (CTest starts it through ombrix_own_loopback --port-turn).

import { spawn, execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { once } from 'node:events';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test, after } from 'node:test';
import assert from 'node:assert/strict';

import { launchChromium } from '../../../test_support/chromium.mjs';
import { portFree, waitFor, healthy } from '../../../test_support/program.mjs';

const SKIPPED = 77;
let Client, StreamableHTTPClientTransport;
try {
  ({ Client } = await import('@modelcontextprotocol/sdk/client/index.js'));
  ({ StreamableHTTPClientTransport } = await import('@modelcontextprotocol/sdk/client/streamableHttp.js'));
  await import('playwright-core');
} catch {
  console.log('skipped: @modelcontextprotocol/sdk or playwright-core is not installed (run scripts/setup)');
  process.exit(SKIPPED);
}

const [program, outputDir] = process.argv.slice(2);
if (!program || !outputDir) {
  console.error('usage: browser_viewer_test.mjs PATH-TO-OMBRIX OUTPUT-DIR');
  process.exit(2);
}

const ORIGIN = 'http://127.0.0.1:17688';

// A workbook with what the grid draws: texts and numbers, a formula the
// engine calculates after an edit, bold and filled cells (one with white
// text), alignment, column widths and a row height, and a second sheet.
function writeWorkbook(file) {
  execFileSync('/usr/bin/python3', ['-c', `
import sys
from openpyxl import Workbook
from openpyxl.styles import Alignment, Font, PatternFill
book = Workbook()
sheet = book.active
sheet.title = '预算'
for row in [('项目', '金额'), ('房租', 3200), ('水电', 180), ('合计', '=SUM(B2:B3)')]:
    sheet.append(row)
sheet['A1'].font = Font(bold=True)
sheet['A1'].fill = PatternFill(fill_type='solid', fgColor='FFFFEE99')
# The header style the spreadsheet tools recommend: white bold text on navy.
sheet['B1'].font = Font(bold=True, color='FFFFFFFF')
sheet['B1'].fill = PatternFill(fill_type='solid', fgColor='FF1E3A8A')
sheet['A4'].font = Font(italic=True)
sheet['A4'].alignment = Alignment(horizontal='center')
sheet.column_dimensions['A'].width = 20
sheet.column_dimensions['B'].width = 12.5
sheet.row_dimensions[1].height = 30
book.create_sheet('备注')['A1'] = '第二页'
book.save(sys.argv[1])
`, file]);
}

const home = fs.mkdtempSync(path.join(os.tmpdir(), 'ombrix-viewer-page-'));
fs.mkdirSync(path.join(home, 'run'), { mode: 0o700 });
const env = {
  ...process.env, XDG_DATA_HOME: path.join(home, 'data'), XDG_RUNTIME_DIR: path.join(home, 'run'),
  DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent',
};
const invoke = (command, input, extra = []) =>
  JSON.parse(execFileSync(program, ['invoke', command, JSON.stringify({ input }), ...extra],
    { env, encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] }));

let child;
let browser;
let client;
after(async () => {
  await client?.close();
  await browser?.close();
  if (child && child.exitCode === null) {
    child.kill('SIGTERM');
    await once(child, 'exit');
  }
  fs.rmSync(home, { recursive: true, force: true });
});

// The tool's structured answer; a failure throws with its error record.
async function callTool(name, args) {
  const result = await client.callTool({ name, arguments: args });
  if (result.isError) throw new Error(`${name}: ${result.content[0].text}`);
  return result.structuredContent;
}

// What the page shows in one cell: text, computed style and size.
const cellView = (page, name) => page.$eval(`[data-cell="${name}"]`, (node) => {
  const style = getComputedStyle(node);
  return { text: node.textContent, fontWeight: style.fontWeight, fontStyle: style.fontStyle,
    textAlign: style.textAlign, background: style.backgroundColor, width: node.style.width,
    height: node.style.height };
});

const statusIs = (page, text) => page.waitForFunction((expected) =>
  document.querySelector('.status')?.textContent === expected, text, { timeout: 20000 });

async function cellShows(page, name, text) {
  try {
    await page.waitForFunction(([cell, expected]) =>
      document.querySelector(`[data-cell="${cell}"]`)?.textContent === expected, [name, text], { timeout: 20000 });
  } catch {
    const shown = await page.$$eval('.cell', (nodes) =>
      nodes.filter((node) => node.textContent !== '').map((node) => `${node.dataset.cell}=${node.textContent}`));
    const status = await page.textContent('.viewer');
    assert.fail(`${name} never showed ${JSON.stringify(text)}; cells: ${shown.join(' ')}; page: ${status}`);
  }
}

test('the viewer page shows a workbook, follows an edit and survives a killed socket', async () => {
  if (!(await portFree(17688)) || !(await portFree(17689))) {
    await waitFor(async () => (await portFree(17688)) && (await portFree(17689)), 'the fixed ports', 1500);
  }
  child = spawn(program, [], { env, stdio: ['ignore', 'ignore', 'inherit'] });
  await waitFor(() => healthy(child), '/health', 1500);
  invoke('ai_connection_enable', { enabled: true });
  const issued = invoke('client_token_create', { displayName: 'Viewer page test' });
  client = new Client({ name: 'ombrix-viewer-page-test', version: '1.0.0' });
  await client.connect(new StreamableHTTPClientTransport(new URL(`${ORIGIN}/mcp`), {
    requestInit: { headers: { Authorization: `Bearer ${issued.plaintextToken}` } },
  }));

  const file = path.join(home, '家庭预算.xlsx');
  writeWorkbook(file);
  const opened = invoke('brisko_sheets_session_open', { openXlsxDialog: true }, ['--pick', file]);
  assert.equal(opened.fileSessionReady, true, JSON.stringify(opened));
  const workbookId = opened.workbookId;

  const { browserUrl, displayName } = await callTool('spreadsheet.open_browser', { workbookId });
  assert.equal(displayName, '家庭预算');
  assert.match(browserUrl, /^http:\/\/127\.0\.0\.1:17688\/sheets\/open\?nonce=[0-9a-f]{64}$/);

  browser = await launchChromium();
  const page = await browser.newPage({ viewport: { width: 1100, height: 640 } });
  const problems = [];
  // The browser's own request for /favicon.ico is refused like every path
  // outside a session; anything else logged as an error is a fault.
  page.on('console', (message) => {
    if (message.type() === 'error' && !message.location().url.endsWith('/favicon.ico')) {
      problems.push(`${message.text()} ${message.location().url}`);
    }
  });
  page.on('pageerror', (error) => problems.push(error.message));
  // Every socket of the page, routed through to the program, so that the
  // test can cut one from under the page.
  const sockets = [];
  await page.routeWebSocket(/\/ws$/, (socket) => {
    socket.connectToServer();
    sockets.push(socket);
  });

  const response = await page.goto(browserUrl);
  assert.equal(response.status(), 200);
  assert.match(page.url(), /^http:\/\/127\.0\.0\.1:17688\/sheets\/session\/[^/]+\/$/);
  await statusIs(page, '只读连接正常');
  assert.equal(await page.textContent('.workbook-name'), '家庭预算');
  assert.deepEqual(await page.$$eval('.sheet-tab', (tabs) => tabs.map((tab) => tab.textContent)), ['预算', '备注']);

  // Values, styles, widths and heights. openpyxl stores no result for the
  // formula in B4; the engine calculates it after the first edit below.
  await cellShows(page, 'A4', '合计');
  assert.deepEqual(await cellView(page, 'A1'), { text: '项目', fontWeight: '700', fontStyle: 'normal',
    textAlign: 'start', background: 'rgb(255, 238, 153)', width: '165px', height: '40px' });
  const header = await page.$eval('[data-cell="B1"]', (node) => {
    const style = getComputedStyle(node);
    return { text: node.textContent, color: style.color, background: style.backgroundColor };
  });
  assert.deepEqual(header, { text: '金额', color: 'rgb(255, 255, 255)', background: 'rgb(30, 58, 138)' });
  assert.equal((await cellView(page, 'B2')).text, '3200');
  assert.equal((await cellView(page, 'B2')).textAlign, 'right');
  assert.equal((await cellView(page, 'B2')).width, '105px');
  const total = await cellView(page, 'A4');
  assert.deepEqual([total.text, total.fontStyle, total.textAlign], ['合计', 'italic', 'center']);

  // An edit by an AI client appears without a reload, recalculated.
  const version = opened.contentVersion;
  const setCell = (expectedWorkbookVersion, range, value) => callTool('spreadsheet.apply_operations',
    { workbookId, expectedWorkbookVersion, atomic: true, operations: [{ type: 'cell.set', range, value }] });
  const first = await setCell(version, 'B2', 4000);
  assert.equal(first.workbookVersion, version + 1, JSON.stringify(first));
  await cellShows(page, 'B2', '4000');
  await cellShows(page, 'B4', '4180');

  // The socket dies under the page: it reconnects on its own and follows
  // edits again.
  assert.equal(sockets.length, 1);
  const phases = page.evaluate(() => new Promise((resolve) => {
    const seen = [];
    const status = document.querySelector('.status');
    new MutationObserver((records) => {
      for (const record of records) {
        for (const node of record.addedNodes) {
          if (seen.at(-1) !== node.textContent) seen.push(node.textContent);
        }
      }
      if (seen.at(-1) === '只读连接正常') resolve(seen);
    }).observe(status, { childList: true });
  }));
  await sockets[0].close({ code: 4000, reason: 'cut by the test' });
  const seen = await phases;
  assert.ok(seen.includes('正在重新连接（1/8）'), seen.join(' → '));
  assert.equal(sockets.length, 2);
  const second = await setCell(version + 1, 'A3', '水电燃气');
  assert.equal(second.workbookVersion, version + 2, JSON.stringify(second));
  await cellShows(page, 'A3', '水电燃气');

  // The other sheet on demand.
  await page.click('.sheet-tab:text("备注")');
  await cellShows(page, 'A1', '第二页');
  await page.click('.sheet-tab:text("预算")');
  await cellShows(page, 'A1', '项目');
  await cellShows(page, 'B4', '4180');

  fs.mkdirSync(outputDir, { recursive: true });
  const shot = path.join(outputDir, 'browser-viewer.png');
  await page.screenshot({ path: shot });
  console.log(`screenshot: ${shot}`);

  // The security policy holds: nothing was refused on the viewer page, and
  // the server-made pages run their one inline script by its hash.
  assert.deepEqual(problems, []);
  const policy = response.headers()['content-security-policy'];
  const refusal = await page.goto(`${ORIGIN}/sheets/elsewhere`);
  assert.equal(refusal.status(), 403);
  assert.equal(refusal.headers()['content-security-policy'], policy);
  const inline = await page.$eval('script', (node) => node.textContent);
  const hash = createHash('sha256').update(inline).digest('base64');
  assert.ok(policy.includes(`'sha256-${hash}'`), policy);
  assert.equal(await page.evaluate(() => window.__OMBRIX_BROWSER_SHELL__), true);

  // The link was spent by the first visit.
  const again = await page.goto(browserUrl);
  assert.equal(again.status(), 403);
  assert.equal(await page.$('.viewer'), null);
});
