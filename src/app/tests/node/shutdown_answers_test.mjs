// Writes in flight when the program is asked to stop, through the running
// application and its real engine: four AI clients each write A1 of a
// workbook of their own, one call after another, each naming the version it
// builds on; after a moment the program is stopped (SIGTERM, or the exit
// command the front end sends), started again on the same data folder, and
// every workbook read back. Three rounds of each. Whatever a write was
// answered must be what happened to it: acknowledged writes are stored, a
// write answered as failed is not, and a write whose outcome the program
// could not know is answered as such (INTERNAL_ERROR with dataAffected).
//
//   node shutdown_answers_test.mjs PATH-TO-OMBRIX
//
// Exits 77 (skipped) when the SDK is not installed. Runs under the process
// tests' turn lock on the fixed ports (CTest starts it through ombrix_own_loopback --port-turn).

import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { loadMcpClient, programArgument, startProgram, connectMcp, callTool } from '../../../test_support/mcp_program.mjs';
import { waitFor, healthy } from '../../../test_support/program.mjs';

const sdk = await loadMcpClient();
const program = programArgument('shutdown_answers_test.mjs');
const WRITERS = 4;
const ROUNDS = 3;

const app = await startProgram(program, 'ombrix-shutdown-answers-', 'Shutdown client');
let running = app.child;
after(async () => {
  if (running.exitCode === null && running.signalCode === null) {
    running.kill('SIGKILL');
    await once(running, 'exit');
  }
  await app.stop();
});

async function restart() {
  running = spawn(program, [], { env: app.env, stdio: ['ignore', 'ignore', 'inherit'] });
  await waitFor(() => healthy(running), '/health after the restart');
}

let stopAskedAt = 0;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const isUnknownOutcome = (answer) =>
  answer.isError && answer.value.errorCode === 'INTERNAL_ERROR' && answer.value.dataAffected === true;

// One writer: cell.set of A1 with a value no other call writes, building on
// the version its last acknowledged write (or the read after a conflict)
// gave it, until its client can no longer reach the program.
async function write(client, workbook, prefix, calls) {
  let version = workbook.version;
  for (let n = 1; ; n++) {
    const value = `${prefix}-${n}`;
    const call = { value, expected: version, sentAt: Date.now() };
    calls.push(call);
    try {
      call.answer = await callTool(client, 'spreadsheet.apply_operations', {
        workbookId: workbook.id, expectedWorkbookVersion: version, atomic: true,
        operations: [{ type: 'cell.set', range: 'A1', value }],
      });
    } catch (error) {
      call.dropped = String(error);
      return;
    }
    if (!call.answer.isError) {
      version = call.answer.value.workbookVersion;
    } else if (call.answer.value.errorCode === 'WORKBOOK_WRITE_CONFLICT') {
      const listed = await callTool(client, 'spreadsheet.list', {}).catch(() => null);
      if (!listed) return;
      version = listed.value.workbooks.find((entry) => entry.workbookId === workbook.id).workbookVersion;
    }
  }
}

async function readBack(client, workbook) {
  const read = await callTool(client, 'spreadsheet.read', { workbookId: workbook.id, range: 'A1:A1' });
  assert.equal(read.isError, false, JSON.stringify(read.value));
  return { version: read.value.workbookVersion, value: read.value.values[0][0] };
}

// Compares what each call was answered with what the restarted program
// stored; returns the counts of each kind of answer.
function judge(calls, stored, label, seen) {
  const counts = { done: 0, failed: 0, unknown: 0, dropped: 0 };
  const lastDone = calls.filter((call) => call.answer && !call.answer.isError).at(-1);
  for (const call of calls) {
    if (call.dropped) {
      counts.dropped++;
      // A call the program had already started is answered, never cut off.
      assert.ok(call.sentAt >= stopAskedAt, `${label}: ${call.value}, sent before the stop, got no answer: ${call.dropped}`);
      seen.add(call.dropped.slice(0, 120));
    } else if (!call.answer.isError) {
      counts.done++;
      assert.ok(stored.version >= call.answer.value.workbookVersion,
        `${label}: acknowledged ${call.value} at version ${call.answer.value.workbookVersion}, stored ${stored.version}`);
    } else if (isUnknownOutcome(call.answer)) {
      counts.unknown++;
    } else {
      counts.failed++;
      seen.add(call.answer.value.errorCode);
      assert.notEqual(stored.value, call.value,
        `${label}: ${call.value} was answered ${JSON.stringify(call.answer.value)} but is stored`);
    }
  }
  // The stored value is one a call wrote: the last acknowledged, or one whose
  // answer was lost or said the outcome was unknown.
  const writer = calls.find((call) => call.value === stored.value);
  if (writer !== lastDone) {
    assert.ok(writer && (writer.dropped || isUnknownOutcome(writer.answer)),
      `${label}: stored ${stored.value} at version ${stored.version} is neither the last acknowledged write ` +
      `(${lastDone?.value}) nor one of unknown outcome`);
  }
  return counts;
}

for (const stop of ['SIGTERM', 'exit command']) {
  test(`writes in flight when the program stops (${stop}): every answer tells what was stored`, async () => {
    const setup = await connectMcp(sdk, 'ombrix-shutdown-setup', app.token);
    const workbooks = [];
    for (let w = 0; w < WRITERS; w++) {
      const created = await callTool(setup, 'spreadsheet.create', { displayName: `${stop} ${w}` });
      assert.equal(created.isError, false, JSON.stringify(created.value));
      workbooks.push({ id: created.value.workbook.workbookId, version: created.value.workbook.workbookVersion });
    }
    await setup.close();
    const totals = { done: 0, failed: 0, unknown: 0, dropped: 0 };
    const seen = new Set();  // the failures' codes and the dropped calls' errors
    for (let round = 1; round <= ROUNDS; round++) {
      const clients = [];
      for (let w = 0; w < WRITERS; w++) clients.push(await connectMcp(sdk, `ombrix-shutdown-writer-${w}`, app.token));
      const calls = workbooks.map(() => []);
      const writers = workbooks.map((workbook, w) => write(clients[w], workbook, `r${round}w${w}`, calls[w]));
      await sleep(1000 + 1000 * Math.random());
      const asked = Date.now();
      stopAskedAt = asked;
      if (stop === 'SIGTERM') running.kill('SIGTERM');
      else app.invoke('desktop_request_exit', {});
      const [code] = await once(running, 'exit');
      const took = Date.now() - asked;
      assert.equal(code, 0, `the program ended with ${code} after ${stop}`);
      assert.ok(took < 15000, `the program took ${took} ms to stop`);
      await Promise.all(writers);
      await Promise.all(clients.map((client) => client.close().catch(() => {})));

      await restart();
      const reader = await connectMcp(sdk, 'ombrix-shutdown-reader', app.token);
      for (let w = 0; w < WRITERS; w++) {
        const stored = await readBack(reader, workbooks[w]);
        const counts = judge(calls[w], stored, `${stop} round ${round} writer ${w}`, seen);
        for (const key of Object.keys(totals)) totals[key] += counts[key];
        workbooks[w].version = stored.version;
      }
      await reader.close();
    }
    console.log(`${stop}: ${JSON.stringify(totals)} over ${ROUNDS} rounds; seen: ${JSON.stringify([...seen])}`);
    assert.ok(totals.done > 0, 'no write was acknowledged before the stop');
  });
}
