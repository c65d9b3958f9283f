// The viewer page's transport over a fake socket: request framing, the
// pending-request limit and deadline, strict checks of every incoming
// message, and how the socket ends.

import assert from 'node:assert/strict';
import { test } from 'node:test';

import { ViewerDisconnectedError, ViewerProtocolError, ViewerRemoteError, ViewerTimeoutError }
  from '../../page/assets/viewer-errors.js';
import { findRepeatedKey } from '../../page/assets/viewer-json-scan.js';
import { ViewerTransport, viewerSocketUrl } from '../../page/assets/viewer-transport.js';
import { FakeTimers, remoteError, settle, socketClass } from './fake_socket.mjs';

async function openTransport() {
  const log = [];
  const timers = new FakeTimers();
  const transport = new ViewerTransport('ws://127.0.0.1:17688/sheets/session/s/ws',
    { WebSocket: socketClass(log), timers });
  const connected = transport.connect();
  log[0].open();
  await connected;
  return { transport, log, timers, socket: log[0] };
}

// Requests whose outcome a test does not look at.
const ignore = (promise) => promise.catch(() => {});
const rejection = (promise) => promise.then(() => assert.fail('resolved'), (error) => error);
const answer = (socket, index, result) =>
  socket.receive({ type: 'response', requestId: `viewer-${index}`, result });

test('the socket address sits next to the page, over wss: for an HTTPS page', () => {
  assert.equal(viewerSocketUrl('http://127.0.0.1:17688/sheets/session/abc/'),
    'ws://127.0.0.1:17688/sheets/session/abc/ws');
  assert.equal(viewerSocketUrl('https://x.trycloudflare.com/sheets/session/abc/?q=1'),
    'wss://x.trycloudflare.com/sheets/session/abc/ws');
});

test('requests are numbered from 1 across reconnections and written member by member', async () => {
  const { transport, log, socket } = await openTransport();
  ignore(transport.attach());
  ignore(transport.readRange('s1', 'A1:K25'));
  assert.deepEqual(socket.sent, [
    '{"type":"request","requestId":"viewer-1","method":"attach","params":{}}',
    '{"type":"request","requestId":"viewer-2","method":"read_range","params":{"sheetId":"s1","range":"A1:K25"}}',
  ]);
  socket.drop();
  const again = transport.connect();
  log[1].open();
  await again;
  ignore(transport.attach(42));
  ignore(transport.ready());
  ignore(transport.detach());
  ignore(transport.workbookMetadata());
  ignore(transport.sheetsMetadata());
  assert.deepEqual(log[1].requests().map((r) => [r.requestId, r.method, r.params]), [
    ['viewer-3', 'attach', { lastKnownContentVersion: 42 }], ['viewer-4', 'ready', {}], ['viewer-5', 'detach', {}],
    ['viewer-6', 'metadata.workbook', {}], ['viewer-7', 'metadata.sheets', {}],
  ]);
});

test('a ninth waiting request is refused without being sent; an answered one frees a place', async () => {
  const { transport, socket } = await openTransport();
  for (let i = 0; i < 8; i++) transport.ready();
  const ninth = await rejection(transport.ready());
  assert.ok(ninth instanceof ViewerProtocolError);
  assert.equal(ninth.message, '进行中的只读请求已达八个');
  assert.equal(socket.sent.length, 8);
  answer(socket, 3, { ready: true, loaded: true });
  transport.ready();
  assert.equal(JSON.parse(socket.sent[8]).requestId, 'viewer-9');
});

test('answers resolve their own requests in any order, checked and reduced', async () => {
  const { transport, socket } = await openTransport();
  const ready = transport.ready();
  const read = transport.readRange('s1', 'A1:B1');
  socket.receive({
    type: 'response', requestId: 'viewer-2', result: {
      sheetId: 's1', range: 'A1:B1', values: [[1, null]], displayTexts: [['1', '']], contentVersion: 4,
      styles: [[{ bold: true, horizontalAlign: 'justify', backgroundColor: '' }, { italic: 'yes' }]],
    },
  });
  answer(socket, 1, { ready: true, loaded: true, contentVersion: null });
  assert.deepEqual(await read, {
    sheetId: 's1', range: 'A1:B1', values: [[1, null]], displayTexts: [['1', '']], contentVersion: 4,
    styles: [[{ bold: true }, null]],
  });
  assert.deepEqual(await ready, { ready: true, loaded: true, contentVersion: undefined });
});

test('a request unanswered for 5 s times out; its late answer then breaks the connection', async () => {
  const { transport, socket, timers } = await openTransport();
  let disconnected = 0;
  transport.onDisconnect(() => disconnected++);
  const slow = transport.ready();
  timers.advance(4999);
  const other = transport.ready();
  timers.advance(1);
  const timedOut = await rejection(slow);
  assert.ok(timedOut instanceof ViewerTimeoutError);
  assert.equal(timedOut.message, '只读请求在 5 秒内未完成');
  answer(socket, 1, { ready: true, loaded: true });
  const failed = await rejection(other);
  assert.ok(failed instanceof ViewerProtocolError);
  assert.equal(failed.message, 'response frame requestId 未知或重复');
  assert.deepEqual(socket.closedWith, { code: 1008, reason: 'invalid frame' });
  await settle();
  assert.equal(disconnected, 1);
  assert.equal(timers.waiting.size, 0);
});

const goodSheet = { id: 's1', name: 'Sheet1', rowCount: 1000, columnCount: 26 };
const dimensions = (change) => ({
  columnWidths: [], rowHeights: [], defaultColumnWidth: null, baseColumnWidth: 8, defaultRowHeight: 15, ...change,
});

// Each message fails every waiting request with the text and closes 1008.
const brokenMessages = [
  ['binary message', new ArrayBuffer(4), '仅接受 UTF-8 JSON 文本帧'],
  ['over 1 MiB of ASCII', `"${'a'.repeat(1048575)}"`, '消息超过 1 MiB 上限'],
  ['over 1 MiB of UTF-8 in fewer units', `"${'表'.repeat(349526)}"`, '消息超过 1 MiB 上限'],
  ['repeated key deep in a result', '{"type":"response","requestId":"viewer-1","result":{"a":{"b":1,"b":2}}}',
    'JSON 帧含重复字段'],
  ['repeated key spelled with an escape', '{"type":"change","t\\u0079pe":"change"}', 'JSON 帧含重复字段'],
  ['not JSON', '{"type":"response",', 'JSON 对象键无效'],
  ['text after the value', '{"type":"response"} x', 'JSON 帧格式无效'],
  ['an array', '[]', 'frame 必须是对象'],
  ['unknown frame type', '{"type":"push"}', '未知 WebSocket 帧类型'],
  ['response with an extra member', { type: 'response', requestId: 'viewer-1', result: {}, id: 1 },
    'response frame 字段无效'],
  ['response to an unknown request', { type: 'response', requestId: 'viewer-9', result: {} },
    'response frame requestId 未知或重复'],
  ['response whose result misses a member', { type: 'response', requestId: 'viewer-1', result: { ready: true } },
    'ready result 缺少字段 loaded'],
  ['ready that is not true', { type: 'response', requestId: 'viewer-1', result: { ready: false, loaded: true } },
    'ready result.ready 必须为 true'],
  ['error frame with an unknown code', { type: 'error', requestId: 'viewer-1',
    error: { errorCode: 'TEAPOT', message: 'm', dataAffected: false, nextStep: 'n' } }, 'error.errorCode 不在冻结值域'],
  ['error frame without its error', { type: 'error', requestId: 'viewer-1' }, 'error frame 字段无效'],
  ['change frame of another app', { type: 'change', app: 'docs', resourceId: 'w', sheetId: 's', operationId: 'o',
    kind: 'k', contentVersion: 1, dirtyRanges: [] }, 'change frame 类型或 app 无效'],
  ['change frame with a numeric dirty range', { type: 'change', app: 'sheets', resourceId: 'w', sheetId: 's',
    operationId: 'o', kind: 'k', contentVersion: 1, dirtyRanges: [1] }, 'change frame.dirtyRanges 只能包含字符串'],
  ['change frame with an unsafe version', { type: 'change', app: 'sheets', resourceId: 'w', sheetId: 's',
    operationId: 'o', kind: 'k', contentVersion: 2 ** 53, dirtyRanges: [] }, 'change frame.contentVersion 必须是非负安全整数'],
];

test('a message that breaks the protocol fails every waiting request and closes with 1008', async (t) => {
  for (const [name, message, text] of brokenMessages) {
    await t.test(name, async () => {
      const { transport, socket } = await openTransport();
      const first = transport.ready();
      const second = transport.sheetsMetadata();
      socket.receive(message);
      for (const failed of [await rejection(first), await rejection(second)]) {
        assert.ok(failed instanceof ViewerProtocolError, failed.stack);
        assert.equal(failed.message, text);
      }
      assert.deepEqual(socket.closedWith, { code: 1008, reason: 'invalid frame' });
    });
  }
});

// Answers each checker refuses, by method.
const refusedAnswers = [
  ['attach', { attached: false, loaded: true }, 'attach result.attached 必须为 true'],
  ['attach', { attached: true, loaded: true, sheets: [] }, 'attach result.sheets 必须是非空数组'],
  ['attach', { attached: true, loaded: 'yes' }, 'attach result.loaded 必须是布尔值'],
  ['detach', { detached: true, extra: 1 }, 'detach result 含未知字段 extra'],
  ['metadata.workbook', { workbookId: 'w', displayName: 'D', workbookVersion: -1, contentVersion: 1 },
    'workbook metadata.workbookVersion 必须是非负安全整数'],
  ['metadata.sheets', { sheets: [{ ...goodSheet, id: 7 }], contentVersion: 1 },
    'sheets metadata.sheets[0].id 必须是字符串'],
  ['metadata.sheets', { sheets: [{ ...goodSheet, dimensions: dimensions({
    columnWidths: [{ startColumn: 3, endColumn: 26, width: 9 }] }) }], contentVersion: 1 },
  'sheets metadata.sheets[0].dimensions.columnWidths[0] 列范围超限'],
  ['metadata.sheets', { sheets: [{ ...goodSheet, dimensions: dimensions({
    columnWidths: [{ startColumn: 4, endColumn: 3, width: 9 }] }) }], contentVersion: 1 },
  'sheets metadata.sheets[0].dimensions.columnWidths[0] 列范围超限'],
  ['metadata.sheets', { sheets: [{ ...goodSheet, dimensions: dimensions({
    rowHeights: [{ row: 1000, height: 15 }] }) }], contentVersion: 1 },
  'sheets metadata.sheets[0].dimensions.rowHeights[0] 行范围超限'],
  ['metadata.sheets', { sheets: [{ ...goodSheet, dimensions: dimensions({ defaultRowHeight: 10001 }) }],
    contentVersion: 1 }, 'sheets metadata.sheets[0].dimensions.defaultRowHeight 必须是有效尺寸'],
  ['metadata.sheets', { sheets: [{ ...goodSheet, dimensions: dimensions({
    rowHeights: new Array(1001).fill({ row: 0, height: 1 }) }) }], contentVersion: 1 },
  'sheets metadata.sheets[0].dimensions.rowHeights 尺寸范围超限'],
  ['metadata.sheets', { sheets: [{ ...goodSheet, dimensions: { ...dimensions({}), merges: [] } }], contentVersion: 1 },
    'sheets metadata.sheets[0].dimensions 含未知字段 merges'],
  ['read_range', { sheetId: 's', range: 'A1:B1', values: [[1, 2]], displayTexts: [['1']], styles: [[null, null]],
    contentVersion: 1 }, 'read_range result.values/displayTexts 矩阵尺寸不一致'],
  ['read_range', { sheetId: 's', range: 'A1', values: [[1]], displayTexts: [['1']], styles: [], contentVersion: 1 },
    'read_range result.values/styles 矩阵尺寸不一致'],
  ['read_range', { sheetId: 's', range: 'A1', values: [[1]], displayTexts: [[1]], styles: [[null]],
    contentVersion: 1 }, 'read_range result.displayTexts 只能包含字符串'],
  ['read_range', { sheetId: 's', range: 'A1', values: [1], displayTexts: [1], styles: [1], contentVersion: 1 },
    'read_range result.values 必须是二维数组'],
  ['read_range', { sheetId: 's', range: 'A1', values: [[1]], displayTexts: [['1']], styles: [[{ font: 'x' }]],
    contentVersion: 1 }, 'read_range result.styles[0][0] 含未知字段 font'],
];

const send = {
  attach: (t) => t.attach(), detach: (t) => t.detach(), 'metadata.workbook': (t) => t.workbookMetadata(),
  'metadata.sheets': (t) => t.sheetsMetadata(), read_range: (t) => t.readRange('s', 'A1'),
};

test('each method checks its answer strictly', async (t) => {
  for (const [method, result, text] of refusedAnswers) {
    await t.test(text, async () => {
      const { transport, socket } = await openTransport();
      const request = send[method](transport);
      answer(socket, 1, result);
      const failed = await rejection(request);
      assert.ok(failed instanceof ViewerProtocolError);
      assert.equal(failed.message, text);
    });
  }
});

test('a full sheet entry with dimensions passes', async () => {
  const { transport, socket } = await openTransport();
  const request = transport.sheetsMetadata();
  const sheet = { ...goodSheet, dimensions: dimensions({ columnWidths: [{ startColumn: 0, endColumn: 25, width: 12.5 }],
    rowHeights: [{ row: 999, height: 30 }] }) };
  answer(socket, 1, { sheets: [sheet], contentVersion: 9 });
  assert.deepEqual(await request, { sheets: [sheet], contentVersion: 9 });
});

test('an error frame rejects its request; one without a request id ends the connection', async () => {
  const { transport, socket } = await openTransport();
  let disconnected = 0;
  transport.onDisconnect(() => disconnected++);
  const refused = transport.readRange('s', 'A1');
  const other = transport.ready();
  socket.receive({ type: 'error', requestId: 'viewer-1', ...remoteError('INVALID_ARGUMENT', '工作表不存在') });
  const failed = await rejection(refused);
  assert.ok(failed instanceof ViewerRemoteError);
  assert.deepEqual(failed.error, { errorCode: 'INVALID_ARGUMENT', message: '工作表不存在', dataAffected: false,
    nextStep: 'n' });
  assert.equal(socket.closedWith, null);

  socket.receive({ type: 'error', ...remoteError('UNAUTHORIZED') });
  const ended = await rejection(other);
  assert.ok(ended instanceof ViewerRemoteError);
  assert.equal(ended.error.errorCode, 'UNAUTHORIZED');
  assert.deepEqual(socket.closedWith, { code: 1008, reason: 'invalid frame' });
  await settle();
  assert.equal(disconnected, 1);
});

test('change frames reach every listener until it is removed', async () => {
  const { transport, socket } = await openTransport();
  const seen = [];
  const remove = transport.onChange((frame) => seen.push(frame.operationId));
  const change = { type: 'change', app: 'sheets', resourceId: 'w', sheetId: 's', operationId: 'op-1', kind: 'edit',
    contentVersion: 3, dirtyRanges: ['A1'] };
  socket.receive(change);
  remove();
  socket.receive({ ...change, operationId: 'op-2' });
  assert.deepEqual(seen, ['op-1']);
});

test('a socket that fails to open rejects the connect without a disconnect', async (t) => {
  for (const [name, end, text] of [
    ['error before opening', (socket) => socket.refuse(), '无法建立浏览器查看连接'],
    ['close before opening', (socket) => socket.drop(), '浏览器查看连接在建立前关闭'],
  ]) {
    await t.test(name, async () => {
      const log = [];
      const transport = new ViewerTransport('ws://x/ws', { WebSocket: socketClass(log), timers: new FakeTimers() });
      let disconnected = 0;
      transport.onDisconnect(() => disconnected++);
      const connecting = transport.connect();
      end(log[0]);
      const failed = await rejection(connecting);
      assert.ok(failed instanceof ViewerDisconnectedError);
      assert.equal(failed.message, text);
      assert.equal(disconnected, 0);
      assert.ok((await rejection(transport.ready())) instanceof ViewerDisconnectedError);
    });
  }
});

test('the page closing the socket rejects waiting requests and is no disconnect; a later connect clears that',
  async () => {
    const { transport, log, socket } = await openTransport();
    let disconnected = 0;
    transport.onDisconnect(() => disconnected++);
    const waiting = transport.ready();
    transport.close();
    const failed = await rejection(waiting);
    assert.ok(failed instanceof ViewerDisconnectedError);
    assert.equal(failed.message, '浏览器查看连接已断开');
    assert.deepEqual(socket.closedWith, { code: 1000, reason: 'viewer closed' });
    await settle();
    assert.equal(disconnected, 0);

    const again = transport.connect();
    log[1].open();
    await again;
    log[1].drop();
    assert.equal(disconnected, 1);
  });

test('the key scanner refuses malformed text with its own reasons', () => {
  const cases = [
    ['{"a":1,"b":[{"a":1},{"a":2}]}', null],
    ['{"a":{"x":1},"b":{"x":1}}', null],
    ['{"a":[1,{"b":2,"b":3}]}', 'JSON 帧含重复字段'],
    ['{"a":1,"\\u0061":2}', 'JSON 帧含重复字段'],
    ['{"a" 1}', 'JSON 对象缺少冒号'],
    ['{"a":1 "b":2}', 'JSON 对象分隔符无效'],
    ['[1 2]', 'JSON 数组分隔符无效'],
    ['{1:2}', 'JSON 对象键无效'],
    ['{"a":"\\q"}', 'JSON 字符串无效'],
    ['{"a":"line\nbreak"}', 'JSON 字符串无效'],
    ['{"a":"open', 'JSON 字符串未闭合'],
    ['{"a":}', 'JSON 帧格式无效'],
    ['{"a":1}{', 'JSON 帧格式无效'],
    ['', 'JSON 帧格式无效'],
    [' \t{"a":"}\\"{"} \r\n', null],
  ];
  for (const [text, expected] of cases) assert.equal(findRepeatedKey(text), expected, text);
  // A deeply nested text neither overflows the stack nor passes unread.
  assert.equal(findRepeatedKey('['.repeat(200000) + ']'.repeat(200000)), null);
  assert.equal(findRepeatedKey('['.repeat(200000)), 'JSON 帧格式无效');
});
