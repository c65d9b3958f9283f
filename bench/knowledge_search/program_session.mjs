// What the knowledge benchmarks that drive the real program share: a private
// home for it (data, runtime folder, an updater that points nowhere), its
// `ombrix invoke` commands, waits, and MCP clients on 127.0.0.1:17688.

import { execFile, spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

export const run = promisify(execFile);

// A fresh home below the system's temporary folder; `extraEnv` is added to
// the program's environment.
export function programHome(prefix, extraEnv = {}) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  const dataRoot = path.join(home, 'data', 'com.tolv.ombrix');
  fs.mkdirSync(path.join(home, 'run'), { mode: 0o700 });
  fs.writeFileSync(
    path.join(home, 'updater.json'),
    JSON.stringify({ plugins: { updater: { endpoints: ['https://127.0.0.1:9/latest.json'] } } }),
  );
  const env = {
    ...process.env,
    XDG_DATA_HOME: path.join(home, 'data'),
    XDG_RUNTIME_DIR: path.join(home, 'run'),
    OMBRIX_UPDATER_CONFIG: path.join(home, 'updater.json'),
    ...extraEnv,
  };
  return { home, dataRoot, env };
}

// `invoke` answers { ok, value, text }; `must` throws on a failure.
export function invoker(program, env) {
  async function invoke(command, payload = {}, extra = []) {
    try {
      const { stdout } = await run(program, ['invoke', command, JSON.stringify(payload), ...extra], {
        env,
        maxBuffer: 1 << 28,
      });
      return { ok: true, value: JSON.parse(stdout), text: stdout };
    } catch (error) {
      return { ok: false, text: `${error.stdout ?? ''}${error.stderr ?? ''}`.trim() || String(error) };
    }
  }
  async function must(command, payload, extra) {
    const answer = await invoke(command, payload, extra);
    if (!answer.ok) throw new Error(`${command} failed: ${answer.text}`);
    return answer.value;
  }
  return { invoke, must };
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export async function waitUntil(what, predicate, seconds, pollMs = 100) {
  const deadline = Date.now() + seconds * 1000;
  while (Date.now() < deadline) {
    if (await predicate()) return;
    await sleep(pollMs);
  }
  throw new Error(`timed out waiting for ${what}`);
}

// Starts `program` with its standard error added to HOME/ombrix.stderr;
// the child's `exited` settles with its exit code or signal.
export function startProgram(program, env, home) {
  const child = spawn(program, [], { env, stdio: ['ignore', 'ignore', fs.openSync(path.join(home, 'ombrix.stderr'), 'a')] });
  child.exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve(code ?? signal)));
  return child;
}

// Waits until the program says it is ready and then its knowledge engine.
export async function waitEngineReady(invoke, { programSeconds = 120, engineSeconds = 300, pollMs = 100 } = {}) {
  await waitUntil('the program to be ready', async () => {
    const status = await invoke('runtime_status');
    return status.ok && String(status.value.state).startsWith('ready');
  }, programSeconds, pollMs);
  await waitUntil('the engine', async () => {
    const status = await invoke('knowledge_status');
    return status.ok && status.value.ready;
  }, engineSeconds, pollMs);
}

export function percentile(values, p) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(Math.ceil(p * sorted.length) - 1, sorted.length - 1)];
}

export async function connect(token, name) {
  const client = new Client({ name, version: '1.0.0' });
  await client.connect(
    new StreamableHTTPClientTransport(new URL('http://127.0.0.1:17688/mcp'), {
      requestInit: { headers: { Authorization: `Bearer ${token}` } },
    }),
  );
  // Listing first lets the SDK check each result against its output schema.
  await client.listTools();
  return client;
}

export async function callTool(client, name, args) {
  const result = await client.callTool({ name, arguments: args });
  if (result.isError) throw new Error(`${name} failed: ${result.content?.[0]?.text}`);
  return result.structuredContent;
}

// --- the generated embedding model, imported as a bundle ---------------------

// The files of the embedding bundle as the process tests write them
// (src/inference/tests/generated_model_bundles.h).
function tokenizerFile() {
  const vocab = [['<s>', 0.0], ['<pad>', 0.0], ['</s>', 0.0], ['<unk>', 0.0], ['\u2581', -4.0]];
  for (let c = 'a'.charCodeAt(0); c <= 'z'.charCodeAt(0); c++) {
    vocab.push([String.fromCharCode(c), -3.0]);
    vocab.push(['\u2581' + String.fromCharCode(c), -2.0]);
  }
  const special = (content, id) => ({
    id, content, special: true, normalized: false, single_word: false, lstrip: false, rstrip: false,
  });
  const piece = (id, type_id) => ({ SpecialToken: { id, type_id } });
  const sequence = (id, type_id) => ({ Sequence: { id, type_id } });
  return {
    added_tokens: [special('<s>', 0), special('<pad>', 1), special('</s>', 2), special('<unk>', 3)],
    normalizer: null,
    pre_tokenizer: { type: 'Metaspace', replacement: '\u2581', prepend_scheme: 'always', split: true },
    post_processor: {
      type: 'TemplateProcessing',
      single: [piece('<s>', 0), sequence('A', 0), piece('</s>', 0)],
      pair: [piece('<s>', 0), sequence('A', 0), piece('</s>', 0), piece('</s>', 0), sequence('B', 0), piece('</s>', 0)],
      special_tokens: {
        '<s>': { id: '<s>', ids: [0], tokens: ['<s>'] },
        '</s>': { id: '</s>', ids: [2], tokens: ['</s>'] },
      },
    },
    model: { type: 'Unigram', unk_id: 3, vocab },
  };
}

function embeddingBundle(modelGraph) {
  if (!fs.existsSync(modelGraph)) throw new Error(`no model graph at ${modelGraph} (build ombrix_test_models)`);
  return {
    'config.json': JSON.stringify({ hidden_size: 1024, pad_token_id: 1 }),
    'model_quantized.onnx': fs.readFileSync(modelGraph),
    'special_tokens_map.json': JSON.stringify({ bos_token: '<s>', eos_token: '</s>', pad_token: { content: '<pad>' } }),
    'tokenizer.json': JSON.stringify(tokenizerFile()),
    'tokenizer_config.json': JSON.stringify({ model_max_length: 8192, pad_token: '<pad>' }),
  };
}

// Writes the bundle over the graph `modelGraph` into `folder` and, into `hubFile`, the model table that
// names its digests, so that the import accepts it.
export function writeModelBundle(modelGraph, folder, hubFile) {
  fs.mkdirSync(folder, { recursive: true });
  const files = {};
  for (const [name, bytes] of Object.entries(embeddingBundle(modelGraph))) {
    fs.writeFileSync(path.join(folder, name), bytes);
    const buffer = Buffer.isBuffer(bytes) ? bytes : Buffer.from(bytes, 'utf8');
    files[name] = { sha256: crypto.createHash('sha256').update(buffer).digest('hex'), size: buffer.length };
  }
  fs.writeFileSync(hubFile, JSON.stringify({ models: { embedding: { files } } }));
}

// --- the program's resources ---------------------------------------------------

export function residentMb(pid) {
  try {
    const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
    return Number(/^VmRSS:\s+(\d+)/m.exec(status)?.[1] ?? -1) / 1024;
  } catch {
    return -1;
  }
}

// CPU milliseconds (user + system) spent so far by `pid` and, separately,
// by its child processes (the inference worker): steal time on a shared
// machine moves the wall-clock figures, not these.
export function cpuMs(pid) {
  const ticks = (stat) => {
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return { ppid: Number(fields[1]), cpu: Number(fields[11]) + Number(fields[12]) };
  };
  const msPerTick = 1000 / 100; // USER_HZ
  let own = 0;
  let children = 0;
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const { ppid, cpu } = ticks(fs.readFileSync(`/proc/${entry}/stat`, 'utf8'));
      if (Number(entry) === pid) own = cpu * msPerTick;
      else if (ppid === pid) children += cpu * msPerTick;
    } catch {
      // The process ended while the folder was read.
    }
  }
  return { own, children };
}
