// The inference worker: holds one ONNX Runtime session and answers
// line-delimited JSON requests on its standard streams, one at a time, in
// arrival order. The application supervises it (spawn, time limits, restart)
// and keeps tokenisation, pooling and normalisation on its own side; this
// process only turns int64 id tensors into float output tensors.
//
// Requests:  {"id":N,"op":"load","path":P,"threads":T}
//            {"id":N,"op":"run","inputs":{name:{"dims":[..],"data":[..]}},"outputs":[names]}
// Replies:   {"id":N,"ok":true,...} or {"id":N,"ok":false,"error":TEXT}
// A request line longer than the bound cannot be answered by id; the worker
// says so with "id":null and exits, and the supervisor starts a fresh one.

import ort from 'onnxruntime-node';

const MAX_REQUEST_BYTES = Number(process.env.OMBRIX_WORKER_MAX_REQUEST_BYTES || 64 * 1024 * 1024);

let session = null;

function reply(message) {
  process.stdout.write(JSON.stringify(message) + '\n');
}

function errorText(e) {
  return e instanceof Error ? e.message : String(e);
}

async function load(request) {
  if (typeof request.path !== 'string' || request.path.length === 0) throw new Error('load needs a model path');
  const threads = request.threads ?? 0;
  if (!Number.isInteger(threads) || threads < 0) throw new Error('threads must be a non-negative integer');
  const options = {
    executionProviders: ['cpu'],
    graphOptimizationLevel: 'all',
    intraOpNumThreads: threads,
    interOpNumThreads: 1,
    executionMode: 'sequential',
    // The pool's threads never spin, between runs or within one: the worker
    // shares the machine with the application's own indexing and search.
    // Spinning within a run (stopped only as the run returned) took 40% of
    // the worker's CPU on an import, waiting on the pause instruction
    // between operators, and with every core busy the spinning threads
    // slowed the run they waited in: a batch of 16 took four times as long
    // and eight times the CPU as with blocking waits.
    extra: { session: { force_spinning_stop: '1', 'intra_op.allow_spinning': '0', 'inter_op.allow_spinning': '0' } },
  };
  const created = await ort.InferenceSession.create(request.path, options);
  if (session) await session.release();
  session = created;
  return { inputs: session.inputNames, outputs: session.outputNames };
}

function int64Tensor(name, tensor) {
  const dims = tensor?.dims;
  const data = tensor?.data;
  if (!Array.isArray(dims) || !Array.isArray(data)) throw new Error(`input ${name} needs dims and data`);
  let count = 1;
  for (const d of dims) {
    if (!Number.isSafeInteger(d) || d < 0) throw new Error(`input ${name} has a bad dimension`);
    count *= d;
  }
  if (count !== data.length) throw new Error(`input ${name} has ${data.length} values for ${count} cells`);
  const values = new BigInt64Array(count);
  for (let i = 0; i < count; i++) {
    if (!Number.isSafeInteger(data[i])) throw new Error(`input ${name} holds a value that is not an integer`);
    values[i] = BigInt(data[i]);
  }
  return new ort.Tensor('int64', values, dims);
}

async function run(request) {
  if (!session) throw new Error('no model is loaded');
  const feeds = {};
  for (const [name, tensor] of Object.entries(request.inputs ?? {})) feeds[name] = int64Tensor(name, tensor);
  const wanted = Array.isArray(request.outputs) && request.outputs.length ? request.outputs : session.outputNames;
  const results = await session.run(feeds, wanted);
  const outputs = {};
  for (const name of wanted) {
    const tensor = results[name];
    if (tensor.type !== 'float32') throw new Error(`output ${name} is ${tensor.type}, not float32`);
    outputs[name] = { dims: tensor.dims.map(Number), data: Array.from(tensor.data) };
  }
  return { outputs };
}

async function handle(line) {
  let request;
  try {
    request = JSON.parse(line);
  } catch (e) {
    reply({ id: null, ok: false, error: `request is not JSON: ${errorText(e)}` });
    return;
  }
  const id = Number.isSafeInteger(request?.id) ? request.id : null;
  try {
    let answer;
    if (request.op === 'load') answer = await load(request);
    else if (request.op === 'run') answer = await run(request);
    else throw new Error(`unknown op ${JSON.stringify(request.op)}`);
    reply({ id, ok: true, ...answer });
  } catch (e) {
    reply({ id, ok: false, error: errorText(e) });
  }
}

let pending = [];
let pendingBytes = 0;
let queue = Promise.resolve();

process.stdin.on('data', (chunk) => {
  let start = 0;
  for (;;) {
    const newline = chunk.indexOf(10, start);
    const end = newline < 0 ? chunk.length : newline;
    pendingBytes += end - start;
    if (pendingBytes > MAX_REQUEST_BYTES) {
      reply({ id: null, ok: false, error: `request line exceeds ${MAX_REQUEST_BYTES} bytes` });
      process.exit(3);
    }
    pending.push(chunk.subarray(start, end));
    if (newline < 0) break;
    const line = Buffer.concat(pending).toString('utf8');
    pending = [];
    pendingBytes = 0;
    start = newline + 1;
    if (line.trim().length) queue = queue.then(() => handle(line));
  }
});

// The owner closing our input is the order to stop.
process.stdin.on('end', () => {
  queue.then(() => process.exit(0));
});
