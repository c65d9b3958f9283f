// The same model and batches as the worker benchmark, run by a plain Node
// script with the worker's session options: the bare cost the worker adds
// to. Prints "embeddings_per_second N".
//
// Usage: node pure_node_bench.mjs MODEL THREADS BATCH SEQ ITERATIONS

import ort from 'onnxruntime-node';

const [model, threads, batch, seq, iterations] = process.argv.slice(2);
const b = Number(batch), s = Number(seq), n = Number(iterations);
const session = await ort.InferenceSession.create(model, {
  executionProviders: ['cpu'],
  graphOptimizationLevel: 'all',
  intraOpNumThreads: Number(threads),
  interOpNumThreads: 1,
  executionMode: 'sequential',
  extra: { session: { force_spinning_stop: '1', 'intra_op.allow_spinning': '0', 'inter_op.allow_spinning': '0' } },
});
// The ids the C++ side sends: (row * 31 + column * 7) % 7999 + 1.
const ids = new BigInt64Array(b * s);
const mask = new BigInt64Array(b * s);
for (let r = 0; r < b; ++r) {
  for (let c = 0; c < s; ++c) {
    ids[r * s + c] = BigInt(((r * 31 + c * 7) % 7999) + 1);
    mask[r * s + c] = 1n;
  }
}
const feeds = () => ({
  input_ids: new ort.Tensor('int64', ids, [b, s]),
  attention_mask: new ort.Tensor('int64', mask, [b, s]),
});
await session.run(feeds(), ['dense_vecs']);  // warm-up
const start = process.hrtime.bigint();
for (let i = 0; i < n; ++i) await session.run(feeds(), ['dense_vecs']);
const seconds = Number(process.hrtime.bigint() - start) / 1e9;
console.log(`embeddings_per_second ${(b * n) / seconds}`);
