// The viewer page's controller over the real transport and a scripted
// server: start, change frames, reconnecting with jitter, the terminal page
// and stopping.

import assert from 'node:assert/strict';
import { test } from 'node:test';

import { READ_ONLY_NOTICE, ViewerController } from '../../page/assets/viewer-controller.js';
import { ViewerTransport } from '../../page/assets/viewer-transport.js';
import { FakeTimers, ScriptedServer, rangeAnswer, remoteError, settle, sheetEntry } from './fake_socket.mjs';

const R = READ_ONLY_NOTICE;

// A workbook "wb" with sheets s1 and s2 at content version `state.version`.
function workbookHandlers(state = {}) {
  state.version ??= 5;
  state.sheets ??= [sheetEntry('s1', 'Sheet1'), sheetEntry('s2', 'Sheet2')];
  return {
    attach: () => ({ attached: true, loaded: true, activeSheetId: state.active ?? 's1', sheets: state.sheets,
      contentVersion: state.version }),
    'metadata.workbook': () => ({ workbookId: 'wb', displayName: 'Budget.xlsx', workbookVersion: 2,
      contentVersion: 2 }),
    'metadata.sheets': () => ({ sheets: state.sheets, contentVersion: state.version }),
    read_range: (params) => rangeAnswer(params.sheetId, params.range, state.version, state.suffix ?? ''),
    ready: () => ({ ready: true, loaded: true, contentVersion: state.version }),
    detach: () => ({ detached: true }),
  };
}

// The controller over a scripted server; sleeping resolves at once and is
// recorded.
function viewer(handlers, { random = () => 0.5 } = {}) {
  const server = new ScriptedServer(handlers);
  const transport = new ViewerTransport('ws://127.0.0.1:17688/sheets/session/s/ws',
    { WebSocket: server.Socket, timers: new FakeTimers() });
  const sleeps = [];
  const controller = new ViewerController(transport, {
    sleep: (ms) => {
      sleeps.push(ms);
      return Promise.resolve();
    },
    random,
  });
  return { server, controller, sleeps };
}

async function until(condition, what) {
  for (let i = 0; i < 500; i++) {
    if (condition()) return;
    await settle();
  }
  assert.fail(`never: ${what}`);
}

async function started(state, options) {
  const parts = viewer(workbookHandlers(state), options);
  await parts.controller.start();
  assert.equal(parts.controller.getSnapshot().phase, 'connected');
  return parts;
}

const change = (extra) => ({ type: 'change', app: 'sheets', resourceId: 'wb', sheetId: 's1', operationId: 'op-1',
  kind: 'edit', contentVersion: 6, dirtyRanges: ['B2'], ...extra });

test('start attaches, reads the workbook and the first visible range, then reports ready', async () => {
  const { server, controller } = await started();
  assert.deepEqual(server.requests(), [
    ['attach', {}], ['metadata.workbook', {}], ['metadata.sheets', {}],
    ['read_range', { sheetId: 's1', range: 'A1:K25' }], ['ready', {}],
  ]);
  const snapshot = controller.getSnapshot();
  assert.equal(snapshot.workbookName, 'Budget.xlsx');
  assert.equal(snapshot.workbookId, 'wb');
  assert.deepEqual(snapshot.sheets.map((sheet) => sheet.id), ['s1', 's2']);
  assert.equal(snapshot.selectedSheetId, 's1');
  assert.deepEqual(controller.cellAt(24, 10), { value: 'K25', display: 'K25', formula: null, style: null });
  assert.equal(controller.cellAt(25, 0), null);
  assert.equal(snapshot.reconnectAttempt, 0);
});

test('the attach answer picks the shown sheet only when it names one of the sheets', async () => {
  for (const [active, shown] of [['s2', 's2'], ['gone', 's1']]) {
    const { controller } = await started({ active });
    assert.equal(controller.getSnapshot().selectedSheetId, shown);
  }
});

test('a sheet beyond 1000 rows or 26 columns makes the phase limited', async () => {
  for (const big of [{ rowCount: 1001 }, { columnCount: 27 }]) {
    const { controller } = viewer(workbookHandlers({ sheets: [sheetEntry('s1', 'Sheet1', big)] }));
    await controller.start();
    assert.equal(controller.getSnapshot().phase, 'limited');
  }
});

test('a failing start ends in the terminal page for its cause', async (t) => {
  const cases = [
    ['deleted workbook', { attach: () => remoteError('WORKBOOK_NOT_FOUND') },
      { kind: 'deleted', title: '工作簿已删除', detail: R, nextStep: '请返回 AI 客户端确认工作簿后重新获取链接。' }],
    ['expired session', { 'metadata.workbook': () => remoteError('UNAUTHORIZED') },
      { kind: 'session', title: '浏览器会话已失效', detail: R, nextStep: '请调用 MCP 打开工具重新获取链接。' }],
    ['engine not ready', { 'metadata.sheets': () => remoteError('WORKBOOK_SESSION_NOT_READY') },
      { kind: 'runtime', title: '服务暂时不可用', detail: R, nextStep: '请等待运行时恢复后重新获取链接。' }],
    ['other refusal', { read_range: () => remoteError('INVALID_ARGUMENT', '工作表不存在', '请重新打开工作簿后重试') },
      { kind: 'invalid', title: '无法读取工作簿', detail: `工作表不存在 ${R}`, nextStep: '请重新打开工作簿后重试' }],
    ['session not loaded', { ready: () => ({ ready: true, loaded: false }) },
      { kind: 'invalid', title: '工作簿响应无效', detail: `工作簿会话未就绪 ${R}`,
        nextStep: '请重新加载页面；若仍失败，请重新获取链接。' }],
    ['answer for another range', { read_range: (p) => rangeAnswer(p.sheetId, 'A1:K24', 5) },
      { kind: 'invalid', title: '工作簿响应无效', detail: `只读响应与请求范围不匹配 ${R}`,
        nextStep: '请重新加载页面；若仍失败，请重新获取链接。' }],
    ['answer short of its range', { read_range: (p) => ({ ...rangeAnswer(p.sheetId, 'A1:K24', 5), range: p.range }) },
      { kind: 'invalid', title: '工作簿响应无效', detail: `read_range result 未完整覆盖声明范围 ${R}`,
        nextStep: '请重新加载页面；若仍失败，请重新获取链接。' }],
  ];
  for (const [name, override, terminal] of cases) {
    await t.test(name, async () => {
      const { controller } = viewer({ ...workbookHandlers(), ...override });
      await controller.start();
      assert.equal(controller.getSnapshot().phase, 'terminal');
      assert.deepEqual(controller.getSnapshot().terminal, terminal);
    });
  }
  await t.test('no connection at all', async () => {
    const { server, controller, sleeps } = viewer(workbookHandlers());
    server.refuseOpen = true;
    await controller.start();
    await settle();
    assert.deepEqual(controller.getSnapshot().terminal,
      { kind: 'session', title: '会话或服务已失效', detail: R, nextStep: '请调用 MCP 打开工具重新获取链接。' });
    assert.deepEqual(sleeps, []);
  });
});

test('a new change frame reads the visible range again, once per operation', async () => {
  const state = {};
  const { server, controller } = await started(state);
  const socket = server.socket;
  const before = server.requests().length;
  const newRequests = () => server.requests().slice(before);

  // B2 was written and B4 = SUM(B2:B3) recalculated with it: the change
  // names only B2, the whole view is read.
  state.version = 6;
  state.suffix = '*';
  socket.receive(change({ dirtyRanges: ['B2'] }));
  await until(() => newRequests().length === 2, 'the change is read');
  assert.deepEqual(newRequests(), [['metadata.sheets', {}], ['read_range', { sheetId: 's1', range: 'A1:K25' }]]);
  await until(() => controller.cellAt(3, 1)?.display === 'B4*', 'the view is redrawn');

  // Seen before, older than known, of another workbook: nothing is asked.
  socket.receive(change({ operationId: 'op-1', contentVersion: 7 }));
  socket.receive(change({ operationId: 'op-2', contentVersion: 5 }));
  socket.receive(change({ operationId: 'op-3', resourceId: 'other' }));
  // Written outside the view: formulas in view may still have moved.
  socket.receive(change({ operationId: 'op-4', dirtyRanges: ['A900:Z950'] }));
  await until(() => newRequests().length === 4, 'the later change is read');
  await settle();
  assert.deepEqual(newRequests().slice(2), [['metadata.sheets', {}], ['read_range', { sheetId: 's1', range: 'A1:K25' }]]);
});

test('a change of a hidden sheet marks it stale; showing it reads its visible range', async () => {
  const { server, controller } = await started();
  const before = server.requests().length;
  server.socket.receive(change({ sheetId: 's2' }));
  await until(() => server.requests().length === before + 2, 'the change is handled');
  assert.equal(controller.isStale('s2'), true);
  // Only the shown sheet is read, for formulas that read from s2.
  assert.deepEqual(server.requests().slice(before),
    [['metadata.sheets', {}], ['read_range', { sheetId: 's1', range: 'A1:K25' }]]);
  controller.selectSheet('s2');
  assert.equal(controller.isStale('s2'), false);
  await until(() => server.requests().length === before + 3, 's2 is read');
  assert.deepEqual(server.requests().slice(before + 2), [['read_range', { sheetId: 's2', range: 'A1:K25' }]]);
  controller.selectSheet('s2');
  controller.selectSheet('missing');
  await settle();
  assert.equal(server.requests().length, before + 3);
});

test('only the 256 latest operation ids are remembered', async () => {
  const { server, controller } = await started();
  const count = () => server.requests().filter(([method]) => method === 'metadata.sheets').length;
  const reads = () => server.requests().filter(([method]) => method === 'read_range').length;
  const handled = async (operationId, expected) => {
    server.socket.receive(change({ operationId }));
    await until(() => count() === expected && reads() === expected, `${operationId} handled`);
  };
  // One at a time: the page has at most eight requests in flight.
  for (let i = 0; i < 257; i++) await handled(`op-${i}`, i + 2);
  server.socket.receive(change({ operationId: 'op-256' }));
  await handled('op-0', 259);
  await settle();
  assert.equal(count(), 259);
  assert.equal(controller.getSnapshot().phase, 'connected');
});

test('the visible range is clamped to the grid and read only when it moves', async () => {
  const { server, controller } = await started();
  const before = server.requests().length;
  controller.setVisibleRange({ startRow: 995, startCol: 20, endRow: 1200, endCol: 40 });
  controller.setVisibleRange({ startRow: 999, startCol: 25, endRow: 995, endCol: 20 });
  await until(() => server.requests().length === before + 1, 'the new range is read');
  await settle();
  assert.deepEqual(server.requests().slice(before), [['read_range', { sheetId: 's1', range: 'U996:Z1000' }]]);
  assert.deepEqual(controller.getSnapshot().visibleRange, { startRow: 995, startCol: 20, endRow: 999, endCol: 25 });
});

test('selecting cells clamps them and extends from the first corner', async () => {
  const { controller } = viewer(workbookHandlers());
  controller.selectCell(3, 2);
  controller.selectCell(1200, 30, true);
  const snapshot = controller.getSnapshot();
  assert.deepEqual(snapshot.active, { startRow: 999, startCol: 25, endRow: 999, endCol: 25 });
  assert.deepEqual(snapshot.selection, { startRow: 3, startCol: 2, endRow: 999, endCol: 25 });
});

test('a lost socket is reconnected with the known version and the same numbering', async () => {
  const state = {};
  const { server, controller, sleeps } = await started(state, { random: () => 0.999 });
  const phases = [];
  controller.subscribe((snapshot) => phases.push(`${snapshot.phase}:${snapshot.reconnectAttempt}`));
  const before = server.requests().length;
  server.socket.drop();
  await until(() => controller.getSnapshot().phase === 'connected', 'reconnected');
  assert.deepEqual(sleeps, [300]);
  assert.ok(phases.includes('reconnecting:1'));
  // Unchanged version: no sheet list, no read.
  assert.deepEqual(server.requests().slice(before), [['attach', { lastKnownContentVersion: 5 }], ['ready', {}]]);
  assert.equal(JSON.parse(server.socket.sent[0]).requestId, 'viewer-6');

  // The workbook moved on while the socket was down.
  state.version = 9;
  state.suffix = '!';
  const second = server.requests().length;
  server.socket.drop();
  await until(() => controller.getSnapshot().phase === 'connected' && controller.cellAt(0, 0).display === 'A1!',
    'reconnected and read again');
  assert.deepEqual(server.requests().slice(second), [
    ['attach', { lastKnownContentVersion: 5 }], ['ready', {}], ['metadata.sheets', {}],
    ['read_range', { sheetId: 's1', range: 'A1:K25' }],
  ]);
  assert.equal(controller.isStale('s2'), true);
  assert.equal(controller.isStale('s1'), false);
});

test('eight failed attempts, with jittered delays, end in the terminal page', async () => {
  const { server, controller, sleeps } = await started({}, { random: () => 0 });
  server.refuseOpen = true;
  server.socket.drop();
  await until(() => controller.getSnapshot().phase === 'terminal', 'gave up');
  assert.deepEqual(sleeps, [200, 400, 800, 1600, 3200, 6400, 6400, 6400]);
  assert.deepEqual(controller.getSnapshot().terminal,
    { kind: 'runtime', title: '服务已重启或持续不可用', detail: R, nextStep: '请调用 MCP 打开工具重新获取链接。' });
});

test('an expired session during reconnecting ends the attempts at once', async () => {
  const handlers = workbookHandlers();
  const { server, controller, sleeps } = viewer(handlers);
  await controller.start();
  handlers.attach = () => remoteError('UNAUTHORIZED');
  server.socket.drop();
  await until(() => controller.getSnapshot().phase === 'terminal', 'gave up');
  assert.equal(sleeps.length, 1);
  assert.equal(controller.getSnapshot().terminal.title, '浏览器会话已失效');
});

test('stopping detaches, closes the socket as the page and never reconnects', async () => {
  const { server, controller, sleeps } = await started();
  const socket = server.socket;
  controller.stop();
  assert.deepEqual(socket.requests().at(-1).method, 'detach');
  assert.deepEqual(socket.closedWith, { code: 1000, reason: 'viewer closed' });
  await settle();
  socket.receive(change({}));
  await settle();
  assert.deepEqual(sleeps, []);
  assert.equal(server.log.length, 1);
  assert.equal(controller.getSnapshot().phase, 'connected');
});
