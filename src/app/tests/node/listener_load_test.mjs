// The program's local listener under strangers' load while users call it on
// kept-alive connections, as MCP clients keep them. Every call a user makes
// is answered: a listener at its cap once closed the idle connection a
// client was sending its next call on at that very moment, and the call
// failed with no answer ("fetch failed", "socket hang up"), the client
// unable to tell whether a write ran.
//
// - Eight SDK clients call back to back while a burst of 2,000 strangers'
//   connections (60 % /health, 20 % silent, 20 % half a header) hits the
//   same listener; three bursts.
// - A hundred clients on kept-alive connections of their own, one call
//   each 100 ms (half an MCP ping with the client token, half /health),
//   beside 500 silent and 200 slow-header sockets that are opened again
//   whenever closed, for OMBRIX_SOAK_SECONDS (20 by default; the bench
//   bench/listeners/keep_alive_soak.sh runs it for 60).
//
//   node listener_load_test.mjs PATH-TO-OMBRIX
//
// Exits 77 (skipped) when the SDK is not installed. Runs under the process
// tests' turn lock on the fixed ports (CTest starts it through ombrix_own_loopback --port-turn).

import http from 'node:http';
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { loadMcpClient, programArgument, startProgram, connectMcp } from '../../../test_support/mcp_program.mjs';
import { Tally, burst, lingeringStrangers } from '../../../test_support/listener_load.mjs';

const sdk = await loadMcpClient();
const program = programArgument('listener_load_test.mjs');
const PORT = 17688;
const SOAK_SECONDS = Number(process.env.OMBRIX_SOAK_SECONDS ?? 20);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const app = await startProgram(program, 'ombrix-listener-load-', 'Load client');
after(() => app.stop());

test('SDK clients calling back to back lose no call to a burst of strangers', async () => {
  const clients = [];
  for (let i = 0; i < 8; i++) clients.push(await connectMcp(sdk, `caller-${i}`, app.token));
  for (let run = 1; run <= 3; run++) {
    const tally = new Tally();
    let bursting = true;
    // Each call alternates between a ping and a listing, as a client does
    // between its tool calls.
    const callers = clients.map(async (client) => {
      for (let n = 0; bursting; n++) {
        try {
          await (n % 2 === 0 ? client.ping() : client.listTools());
          tally.add(null);
        } catch (error) {
          tally.add(error);
        }
      }
    });
    await sleep(300);  // the callers at full pace
    const strangers = await burst(PORT, 2000);
    await sleep(300);
    bursting = false;
    await Promise.all(callers);
    console.log(`burst ${run}: ${strangers.asked} strangers' health requests, ${strangers.served} answered 200, ` +
      `${strangers.busy} 503; the SDK clients' ${tally}`);
    assert.equal(tally.unanswered, 0, tally.examples.join('\n'));
    assert.equal(tally.refused, 0, tally.examples.join('\n'));
    assert.ok(tally.answered >= 8, `${tally}`);
    // Honest strangers of the burst were served in turn, not all refused.
    assert.ok(strangers.served > 0, JSON.stringify(strangers));
  }
  for (const client of clients) await client.close();
});

// One client on a connection of its own, kept alive between its calls.
function keptAliveClient(request) {
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  const call = () => new Promise((resolve) => {
    const req = http.request({ host: '127.0.0.1', port: PORT, agent, ...request.options }, (res) => {
      let body = '';
      res.setEncoding('utf8');
      res.on('data', (chunk) => { body += chunk; });
      res.on('end', () => {
        if (res.statusCode === 200 && body.includes(request.expected)) return resolve(null);
        resolve(new Error(`HTTP ${res.statusCode} ${body.slice(0, 120)}`));
      });
      res.on('error', resolve);
    });
    req.on('error', resolve);
    req.setTimeout(10_000, () => req.destroy(new Error('no answer within 10 s')));
    req.end(request.body);
  });
  return { call, close: () => agent.destroy() };
}

test('kept-alive clients beside silent and slow sockets lose no call', async () => {
  const ping = JSON.stringify({ jsonrpc: '2.0', id: 7, method: 'ping' });
  const requests = [
    { options: { method: 'GET', path: '/health' }, body: undefined, expected: '"status":"ok"' },
    {
      options: {
        method: 'POST', path: '/mcp',
        headers: {
          authorization: `Bearer ${app.token}`, 'content-type': 'application/json',
          accept: 'application/json, text/event-stream', 'content-length': Buffer.byteLength(ping),
        },
      },
      body: ping, expected: '"result":{}',
    },
  ];
  const strangers = lingeringStrangers(PORT, { silent: 500, slow: 200 });
  await sleep(1000);
  const tally = new Tally();
  const until = Date.now() + SOAK_SECONDS * 1000;
  const clients = Array.from({ length: 100 }, (_, i) => keptAliveClient(requests[i % 2]));
  await Promise.all(clients.map(async (client, i) => {
    await sleep(i);  // spread over the 100 ms
    while (Date.now() < until) {
      const started = Date.now();
      tally.add(await client.call());
      await sleep(Math.max(0, 100 - (Date.now() - started)));
    }
  }));
  strangers.stop();
  for (const client of clients) client.close();
  console.log(`${SOAK_SECONDS} s of 100 kept-alive clients beside 500 silent and 200 slow sockets: ${tally}`);
  assert.equal(tally.unanswered, 0, tally.examples.join('\n'));
  // Each client called about ten times a second, or the listener stalled.
  assert.ok(tally.calls >= 100 * SOAK_SECONDS * 2, `${tally}`);
});
