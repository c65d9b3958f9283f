// The README's first-use steps, run as a new user would copy them: with the
// program put on the PATH the way scripts/run puts it (scripts/link-program),
// each shell line runs in a new login shell that inherits nothing but the
// user's folders; on a fresh data folder, its shell commands switch AI connections on and make a
// client token, its MCP client configuration (with that token pasted in)
// connects the official MCP SDK client, whose tools/call succeeds; its
// save-as example, with the ids the open printed, writes an XLSX that
// openpyxl reads with the edit an AI client made.
//
//   node readme_first_use_test.mjs PATH-TO-OMBRIX PATH-TO-README
//
// Exits 77 (skipped) when the SDK is not installed. Runs under the process
// tests' turn lock on the fixed ports (CTest starts it through ombrix_own_loopback --port-turn).

import { spawn, execFileSync } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { portFree, waitFor, healthy } from '../../../test_support/program.mjs';

const SKIPPED = 77;
let Client, StreamableHTTPClientTransport;
try {
  ({ Client } = await import('@modelcontextprotocol/sdk/client/index.js'));
  ({ StreamableHTTPClientTransport } = await import('@modelcontextprotocol/sdk/client/streamableHttp.js'));
} catch {
  console.log('skipped: @modelcontextprotocol/sdk is not installed (run scripts/setup)');
  process.exit(SKIPPED);
}

const [program, readmePath] = process.argv.slice(2);
if (!program || !readmePath) {
  console.error('usage: readme_first_use_test.mjs PATH-TO-OMBRIX PATH-TO-README');
  process.exit(2);
}

// The fenced block that follows `<!-- readme-test: NAME -->`.
function readmeBlock(name) {
  const text = fs.readFileSync(readmePath, 'utf8');
  const marker = `<!-- readme-test: ${name} -->\n`;
  const at = text.indexOf(marker);
  assert.notEqual(at, -1, `the README has no block ${name}`);
  const match = /^```\w*\n([\s\S]*?)\n```/.exec(text.slice(at + marker.length));
  assert.ok(match, `no fenced block after ${marker}`);
  return match[1];
}

// A fresh user: data, runtime folder and home of its own.
const home = fs.mkdtempSync(path.join(os.tmpdir(), 'ombrix-readme-'));
fs.mkdirSync(path.join(home, 'run'), { mode: 0o700 });
const userFolders = {
  HOME: home, XDG_DATA_HOME: path.join(home, 'data'), XDG_RUNTIME_DIR: path.join(home, 'run'),
  DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent',
};
const env = { ...process.env, ...userFolders };

// scripts/link-program links into /usr/local/bin unless told otherwise; here
// it links into a folder of the test's, which takes that folder's place on
// the PATH a new login shell starts with. It links only into a folder that
// such a shell puts on its PATH, so the home's profile puts it there.
const DEFAULT_LINK_FOLDER = '/usr/local/bin';
const bin = path.join(home, 'bin');
fs.mkdirSync(bin);
fs.writeFileSync(path.join(home, '.profile'), `PATH="${bin}:$PATH"\n`);
execFileSync(path.join(path.dirname(readmePath), 'scripts/link-program'), [program],
  { env: { ...process.env, HOME: home, OMBRIX_BIN_DIR: bin } });
const loginPath = execFileSync('/usr/bin/env', ['-i', `HOME=${home}`, '/bin/sh', '-lc', 'printf %s "$PATH"'],
  { encoding: 'utf8' }).split(':');
assert.ok(loginPath.includes(DEFAULT_LINK_FOLDER), `a new login shell's PATH is ${loginPath.join(':')}`);
const shellPath = loginPath.map((folder) => (folder === DEFAULT_LINK_FOLDER ? bin : folder)).join(':');

// Runs one shell line of the README as written, in a new shell; its
// standard output. Only the sanitizers' settings of the test build carry over.
const sanitizerSettings = Object.fromEntries(['ASAN_OPTIONS', 'UBSAN_OPTIONS']
  .filter((name) => process.env[name] !== undefined).map((name) => [name, process.env[name]]));
const newShellEnv = Object.entries({ ...userFolders, ...sanitizerSettings, PATH: shellPath })
  .map(([name, value]) => `${name}=${value}`);
const runLine = (line) => execFileSync('/usr/bin/env', ['-i', ...newShellEnv, '/bin/sh', '-c', line],
  { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
const commandLines = (block) => block.split('\n').filter((line) => line.trim() !== '' && !line.startsWith('#'));

let child;
let client;
after(async () => {
  await client?.close();
  if (child && child.exitCode === null) {
    child.kill('SIGTERM');
    await once(child, 'exit');
  }
  fs.rmSync(home, { recursive: true, force: true });
});

test('the README takes a new user to a working AI client and a saved copy of a workbook', async () => {
  await waitFor(async () => (await portFree(17688)) && (await portFree(17689)), 'the fixed ports', 1500);
  child = spawn(program, [], { env, stdio: ['ignore', 'ignore', 'inherit'] });
  await waitFor(() => healthy(child), '/health', 1500);

  const answers = commandLines(readmeBlock('first-use')).map(runLine);
  assert.equal(answers.length, 2);
  const token = JSON.parse(answers.at(-1)).plaintextToken;
  assert.equal(typeof token, 'string', answers.at(-1));

  const config = JSON.parse(readmeBlock('mcp-config').replace('PASTE-plaintextToken-HERE', token));
  const server = Object.values(config.mcpServers)[0];
  client = new Client({ name: 'readme-first-use', version: '1.0.0' });
  await client.connect(new StreamableHTTPClientTransport(new URL(server.url), {
    requestInit: { headers: server.headers },
  }));
  const listed = await client.callTool({ name: 'spreadsheet.list', arguments: {} });
  assert.equal(listed.isError ?? false, false, JSON.stringify(listed));

  // The save-as example: a workbook from disk, an AI edit, and the copy
  // written back out.
  execFileSync('/usr/bin/python3', ['-c', `
import sys
from openpyxl import Workbook
book = Workbook()
book.active.append(['项目', '金额'])
book.active.append(['房租', 3200])
book.save(sys.argv[1])
`, path.join(home, '预算.xlsx')]);
  const [openLine, saveLine] = commandLines(readmeBlock('save-as'));
  const opened = JSON.parse(runLine(openLine));
  assert.equal(typeof opened.workbookId, 'string', JSON.stringify(opened));
  const edited = await client.callTool({ name: 'spreadsheet.apply_operations', arguments: {
    workbookId: opened.workbookId, expectedWorkbookVersion: opened.contentVersion, atomic: true,
    operations: [{ type: 'cell.set', range: 'B2', value: 3500 }] } });
  assert.equal(edited.isError ?? false, false, JSON.stringify(edited));
  const version = edited.structuredContent.workbookVersion;
  const saved = JSON.parse(runLine(saveLine.replace('WORKBOOK-ID', opened.workbookId)
    .replace('CONTENT-VERSION', String(version))));
  assert.equal(saved.saved, true, JSON.stringify(saved));
  const cells = execFileSync('/usr/bin/python3', ['-c', `
import json, sys
from openpyxl import load_workbook
sheet = load_workbook(sys.argv[1]).active
print(json.dumps([[cell.value for cell in row] for row in sheet.iter_rows()], ensure_ascii=False))
`, path.join(home, '预算-已编辑.xlsx')], { encoding: 'utf8' });
  assert.deepEqual(JSON.parse(cells), [['项目', '金额'], ['房租', 3500]]);
});
