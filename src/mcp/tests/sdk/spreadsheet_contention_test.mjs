// Reads of one workbook while AI clients write it, through the running
// application: four writers apply batches through the MCP SDK client while
// two readers call spreadsheet.read and two read ranges over the browser
// viewer's socket, for 30 seconds. Every read answers, and with a version no
// older than the last write acknowledged before it was sent.
//
//   node spreadsheet_contention_test.mjs PATH-TO-OMBRIX
//
// Exits 77 (skipped) when the SDK is not installed. Runs under the process
// tests' turn lock on the fixed ports (CTest starts it through ombrix_own_loopback --port-turn).

import { once } from 'node:events';
import { randomBytes } from 'node:crypto';
import http from 'node:http';
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { ORIGIN, loadMcpClient, programArgument, startProgram, connectMcp, callTool as call }
  from '../../../test_support/mcp_program.mjs';

const sdk = await loadMcpClient();
const program = programArgument('spreadsheet_contention_test.mjs');
const RUN_MS = 30000;

const app = await startProgram(program, 'ombrix-sheets-contention-', 'Contention client');
const { child } = app;
const sockets = [];
after(async () => {
  for (const socket of sockets) socket.destroy();
  await app.stop();
});
const connect = () => connectMcp(sdk, 'ombrix-spreadsheet-contention-test', app.token);

// The viewer's socket as the page holds it, spoken with the least of
// RFC 6455 a client needs: masked text frames out; text, continuation,
// ping and close frames in.
class ViewerSocket {
  static open(pagePath, cookie) {
    return new Promise((resolve, reject) => {
      const request = http.request(`${ORIGIN}${pagePath}ws`, {
        headers: { Connection: 'Upgrade', Upgrade: 'websocket', 'Sec-WebSocket-Version': '13',
          'Sec-WebSocket-Key': randomBytes(16).toString('base64'), Origin: ORIGIN, Cookie: cookie },
      });
      request.on('upgrade', (response, socket, head) => resolve(new ViewerSocket(socket, head)));
      request.on('response', (response) => reject(new Error(`no upgrade: HTTP ${response.statusCode}`)));
      request.on('error', reject);
      request.end();
    });
  }

  constructor(socket, head) {
    this.socket = socket;
    sockets.push(socket);
    this.buffer = head;
    this.parts = [];
    this.waiting = new Map();
    this.sequence = 0;
    socket.on('data', (data) => {
      this.buffer = Buffer.concat([this.buffer, data]);
      this.drain();
    });
    socket.on('close', () => {
      for (const { reject } of this.waiting.values()) reject(new Error('viewer socket closed'));
      this.waiting.clear();
    });
  }

  send(opcode, payload) {
    const mask = randomBytes(4);
    const length = payload.length;
    const head = length < 126 ? Buffer.from([0x80 | opcode, 0x80 | length])
      : length < 65536 ? Buffer.from([0x80 | opcode, 0x80 | 126, length >> 8, length & 0xff])
        : Buffer.concat([Buffer.from([0x80 | opcode, 0x80 | 127]), (() => {
          const size = Buffer.alloc(8);
          size.writeBigUInt64BE(BigInt(length));
          return size;
        })()]);
    const masked = Buffer.from(payload);
    for (let i = 0; i < masked.length; i++) masked[i] ^= mask[i % 4];
    this.socket.write(Buffer.concat([head, mask, masked]));
  }

  drain() {
    while (this.buffer.length >= 2) {
      const fin = (this.buffer[0] & 0x80) !== 0;
      const opcode = this.buffer[0] & 0x0f;
      let length = this.buffer[1] & 0x7f;
      let offset = 2;
      if (length === 126) {
        if (this.buffer.length < 4) return;
        length = this.buffer.readUInt16BE(2);
        offset = 4;
      } else if (length === 127) {
        if (this.buffer.length < 10) return;
        length = Number(this.buffer.readBigUInt64BE(2));
        offset = 10;
      }
      if (this.buffer.length < offset + length) return;
      const payload = this.buffer.subarray(offset, offset + length);
      this.buffer = this.buffer.subarray(offset + length);
      if (opcode === 0x9) {
        this.send(0xa, payload);
      } else if (opcode === 0x8) {
        this.socket.end();
      } else if (opcode === 0x1 || opcode === 0x0) {
        this.parts.push(Buffer.from(payload));
        if (fin) {
          const text = Buffer.concat(this.parts).toString('utf8');
          this.parts = [];
          this.receive(JSON.parse(text));
        }
      }
    }
  }

  receive(frame) {
    if (frame.type !== 'response' && frame.type !== 'error') return;  // change frames
    const waiter = this.waiting.get(frame.requestId);
    if (!waiter) return;
    this.waiting.delete(frame.requestId);
    waiter.resolve(frame);
  }

  request(method, params = {}) {
    const requestId = `viewer-${++this.sequence}`;
    return new Promise((resolve, reject) => {
      this.waiting.set(requestId, { resolve, reject });
      this.send(0x1, Buffer.from(JSON.stringify({ type: 'request', requestId, method, params }), 'utf8'));
    });
  }
}

// A browser following the link: the session's page path and its cookie.
const follow = (url) => new Promise((resolve, reject) => {
  http.get(url, { headers: { 'Sec-Fetch-Mode': 'navigate', 'Sec-Fetch-Dest': 'document' } }, (response) => {
    response.resume();
    if (response.statusCode !== 302) {
      reject(new Error(`link answered ${response.statusCode}`));
      return;
    }
    resolve({ pagePath: response.headers.location, cookie: response.headers['set-cookie'][0].split(';')[0] });
  }).on('error', reject);
});

test('four writers and four readers on one workbook: every read answers, never older than an acknowledged write',
  async () => {
    const setup = await connect();
    const created = await call(setup, 'spreadsheet.create', { displayName: 'Contention' });
    assert.equal(created.isError, false, JSON.stringify(created.value));
    const id = created.value.workbook.workbookId;

    let acknowledged = 1;  // the highest version a write was acknowledged with
    const failures = [];
    const counts = { writes: 0, conflicts: 0, mcpReads: 0, viewerReads: 0 };
    const lastWritten = { A: null, B: null, C: null, D: null };
    const stopAt = Date.now() + RUN_MS;
    const running = () => Date.now() < stopAt;

    const writer = async (column) => {
      const client = await connect();
      let version = acknowledged;
      for (let round = 1; running(); round++) {
        const answer = await call(client, 'spreadsheet.apply_operations', { workbookId: id,
          expectedWorkbookVersion: version, atomic: true,
          operations: [{ type: 'cell.set', range: `${column}1`, value: round }] });
        if (!answer.isError) {
          counts.writes++;
          lastWritten[column] = round;
          acknowledged = Math.max(acknowledged, answer.value.workbookVersion);
          version = answer.value.workbookVersion;
        } else if (answer.value.errorCode === 'WORKBOOK_WRITE_CONFLICT') {
          counts.conflicts++;
          const listed = await call(client, 'spreadsheet.list', {});
          version = listed.value.workbooks.find((entry) => entry.workbookId === id).workbookVersion;
        } else {
          failures.push({ writer: column, answer: answer.value });
        }
      }
      await client.close();
    };

    const mcpReader = async (name) => {
      const client = await connect();
      while (running()) {
        const floor = acknowledged;
        const answer = await call(client, 'spreadsheet.read', { workbookId: id, range: 'A1:D2', includeStyles: true });
        counts.mcpReads++;
        if (answer.isError) failures.push({ reader: name, answer: answer.value });
        else if (answer.value.workbookVersion < floor) {
          failures.push({ reader: name, version: answer.value.workbookVersion, floor });
        }
      }
      await client.close();
    };

    const viewerReader = async (name) => {
      const link = await call(setup, 'spreadsheet.open_browser', { workbookId: id });
      assert.equal(link.isError, false, JSON.stringify(link.value));
      const { pagePath, cookie } = await follow(link.value.browserUrl);
      const socket = await ViewerSocket.open(pagePath, cookie);
      const attached = await socket.request('attach');
      assert.equal(attached.type, 'response', JSON.stringify(attached));
      const sheetId = attached.result.activeSheetId;
      while (running()) {
        const floor = acknowledged;
        const frame = await socket.request('read_range', { sheetId, range: 'A1:D2' });
        counts.viewerReads++;
        if (frame.type !== 'response') failures.push({ reader: name, frame });
        else if (frame.result.contentVersion < floor) {
          failures.push({ reader: name, version: frame.result.contentVersion, floor });
        }
      }
      socket.socket.end();
    };

    await Promise.all([
      ...['A', 'B', 'C', 'D'].map(writer),
      mcpReader('mcp-1'), mcpReader('mcp-2'), viewerReader('viewer-1'), viewerReader('viewer-2'),
    ]);
    console.log(`contention: ${JSON.stringify(counts)}, last version ${acknowledged}`);
    assert.deepEqual(failures.slice(0, 5), [], `${failures.length} failures, e.g. ${JSON.stringify(failures[0])}`);
    assert.ok(counts.writes >= 4, JSON.stringify(counts));
    assert.ok(counts.mcpReads >= 4 && counts.viewerReads >= 4, JSON.stringify(counts));

    // The last acknowledged write of each writer is what a read now sees.
    const final = await call(setup, 'spreadsheet.read', { workbookId: id, range: 'A1:D1' });
    assert.equal(final.isError, false, JSON.stringify(final.value));
    assert.equal(final.value.workbookVersion, acknowledged);
    assert.deepEqual(final.value.values, [[lastWritten.A, lastWritten.B, lastWritten.C, lastWritten.D]]);
    await setup.close();
  });

test('the program exits cleanly after the run', async () => {
  const ended = once(child, 'exit');
  child.kill('SIGTERM');
  const [code, signal] = await ended;
  assert.equal(signal, null);
  assert.equal(code, 0);
});
