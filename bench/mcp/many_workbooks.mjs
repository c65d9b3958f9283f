// Creates and reads more workbooks than the engine holds sessions for at
// once, through an MCP client of the real program, and says how many were
// answered: `node bench/mcp/many_workbooks.mjs PROGRAM [COUNT]`, in a
// network namespace of its own (the program binds 127.0.0.1:17688/17689).

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import { callTool, connect, invoker, programHome, waitUntil } from '../knowledge_search/program_session.mjs';

const program = path.resolve(process.argv[2] ?? 'build/release/bin/ombrix');
const count = Number(process.argv[3] ?? 80);

const { home, env } = programHome('ombrix-many-workbooks-');
const { invoke, must } = invoker(program, env);
const child = spawn(program, [], { env, stdio: ['ignore', 'ignore', fs.openSync(path.join(home, 'stderr'), 'a')] });
try {
  await waitUntil('the program to be ready', async () => {
    const status = await invoke('runtime_status');
    return status.ok && String(status.value.state).startsWith('ready');
  }, 30);
  const token = (await must('client_token_create', { input: { displayName: 'many workbooks' } })).plaintextToken;
  await must('ai_connection_enable', { input: { enabled: true } });
  const client = await connect(token, 'many-workbooks');
  let answered = 0;
  const started = Date.now();
  for (let n = 0; n < count; n++) {
    let workbookId;
    try {
      const created = await callTool(client, 'spreadsheet.create', { displayName: `册 ${n}` });
      workbookId = created.workbook?.workbookId ?? created.workbookId;
      await callTool(client, 'spreadsheet.apply_operations', {
        workbookId, expectedWorkbookVersion: 1, atomic: true,
        operations: [{ type: 'cell.set', range: 'A1', value: n }],
      });
    } catch (error) {
      console.log(`workbook ${n}: ${error.message}`);
      continue;
    }
    const result = await client.callTool({ name: 'spreadsheet.read', arguments: { workbookId, range: 'A1' } });
    if (result.isError) {
      console.log(`workbook ${n}: ${result.content?.[0]?.text}`);
    } else if (result.structuredContent?.values?.[0]?.[0] === n) {
      answered++;
    } else {
      console.log(`workbook ${n}: read ${JSON.stringify(result.structuredContent?.values)}`);
    }
  }
  console.log(`${answered} of ${count} workbooks answered in ${Date.now() - started} ms`);
  await client.close();
} finally {
  child.kill('SIGTERM');
  fs.rmSync(home, { recursive: true, force: true });
}
