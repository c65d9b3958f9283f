// The viewer page's drawing in headless Chromium, with the page's files
// served from the source tree and its socket answered by a script: sizes
// from the sheet's dimensions, styles, the virtual grid following the
// scroll position, the limited notice, the terminal page and a refused
// configuration.
//
//   node page_render_test.mjs
//
// Exits 77 (skipped) when playwright-core is not installed.

import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { test, after } from 'node:test';
import assert from 'node:assert/strict';

import { launchChromium } from '../../../test_support/chromium.mjs';

try {
  await import('playwright-core');
} catch {
  console.log('skipped: playwright-core is not installed (run scripts/setup)');
  process.exit(77);
}

const PAGE_DIR = path.join(path.dirname(fileURLToPath(import.meta.url)), '../../page');
const SESSION = 'http://viewer.test/sheets/session/0b7e1c52-5c1e-4a8f-9d55-3c7f2a1e9b10/';
const TYPES = { js: 'text/javascript; charset=utf-8', css: 'text/css; charset=utf-8', html: 'text/html; charset=utf-8' };

let browser;
after(async () => browser?.close());

function grid(range, fill) {
  const [first, second = first] = range.split(':');
  const at = (name) => ({ col: name.charCodeAt(0) - 65, row: Number(name.slice(1)) - 1 });
  const a = at(first);
  const b = at(second);
  const rows = [];
  for (let row = a.row; row <= b.row; row++) {
    const cells = [];
    for (let col = a.col; col <= b.col; col++) cells.push(fill(row, col));
    rows.push(cells);
  }
  return rows;
}

// The answers of a workbook whose cells hold their own names, B2 bold on a
// fill, C3 right-aligned; `sheet` overrides the sheet entry.
function handlers(sheet = {}, reads = []) {
  const entry = { id: 's1', name: '表一', rowCount: 1000, columnCount: 26, ...sheet };
  return {
    attach: () => ({ attached: true, loaded: true, activeSheetId: 's1', sheets: [entry], contentVersion: 3 }),
    'metadata.workbook': () => ({ workbookId: 'wb', displayName: '季度报表', workbookVersion: 3, contentVersion: 3 }),
    'metadata.sheets': () => ({ sheets: [entry], contentVersion: 3 }),
    ready: () => ({ ready: true, loaded: true, contentVersion: 3 }),
    detach: () => ({ detached: true }),
    read_range: ({ sheetId, range }) => {
      reads.push(range);
      const name = (row, col) => `${String.fromCharCode(65 + col)}${row + 1}`;
      return {
        sheetId, range, contentVersion: 3,
        values: grid(range, (row, col) => (name(row, col) === 'C3' ? 42 : name(row, col))),
        displayTexts: grid(range, (row, col) => (name(row, col) === 'C3' ? '42.00' : name(row, col))),
        styles: grid(range, (row, col) => {
          if (name(row, col) === 'B2') return { bold: true, backgroundColor: '#8FAADC', italic: 'no' };
          if (name(row, col) === 'C3') return { horizontalAlign: 'justify' };
          return null;
        }),
      };
    },
  };
}

async function openPage(answers, { html } = {}) {
  browser ??= await launchChromium();
  const page = await browser.newPage({ viewport: { width: 900, height: 500 } });
  const errors = [];
  page.on('pageerror', (error) => errors.push(error.message));
  await page.route(`${SESSION}**`, (route) => {
    const name = new URL(route.request().url()).pathname.slice(new URL(SESSION).pathname.length)
      || 'browser-sheets-viewer.html';
    const file = path.join(PAGE_DIR, name);
    const body = name === 'browser-sheets-viewer.html' && html ? html : fs.readFileSync(file);
    return route.fulfill({ status: 200, contentType: TYPES[path.extname(name).slice(1)], body });
  });
  await page.routeWebSocket(`${SESSION.replace(/^http/, "ws")}ws`, (socket) => {
    socket.onMessage((text) => {
      const request = JSON.parse(text);
      const result = answers[request.method]?.(request.params);
      if (result?.error) socket.send(JSON.stringify({ type: 'error', requestId: request.requestId, error: result.error }));
      else if (result) socket.send(JSON.stringify({ type: 'response', requestId: request.requestId, result }));
    });
  });
  await page.goto(SESSION);
  return { page, errors };
}

const box = (page, cell) => page.$eval(`[data-cell="${cell}"]`, (node) => {
  const style = getComputedStyle(node);
  return { text: node.textContent, left: node.style.left, top: node.style.top, width: node.style.width,
    height: node.style.height, fontWeight: style.fontWeight, fontStyle: style.fontStyle,
    background: style.backgroundColor, textAlign: style.textAlign };
});

test('cells are placed by the sheet dimensions and drawn with their styles', async () => {
  const dimensions = { columnWidths: [{ startColumn: 1, endColumn: 1, width: 20 }], rowHeights: [{ row: 1, height: 30 }],
    defaultColumnWidth: null, baseColumnWidth: 8, defaultRowHeight: 15 };
  const { page, errors } = await openPage(handlers({ dimensions }));
  await page.waitForSelector('[data-cell="C3"]');
  assert.equal(await page.textContent('.status'), '只读连接正常');
  assert.equal(await page.textContent('.workbook-name'), '季度报表');
  assert.equal(await page.textContent('.eyebrow'), 'Browser Sheets Viewer');
  // Column A 8.625 characters = 74 px, B 20 characters = 165 px; rows of
  // 15 pt = 20 px, row 2 of 30 pt = 40 px; headers 28 px.
  assert.deepEqual(await box(page, 'B2'), { text: 'B2', left: '102px', top: '48px', width: '165px', height: '40px',
    fontWeight: '700', fontStyle: 'normal', background: 'rgb(143, 170, 220)', textAlign: 'start' });
  const c3 = await box(page, 'C3');
  assert.deepEqual([c3.text, c3.left, c3.top, c3.width, c3.textAlign], ['42.00', '267px', '88px', '74px', 'right']);
  assert.equal(await page.isVisible('.notice'), false);
  assert.deepEqual(errors, []);
  await page.close();
});

test('the grid draws only what is in view and reads it as the view moves', async () => {
  const reads = [];
  const { page } = await openPage(handlers({}, reads));
  await page.waitForSelector('[data-cell="A1"]');
  // Without dimensions: 84 × 28 px cells, so a 900 px wide page shows 11
  // columns; with a margin of three that is A to N, and some 20 rows.
  const drawn = await page.$$eval('.cell', (nodes) => nodes.map((node) => node.dataset.cell));
  assert.ok(drawn.includes('N1') && !drawn.includes('O1'), drawn.join(' '));
  assert.ok(drawn.length < 14 * 25 && !drawn.includes('A30'), String(drawn.length));
  // The first read already covers what the grid shows.
  assert.match(reads[0], /^A1:N(1\d|2\d)$/);
  await page.waitForFunction(() => document.querySelector('[data-cell="N1"]').textContent === 'N1');
  await page.$eval('.grid-scroll', (node) => { node.scrollTop = 28 * 500; });
  await page.waitForSelector('[data-cell="A505"]');
  await page.waitForFunction(() => document.querySelector('[data-cell="A505"]').textContent === 'A505');
  assert.equal(await page.$('[data-cell="A1"]'), null);
  assert.match(reads.at(-1), /^A49\d:N5\d\d$/);
  await page.close();
});

test('a sheet beyond the window shows the limited notice', async () => {
  const { page } = await openPage(handlers({ rowCount: 5000 }));
  await page.waitForFunction(() => document.querySelector('.status').textContent === '只读连接正常 · 显示范围受限');
  assert.equal(await page.textContent('.notice'), '当前仅显示前 1000 行 × 26 列；范围外数据可通过 MCP 分段读取');
  assert.equal(await page.isVisible('.notice'), true);
  await page.close();
});

test('a deleted workbook shows the terminal page instead of the grid', async () => {
  const answers = handlers();
  answers.attach = () => ({ error: { errorCode: 'WORKBOOK_NOT_FOUND', message: '工作簿不存在', dataAffected: false,
    nextStep: '请重新打开' } });
  const { page } = await openPage(answers);
  await page.waitForSelector('.terminal h2');
  assert.deepEqual(await page.$$eval('.terminal > *', (nodes) => nodes.map((node) => node.textContent)),
    ['工作簿已删除', '此查看器为只读，未修改工作簿数据。', '请返回 AI 客户端确认工作簿后重新获取链接。']);
  assert.equal(await page.isVisible('.grid-scroll'), false);
  assert.equal(await page.isVisible('.status'), false);
  await page.close();
});

test('a page whose configuration differs does not start', async () => {
  const html = fs.readFileSync(path.join(PAGE_DIR, 'browser-sheets-viewer.html'), 'utf8')
    .replace('"readOnly":true', '"readOnly":false');
  let opened = 0;
  const answers = new Proxy({}, { get: () => { opened++; return undefined; } });
  const { page } = await openPage(answers, { html });
  await page.waitForSelector('.terminal h2');
  assert.deepEqual(await page.$$eval('.terminal > *', (nodes) => nodes.map((node) => node.textContent)),
    ['无法启动只读查看器', '页面配置无效。此查看器未修改工作簿数据。', '请调用 MCP 打开工具重新获取链接。']);
  assert.equal(opened, 0);
  await page.close();
});
