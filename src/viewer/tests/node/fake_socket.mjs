// Stand-ins for the browser's WebSocket and timers, and a scripted server
// that answers the page's requests, for the viewer page's tests under Node.

export const PAGE = '../../page/assets';

export class FakeSocket {
  constructor(url, log) {
    this.url = url;
    this.readyState = 0;
    this.sent = [];
    this.closedWith = null;
    this.log = log;
    log.push(this);
  }

  send(text) {
    if (this.readyState !== 1) throw new Error('send on a socket that is not open');
    this.sent.push(text);
    this.onsent?.(JSON.parse(text));
  }

  close(code, reason) {
    if (this.readyState >= 2) return;
    this.readyState = 2;
    this.closedWith = { code, reason };
    queueMicrotask(() => this.finish(code, reason));
  }

  open() {
    this.readyState = 1;
    this.onopen?.({});
  }

  receive(data) {
    this.onmessage?.({ data: typeof data === 'string' || data instanceof ArrayBuffer ? data : JSON.stringify(data) });
  }

  // The connection drops from the far side.
  drop() {
    this.finish(1006, '');
  }

  refuse() {
    this.onerror?.({});
    this.finish(1006, '');
  }

  finish(code, reason) {
    if (this.readyState === 3) return;
    this.readyState = 3;
    this.onclose?.({ code, reason });
  }

  requests() {
    return this.sent.map((text) => JSON.parse(text));
  }
}

// new (socketClass(log))(url) records every socket in log.
export function socketClass(log) {
  return class extends FakeSocket {
    constructor(url) {
      super(url, log);
    }
  };
}

export class FakeTimers {
  constructor() {
    this.now = 0;
    this.nextId = 1;
    this.waiting = new Map();
  }

  set(fn, ms) {
    const id = this.nextId++;
    this.waiting.set(id, { fn, at: this.now + ms });
    return id;
  }

  clear(id) {
    this.waiting.delete(id);
  }

  advance(ms) {
    this.now += ms;
    for (const [id, timer] of [...this.waiting]) {
      if (timer.at <= this.now) {
        this.waiting.delete(id);
        timer.fn();
      }
    }
  }
}

export const settle = () => new Promise((resolve) => setImmediate(resolve));

export function sheetEntry(id, name, extra = {}) {
  return { id, name, rowCount: 1000, columnCount: 26, ...extra };
}

// A grid answer for an A1 range of the sheet `sheetId`, each cell showing
// its own name (plus `suffix`).
export function rangeAnswer(sheetId, range, contentVersion, suffix = '') {
  const [first, second = first] = range.split(':');
  const parse = (name) => {
    const [, letters, digits] = /^([A-Z]+)(\d+)$/.exec(name);
    return { row: Number(digits) - 1, column: letters.charCodeAt(0) - 65 };
  };
  const a = parse(first);
  const b = parse(second);
  const values = [];
  const displayTexts = [];
  const styles = [];
  for (let row = Math.min(a.row, b.row); row <= Math.max(a.row, b.row); row++) {
    const valueRow = [];
    const textRow = [];
    const styleRow = [];
    for (let column = Math.min(a.column, b.column); column <= Math.max(a.column, b.column); column++) {
      const name = `${String.fromCharCode(65 + column)}${row + 1}${suffix}`;
      valueRow.push(name);
      textRow.push(name);
      styleRow.push(null);
    }
    values.push(valueRow);
    displayTexts.push(textRow);
    styles.push(styleRow);
  }
  return { sheetId, range, values, displayTexts, styles, contentVersion };
}

// Answers every request on every socket the page opens: `handlers[method]`
// returns a result, or {error} for an error frame, or undefined to leave the
// request unanswered. Sockets open on their own unless `refuseOpen` says so.
export class ScriptedServer {
  constructor(handlers) {
    this.handlers = handlers;
    this.log = [];
    this.refuseOpen = false;
    const server = this;
    this.Socket = class extends FakeSocket {
      constructor(url) {
        super(url, server.log);
        this.onsent = (request) => server.answer(this, request);
        queueMicrotask(() => (server.refuseOpen ? this.refuse() : this.open()));
      }
    };
  }

  answer(socket, request) {
    const handler = this.handlers[request.method];
    const outcome = handler?.(request.params, request);
    if (outcome === undefined) return;
    queueMicrotask(() => {
      if (socket.readyState !== 1) return;
      if (outcome.error) {
        socket.receive({ type: 'error', requestId: request.requestId, error: outcome.error });
      } else {
        socket.receive({ type: 'response', requestId: request.requestId, result: outcome });
      }
    });
  }

  get socket() {
    return this.log[this.log.length - 1];
  }

  // Every request sent so far, over all sockets, as [method, params].
  requests() {
    return this.log.flatMap((socket) => socket.requests().map((request) => [request.method, request.params]));
  }
}

export function remoteError(errorCode, message = 'm', nextStep = 'n') {
  return { error: { errorCode, message, dataAffected: false, nextStep } };
}
