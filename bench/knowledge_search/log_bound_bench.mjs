// Whether the knowledge stores' write-ahead logs stay bounded through a
// large import that is stopped and started again, with the real `ombrix`
// program on a fresh data folder with the imported generated test model (as
// in growth_bench.mjs): a CSV of one word per line that no other line holds
// (the full-text statistics' worst case) is added with knowledge_add_files;
// RESTARTS times, KILL_AFTER seconds after a start, the program is stopped
// (SIGTERM and SIGKILL in turn) and started again on the same data; then the
// import is followed until it settles or LIMIT_SECONDS pass. Every file
// ending in "-wal" below the data folder is looked at every 100 ms
// throughout, and the largest size each reached is reported for each start.
//
// After the import, the program is stopped and started RESTARTS more times
// with nothing to do, and the size of every store file is compared before
// and after: a restart alone should grow none.
//
//   unshare -n sh -c 'ip link set lo up && node bench/knowledge_search/log_bound_bench.mjs [MEGABYTES (100)]'
//
// OMBRIX_BUILD names the build folder (build/release by default);
// RESTARTS (3), KILL_AFTER (40), LIMIT_SECONDS (900); BENCH_KEEP=1 keeps the
// data folder.

import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { invoker, programHome, sleep, startProgram, waitEngineReady, waitUntil, writeModelBundle } from './program_session.mjs';

const sourceDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const buildDir = path.resolve(sourceDir, process.env.OMBRIX_BUILD ?? 'build/release');
const program = path.join(buildDir, 'bin', 'ombrix');
const modelGraph = path.join(buildDir, 'test_models', 'embed', 'model_quantized.onnx');
const megabytes = Number(process.argv[2] ?? 100);
const restarts = Number(process.env.RESTARTS ?? 3);
const killAfterSeconds = Number(process.env.KILL_AFTER ?? 40);
const limitSeconds = Number(process.env.LIMIT_SECONDS ?? 900);
const kLogLimitBytes = 16 * 1024 * 1024;
const kSampleMs = 100;

function writeUniqueWords(file) {
  const out = fs.openSync(file, 'w');
  const target = megabytes * 1024 * 1024;
  let written = 0;
  let chunk = '';
  for (let row = 0; written + chunk.length < target; row++) {
    let word = 'q';
    for (let rest = row; rest > 0; rest = Math.floor(rest / 26)) word += String.fromCharCode(97 + (rest % 26));
    chunk += `${word}\n`;
    if (chunk.length > 1 << 20) {
      written += fs.writeSync(out, chunk);
      chunk = '';
    }
  }
  fs.writeSync(out, chunk);
  fs.closeSync(out);
}

const { home, dataRoot, env } = programHome('ombrix-log-bound-bench-');
env.OMBRIX_MODEL_HUB_CONFIG = path.join(home, 'hub.json');
const { invoke, must } = invoker(program, env);

function filesBelow(folder, keep) {
  const found = [];
  const walk = (at) => {
    let entries;
    try {
      entries = fs.readdirSync(at, { withFileTypes: true });
    } catch {
      return; // removed while it was read
    }
    for (const entry of entries) {
      const full = path.join(at, entry.name);
      if (entry.isDirectory()) {
        if (entry.name !== 'staging') walk(full);
      } else if (keep(entry.name)) {
        found.push(full);
      }
    }
  };
  walk(folder);
  return found;
}

function sizeOf(file) {
  try {
    return fs.statSync(file).size;
  } catch {
    return null;
  }
}

// The largest size each log reached since the last reset.
class LogWatch {
  peaks = new Map();
  samples = 0;

  constructor() {
    this.timer = setInterval(() => this.sample(), kSampleMs);
  }

  sample() {
    this.samples++;
    for (const file of filesBelow(dataRoot, (name) => name.endsWith('-wal'))) {
      const size = sizeOf(file);
      if (size !== null && size > (this.peaks.get(file) ?? -1)) this.peaks.set(file, size);
    }
  }

  take() {
    this.sample();
    const peaks = this.peaks;
    this.peaks = new Map();
    return peaks;
  }

  stop() {
    clearInterval(this.timer);
  }
}

const mib = (bytes) => (bytes / (1 << 20)).toFixed(1);

function reportPeaks(label, peaks) {
  const parts = [...peaks]
    .sort((a, b) => b[1] - a[1])
    .map(([file, size]) => `${path.relative(dataRoot, file)} ${mib(size)} MiB${size > kLogLimitBytes ? ' (over)' : ''}`);
  console.log(`${label}: largest logs ${parts.join(', ') || 'none'}`);
  return [...peaks.values()].every((size) => size <= kLogLimitBytes);
}

const start = () => startProgram(program, env, home);

async function stop(child, signal) {
  child.kill(signal);
  const stopped = await Promise.race([child.exited.then(() => true), sleep(30000).then(() => false)]);
  if (!stopped) {
    child.kill('SIGKILL');
    await child.exited;
  }
}

const ready = () => waitEngineReady(invoke);

async function documentEntry() {
  const listed = await invoke('knowledge_list_documents');
  return listed.ok ? listed.value.documents?.[0] : undefined;
}

function describe(entry) {
  if (!entry) return 'not listed';
  const progress = entry.progress ? ` ${entry.progress.leavesWritten} of ${entry.progress.leavesTotal} leaves` : '';
  return `${entry.parseStatus}${progress}`;
}

// When the file was added, and when its first leaves were listed as stored
// (milliseconds of the bench's clock).
const importTimes = { added: null, firstLeaves: null };

// Follows the import for `seconds` or until it settles; true when it settled.
async function follow(seconds) {
  const began = performance.now();
  while (performance.now() - began < seconds * 1000) {
    const entry = await documentEntry();
    if (importTimes.firstLeaves === null && (entry?.progress?.leavesWritten ?? 0) > 0) {
      importTimes.firstLeaves = performance.now();
      console.log(`first leaves listed ${((importTimes.firstLeaves - importTimes.added) / 1000).toFixed(1)} s after the add`);
    }
    if (entry && entry.parseStatus !== 'pending') {
      console.log(`settled ${((performance.now() - importTimes.added) / 1000).toFixed(1)} s after the add`);
      return true;
    }
    await sleep(500);
  }
  return false;
}

function storeSizes() {
  const sizes = new Map();
  for (const file of filesBelow(path.join(dataRoot, 'knowledge'), (name) => !name.endsWith('-shm'))) {
    sizes.set(path.relative(dataRoot, file), sizeOf(file));
  }
  return sizes;
}

async function main() {
  const input = path.join(home, 'unique-words.csv');
  writeUniqueWords(input);
  writeModelBundle(modelGraph, path.join(home, 'bundle'), env.OMBRIX_MODEL_HUB_CONFIG);
  console.log(`input of ${mib(fs.statSync(input).size)} MiB, one word per line, no two alike`);

  const watch = new LogWatch();
  let child = start();
  let bounded = true;
  try {
    await waitUntil('the knowledge service', async () => (await invoke('knowledge_status')).ok, 120);
    const imported = await must('knowledge_model_import', { input: { capability: 'embedding' } }, ['--pick', path.join(home, 'bundle')]);
    if (imported.cancelled) throw new Error('the model import was cancelled');
    await ready();
    await must('knowledge_add_files', {}, ['--pick', input]);
    importTimes.added = performance.now();
    watch.take();
    let settled = false;
    for (let restart = 1; restart <= restarts && !settled; restart++) {
      settled = await follow(killAfterSeconds);
      const signal = restart % 2 === 1 ? 'SIGTERM' : 'SIGKILL';
      const entry = await documentEntry();
      await stop(child, signal);
      bounded = reportPeaks(`start ${restart}, ${describe(entry)}, then ${signal}`, watch.take()) && bounded;
      child = start();
      await ready();
    }
    const began = performance.now();
    settled = settled || (await follow(limitSeconds));
    const entry = await documentEntry();
    bounded =
      reportPeaks(
        `last start, ${settled ? 'settled' : `not settled within ${limitSeconds} s`} after ${((performance.now() - began) / 1000).toFixed(0)} s: ${describe(entry)}`,
        watch.take(),
      ) && bounded;

    // Restarts with nothing to do: only once the import has settled, or
    // the import's own writes would be taken for the restarts'.
    await stop(child, 'SIGTERM');
    child = null;
    if (settled) {
      const before = storeSizes();
      for (let restart = 1; restart <= restarts; restart++) {
        child = start();
        await ready();
        await sleep(2000);
        await stop(child, 'SIGTERM');
        child = null;
      }
      const after = storeSizes();
      const grown = [...after].filter(([file, size]) => size > (before.get(file) ?? 0));
      bounded = reportPeaks(`${restarts} idle restarts`, watch.take()) && bounded;
      for (const [file, size] of after) {
        const was = before.get(file);
        if (was !== size) console.log(`  ${file}: ${was ?? 'absent'} -> ${size ?? 'absent'} bytes`);
      }
      console.log(`idle restarts grew ${grown.length === 0 ? 'no store file' : grown.map(([file]) => file).join(', ')}`);
    } else {
      console.log('no idle restarts: the import had not settled');
    }
    console.log(`every log within ${mib(kLogLimitBytes)} MiB: ${bounded ? 'yes' : 'no'}`);
  } finally {
    watch.stop();
    if (child) child.kill('SIGKILL');
    if (!process.env.BENCH_KEEP) fs.rmSync(home, { recursive: true, force: true });
    else console.log(`kept ${home}`);
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
