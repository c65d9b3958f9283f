// The workbook state the viewer page renders: it starts the session, follows
// change frames, reconnects after a lost socket and ends in a terminal page
// when the workbook can no longer be shown.

import { ViewerDisconnectedError, ViewerProtocolError, ViewerRemoteError } from './viewer-errors.js';
import { GRID_COLUMNS, GRID_ROWS, cellName, clampRange, parseA1, rangeToA1, sameRange } from './viewer-range.js';

export const RECONNECT_DELAYS_MS = [250, 500, 1000, 2000, 4000, 8000, 8000, 8000];
export const REMEMBERED_OPERATIONS = 256;
export const INITIAL_VISIBLE_RANGE = Object.freeze({ startRow: 0, startCol: 0, endRow: 24, endCol: 10 });
export const READ_ONLY_NOTICE = '此查看器为只读，未修改工作簿数据。';

const FIRST_CELL = Object.freeze({ startRow: 0, startCol: 0, endRow: 0, endCol: 0 });
const FETCH_LINK_AGAIN = '请调用 MCP 打开工具重新获取链接。';
const ENDING_CODES = new Set(['UNAUTHORIZED', 'WORKBOOK_NOT_FOUND']);

// The terminal page for a failure.
export function terminalFor(error, connectedOnce) {
  if (error instanceof ViewerRemoteError) {
    const { errorCode, message, nextStep } = error.error;
    if (errorCode === 'WORKBOOK_NOT_FOUND') {
      return { kind: 'deleted', title: '工作簿已删除', detail: READ_ONLY_NOTICE,
        nextStep: '请返回 AI 客户端确认工作簿后重新获取链接。' };
    }
    if (errorCode === 'UNAUTHORIZED') {
      return { kind: 'session', title: '浏览器会话已失效', detail: READ_ONLY_NOTICE, nextStep: FETCH_LINK_AGAIN };
    }
    if (errorCode === 'RUNTIME_NOT_READY' || errorCode === 'WORKBOOK_SESSION_NOT_READY') {
      return { kind: 'runtime', title: '服务暂时不可用', detail: READ_ONLY_NOTICE,
        nextStep: '请等待运行时恢复后重新获取链接。' };
    }
    return { kind: 'invalid', title: '无法读取工作簿', detail: `${message} ${READ_ONLY_NOTICE}`, nextStep };
  }
  if (error instanceof ViewerProtocolError) {
    return { kind: 'invalid', title: '工作簿响应无效', detail: `${error.message} ${READ_ONLY_NOTICE}`,
      nextStep: '请重新加载页面；若仍失败，请重新获取链接。' };
  }
  if (connectedOnce) {
    return { kind: 'runtime', title: '服务已重启或持续不可用', detail: READ_ONLY_NOTICE, nextStep: FETCH_LINK_AGAIN };
  }
  return { kind: 'session', title: '会话或服务已失效', detail: READ_ONLY_NOTICE, nextStep: FETCH_LINK_AGAIN };
}

const exceedsGrid = (sheets) => sheets.some((sheet) => sheet.rowCount > GRID_ROWS || sheet.columnCount > GRID_COLUMNS);

export class ViewerController {
  // `sleep(ms)` returns a promise; `random()` gives a number in [0, 1).
  constructor(transport, { sleep, random }) {
    this.transport = transport;
    this.sleep = sleep;
    this.random = random;
    this.snapshot = {
      phase: 'loading',
      workbookName: 'Sheets',
      workbookId: '',
      sheets: [],
      selectedSheetId: '',
      cells: new Map(),
      selection: FIRST_CELL,
      active: FIRST_CELL,
      visibleRange: INITIAL_VISIBLE_RANGE,
      reconnectAttempt: 0,
      terminal: null,
    };
    this.cache = new Map();
    this.stale = new Set();
    this.seenOperations = new Set();
    this.lastKnownContentVersion = undefined;
    this.connectedOnce = false;
    this.reconnecting = false;
    this.stopped = false;
    this.listeners = new Set();
    this.removers = [];
  }

  getSnapshot() { return this.snapshot; }

  subscribe(listener) {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  cellAt(row, column) {
    return this.snapshot.cells.get(cellName(row, column)) ?? null;
  }

  async start() {
    this.removers.push(this.transport.onChange((frame) => { this.handleChange(frame); }));
    this.removers.push(this.transport.onDisconnect(() => { this.reconnect(); }));
    try {
      await this.transport.connect();
      const attached = await this.transport.attach();
      const workbook = await this.transport.workbookMetadata();
      const metadata = await this.transport.sheetsMetadata();
      const active = metadata.sheets.find((sheet) => sheet.id === attached.activeSheetId);
      const selectedSheetId = (active ?? metadata.sheets[0]).id;
      this.lastKnownContentVersion = metadata.contentVersion;
      this.update({
        workbookName: workbook.displayName, workbookId: workbook.workbookId, sheets: metadata.sheets,
        selectedSheetId, cells: this.sheetCache(selectedSheetId),
      });
      await this.readSelected();
      await this.readyOrFail();
      this.settleConnected();
    } catch (error) {
      this.fail(error);
    }
  }

  stop() {
    if (this.stopped) return;
    this.stopped = true;
    for (const remove of this.removers.splice(0)) remove();
    this.transport.detach().catch(() => {});
    this.transport.close();
  }

  selectCell(row, column, extend = false) {
    const cell = clampRange({ startRow: row, startCol: column, endRow: row, endCol: column });
    // Extending keeps the corner where the selection began.
    const selection = extend
      ? { startRow: this.snapshot.selection.startRow, startCol: this.snapshot.selection.startCol,
        endRow: cell.startRow, endCol: cell.startCol }
      : cell;
    this.update({ active: cell, selection });
  }

  setVisibleRange(range) {
    const clamped = clampRange(range);
    if (sameRange(clamped, this.snapshot.visibleRange)) return;
    this.update({ visibleRange: clamped });
    if (this.isLive()) this.readSelected().catch((error) => this.fail(error));
  }

  selectSheet(sheetId) {
    if (sheetId === this.snapshot.selectedSheetId) return;
    if (!this.snapshot.sheets.some((sheet) => sheet.id === sheetId)) return;
    this.update({ selectedSheetId: sheetId, cells: this.sheetCache(sheetId) });
    // While loading or reconnecting the read waits for the connection; the
    // sheet stays stale until then.
    if (!this.isLive()) return;
    this.stale.delete(sheetId);
    this.readSelected().catch((error) => this.fail(error));
  }

  isStale(sheetId) { return this.stale.has(sheetId); }

  async handleChange(frame) {
    if (this.stopped || this.snapshot.phase === 'terminal') return;
    if (frame.resourceId !== this.snapshot.workbookId) return;
    if (frame.contentVersion < (this.lastKnownContentVersion ?? 0)) return;
    if (this.seenOperations.has(frame.operationId)) return;
    this.seenOperations.add(frame.operationId);
    if (this.seenOperations.size > REMEMBERED_OPERATIONS) {
      this.seenOperations.delete(this.seenOperations.values().next().value);
    }
    this.raiseVersion(frame.contentVersion);
    try {
      const metadata = await this.transport.sheetsMetadata();
      this.update({ sheets: metadata.sheets });
      if (frame.sheetId !== this.snapshot.selectedSheetId) {
        this.stale.add(frame.sheetId);
        this.emit();
      }
      // A change names only the cells that were written, but formulas
      // anywhere in view, on this sheet or reading from another, may have been
      // recalculated with it: the whole visible range is read again.
      await this.readSelected();
    } catch (error) {
      this.fail(error);
    }
  }

  async reconnect() {
    if (this.stopped || this.reconnecting || this.snapshot.phase === 'terminal') return;
    this.reconnecting = true;
    this.update({ phase: 'reconnecting', reconnectAttempt: 0 });
    let lastError = null;
    for (let attempt = 1; attempt <= RECONNECT_DELAYS_MS.length && this.mayRetry(); attempt++) {
      this.update({ reconnectAttempt: attempt });
      await this.sleep(Math.round(RECONNECT_DELAYS_MS[attempt - 1] * (0.8 + this.random() * 0.4)));
      if (!this.mayRetry()) break;
      try {
        await this.resume();
        this.reconnecting = false;
        this.settleConnected();
        return;
      } catch (error) {
        lastError = error;
        if (error instanceof ViewerRemoteError && ENDING_CODES.has(error.error.errorCode)) break;
      }
    }
    this.reconnecting = false;
    this.fail(lastError ?? new ViewerDisconnectedError('连接已断开'));
  }

  // One reconnection attempt.
  async resume() {
    await this.transport.connect();
    await this.transport.attach(this.lastKnownContentVersion);
    const ready = await this.transport.ready();
    if (!ready.loaded) throw new ViewerProtocolError('工作簿会话未就绪');
    if (ready.contentVersion === undefined || ready.contentVersion !== this.lastKnownContentVersion) {
      const metadata = await this.transport.sheetsMetadata();
      this.update({ sheets: metadata.sheets });
      for (const sheet of metadata.sheets) {
        if (sheet.id !== this.snapshot.selectedSheetId) this.stale.add(sheet.id);
      }
      await this.readSelected();
    }
    if (ready.contentVersion !== undefined) this.raiseVersion(ready.contentVersion);
  }

  async readyOrFail() {
    const ready = await this.transport.ready();
    if (!ready.loaded) throw new ViewerProtocolError('工作簿会话未就绪');
    if (ready.contentVersion !== undefined) this.raiseVersion(ready.contentVersion);
  }

  async readSelected(range = this.snapshot.visibleRange) {
    const sheetId = this.snapshot.selectedSheetId;
    if (!sheetId) return;
    const asked = rangeToA1(clampRange(range));
    const answer = await this.transport.readRange(sheetId, asked);
    if (answer.sheetId !== sheetId || answer.range !== asked) throw new ViewerProtocolError('只读响应与请求范围不匹配');
    const covered = parseA1(answer.range);
    if (!covered) throw new ViewerProtocolError('read_range result.range 无效');
    const rows = covered.endRow - covered.startRow + 1;
    const columns = covered.endCol - covered.startCol + 1;
    if (answer.values.length !== rows || answer.values.some((row) => row.length !== columns)) {
      throw new ViewerProtocolError('read_range result 未完整覆盖声明范围');
    }
    const cache = this.sheetCache(sheetId);
    for (let r = 0; r < rows; r++) {
      for (let c = 0; c < columns; c++) {
        cache.set(cellName(covered.startRow + r, covered.startCol + c), {
          value: answer.values[r][c], display: answer.displayTexts[r][c], formula: null, style: answer.styles[r][c],
        });
      }
    }
    this.raiseVersion(answer.contentVersion);
    if (this.snapshot.selectedSheetId === sheetId) this.update({ cells: cache });
  }

  fail(error) {
    if (this.stopped || this.snapshot.phase === 'terminal') return;
    this.update({ phase: 'terminal', terminal: terminalFor(error, this.connectedOnce) });
  }

  settleConnected() {
    if (this.stopped || this.snapshot.phase === 'terminal') return;
    this.connectedOnce = true;
    this.update({ phase: exceedsGrid(this.snapshot.sheets) ? 'limited' : 'connected', reconnectAttempt: 0 });
  }

  // A start that failed while the socket was closing ends the attempts too.
  mayRetry() {
    return !this.stopped && this.snapshot.phase !== 'terminal';
  }

  isLive() {
    return this.snapshot.phase === 'connected' || this.snapshot.phase === 'limited';
  }

  raiseVersion(version) {
    this.lastKnownContentVersion = Math.max(this.lastKnownContentVersion ?? 0, version);
  }

  sheetCache(sheetId) {
    let cache = this.cache.get(sheetId);
    if (!cache) {
      cache = new Map();
      this.cache.set(sheetId, cache);
    }
    return cache;
  }

  update(patch) {
    this.snapshot = { ...this.snapshot, ...patch };
    this.emit();
  }

  emit() {
    for (const listener of [...this.listeners]) listener(this.snapshot);
  }
}
