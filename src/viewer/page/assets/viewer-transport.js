// One WebSocket to the viewer session and the requests waiting on it. Every
// incoming message is checked in full before anything acts on it; a message
// that breaks the protocol fails every waiting request and closes the socket.

import {
  checkAttach, checkChangeFrame, checkDetach, checkErrorObject, checkReadRange, checkReady, checkSheetsMetadata,
  checkWorkbookMetadata, isObject,
} from './viewer-checks.js';
import { ViewerDisconnectedError, ViewerProtocolError, ViewerRemoteError, ViewerTimeoutError } from './viewer-errors.js';
import { findRepeatedKey } from './viewer-json-scan.js';

export const MAX_PENDING_REQUESTS = 8;
export const REQUEST_TIMEOUT_MS = 5000;
export const MAX_MESSAGE_BYTES = 1048576;

const OPEN = 1;

// "ws" next to the page, over wss: when the page came over HTTPS.
export function viewerSocketUrl(pageUrl) {
  const url = new URL('ws', pageUrl);
  url.protocol = url.protocol === 'https:' ? 'wss:' : 'ws:';
  return url.href;
}

function utf8Length(text) {
  let bytes = 0;
  for (let i = 0; i < text.length; i++) {
    const code = text.charCodeAt(i);
    if (code < 0x80) {
      bytes += 1;
    } else if (code < 0x800) {
      bytes += 2;
    } else if (code >= 0xd800 && code <= 0xdbff && i + 1 < text.length) {
      const next = text.charCodeAt(i + 1);
      if (next >= 0xdc00 && next <= 0xdfff) {
        bytes += 4;
        i++;
      } else {
        bytes += 3;
      }
    } else {
      bytes += 3;
    }
  }
  return bytes;
}

function readFrame(data) {
  if (typeof data !== 'string') throw new ViewerProtocolError('仅接受 UTF-8 JSON 文本帧');
  if (data.length > MAX_MESSAGE_BYTES || utf8Length(data) > MAX_MESSAGE_BYTES) {
    // Each UTF-16 unit is at least one UTF-8 byte, so the length alone may decide.
    throw new ViewerProtocolError('消息超过 1 MiB 上限');
  }
  const repeated = findRepeatedKey(data);
  if (repeated) throw new ViewerProtocolError(repeated);
  let frame;
  try {
    frame = JSON.parse(data);
  } catch {
    throw new ViewerProtocolError('JSON 帧格式无效');
  }
  if (!isObject(frame)) throw new ViewerProtocolError('frame 必须是对象');
  return frame;
}

const sameKeys = (object, keys) => {
  const own = Object.keys(object);
  return own.length === keys.length && keys.every((key) => own.includes(key));
};

export class ViewerTransport {
  // `options.WebSocket` and `options.timers` ({set, clear}) stand in for the
  // browser's in tests.
  constructor(url, options = {}) {
    this.url = url;
    this.WebSocket = options.WebSocket ?? globalThis.WebSocket;
    this.timers = options.timers ?? { set: (fn, ms) => setTimeout(fn, ms), clear: (id) => clearTimeout(id) };
    this.socket = null;
    this.sequence = 0;
    this.pending = new Map();
    this.changeListeners = new Set();
    this.disconnectListeners = new Set();
    this.closedByPage = false;
    this.rejectOpening = null;
  }

  connect() {
    this.closedByPage = false;
    if (this.socket && this.socket.readyState === OPEN) return Promise.resolve();
    if (this.socket) this.abandon(this.socket);
    return new Promise((resolve, reject) => {
      let socket;
      try {
        socket = new this.WebSocket(this.url);
      } catch {
        reject(new ViewerDisconnectedError('无法建立浏览器查看连接'));
        return;
      }
      this.socket = socket;
      let opened = false;
      this.rejectOpening = () => reject(new ViewerDisconnectedError('浏览器查看连接在建立前关闭'));
      socket.onopen = () => {
        if (this.socket !== socket) return;
        opened = true;
        this.rejectOpening = null;
        resolve();
      };
      socket.onerror = () => {
        if (!opened) reject(new ViewerDisconnectedError('无法建立浏览器查看连接'));
      };
      socket.onclose = () => {
        if (this.socket !== socket) return;
        this.socket = null;
        this.rejectAll(new ViewerDisconnectedError());
        if (!opened) {
          // The failed open is reported through the rejected connect.
          reject(new ViewerDisconnectedError('浏览器查看连接在建立前关闭'));
          return;
        }
        if (!this.closedByPage) {
          for (const listener of [...this.disconnectListeners]) listener();
        }
      };
      socket.onmessage = (event) => {
        if (this.socket === socket) this.receive(event.data);
      };
    });
  }

  attach(lastKnownContentVersion) {
    const params = lastKnownContentVersion === undefined || lastKnownContentVersion === null
      ? {} : { lastKnownContentVersion };
    return this.request('attach', params, checkAttach);
  }

  detach() { return this.request('detach', {}, checkDetach); }
  ready() { return this.request('ready', {}, checkReady); }
  readRange(sheetId, range) { return this.request('read_range', { sheetId, range }, checkReadRange); }
  workbookMetadata() { return this.request('metadata.workbook', {}, checkWorkbookMetadata); }
  sheetsMetadata() { return this.request('metadata.sheets', {}, checkSheetsMetadata); }

  onChange(listener) {
    this.changeListeners.add(listener);
    return () => this.changeListeners.delete(listener);
  }

  onDisconnect(listener) {
    this.disconnectListeners.add(listener);
    return () => this.disconnectListeners.delete(listener);
  }

  close() {
    this.closedByPage = true;
    this.rejectAll(new ViewerDisconnectedError());
    if (this.socket) this.socket.close(1000, 'viewer closed');
  }

  request(method, params, check) {
    if (!this.socket || this.socket.readyState !== OPEN) return Promise.reject(new ViewerDisconnectedError());
    if (this.pending.size >= MAX_PENDING_REQUESTS) {
      return Promise.reject(new ViewerProtocolError('进行中的只读请求已达八个'));
    }
    this.sequence += 1;
    const requestId = `viewer-${this.sequence}`;
    return new Promise((resolve, reject) => {
      const timer = this.timers.set(() => {
        if (this.pending.delete(requestId)) reject(new ViewerTimeoutError());
      }, REQUEST_TIMEOUT_MS);
      this.pending.set(requestId, { check, timer, resolve, reject });
      try {
        this.socket.send(JSON.stringify({ type: 'request', requestId, method, params }));
      } catch {
        this.settle(requestId);
        reject(new ViewerDisconnectedError());
      }
    });
  }

  receive(data) {
    try {
      this.dispatch(readFrame(data));
    } catch (error) {
      this.protocolFailure(error);
    }
  }

  dispatch(frame) {
    if (frame.type === 'change') {
      const change = checkChangeFrame(frame);
      for (const listener of [...this.changeListeners]) listener(change);
      return;
    }
    if (frame.type === 'response') {
      if (!sameKeys(frame, ['type', 'requestId', 'result'])) throw new ViewerProtocolError('response frame 字段无效');
      const waiting = this.waitingFor(frame.requestId, 'response');
      const result = waiting.check(frame.result);
      this.settle(frame.requestId);
      waiting.resolve(result);
      return;
    }
    if (frame.type === 'error') {
      const keys = Object.keys(frame);
      if (!Object.hasOwn(frame, 'error') || !keys.every((key) => ['type', 'requestId', 'error'].includes(key))) {
        throw new ViewerProtocolError('error frame 字段无效');
      }
      const error = new ViewerRemoteError(checkErrorObject(frame.error));
      if (typeof frame.requestId !== 'string') throw error;
      const waiting = this.waitingFor(frame.requestId, 'error');
      this.settle(frame.requestId);
      waiting.reject(error);
      return;
    }
    throw new ViewerProtocolError('未知 WebSocket 帧类型');
  }

  waitingFor(requestId, kind) {
    const waiting = typeof requestId === 'string' ? this.pending.get(requestId) : undefined;
    if (!waiting) throw new ViewerProtocolError(`${kind} frame requestId 未知或重复`);
    return waiting;
  }

  settle(requestId) {
    const waiting = this.pending.get(requestId);
    if (!waiting) return;
    this.timers.clear(waiting.timer);
    this.pending.delete(requestId);
  }

  rejectAll(error) {
    const waiting = [...this.pending.values()];
    this.pending.clear();
    for (const one of waiting) {
      this.timers.clear(one.timer);
      one.reject(error);
    }
  }

  protocolFailure(error) {
    this.rejectAll(error);
    if (this.socket) this.socket.close(1008, 'invalid frame');
  }

  // A socket replaced before it opened: its events no longer reach us.
  abandon(socket) {
    this.rejectOpening?.();
    this.rejectOpening = null;
    socket.onopen = socket.onclose = socket.onmessage = socket.onerror = null;
    try {
      socket.close(1000, 'viewer closed');
    } catch {
      // Closing a socket that is still opening may throw in some browsers.
    }
    this.socket = null;
  }
}
