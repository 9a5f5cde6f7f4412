// SPDX-License-Identifier: MIT
// The WebAssembly module's decode speed beside the native library's, on the
// same KV files: the native side is kvz_file_decode_bench (decode alone, and
// decode + RGBA), the WebAssembly side kvz.js's decode() in Node, which
// decodes, turns the pixels into RGBA and copies them out. The two take turns
// on each file, 5 rounds, so that a busy machine slows both alike; rates are
// decoded bytes per second and ratios are medians over the rounds. Each
// WebAssembly measurement is a Node process of its own for one file (the
// viewer, too, decodes each file in a worker of its own): in one process for
// all files, what the files before left in the allocator moved a file's rate
// by up to 2x.
//   node web/tests/bench.mjs SITE_DIR NATIVE_BENCH FILE.kv...
import {execFileSync} from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

const [site, native, ...files] = process.argv.slice(2);
const {decode} = await import(path.resolve(site, 'kvz.js'));
const seconds = 0.2;
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const escape = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
const rounds = 5;

// Native rates of one file: {decode, 'decode+rgba'}.
function nativeRates(file) {
  const name = path.basename(file);
  const report = JSON.parse(execFileSync(native, [file, '--benchmark_format=json', '--benchmark_min_time=0.2',
    `--benchmark_filter=/${escape(name)}$`], {encoding: 'utf8'}));
  return Object.fromEntries(report.benchmarks.map((b) => [b.name.split('/')[0], b.bytes_per_second]));
}

// decode()'s rate on one file once its code is optimised: in this process
// with --rate FILE, and otherwise from such a process of its own.
function decodeRate(bytes, size) {
  const run = () => {
    let calls = 0;
    let elapsed = 0;
    const start = process.hrtime.bigint();
    while (elapsed < seconds) {
      decode(bytes);
      calls++;
      elapsed = Number(process.hrtime.bigint() - start) / 1e9;
    }
    return size * calls / elapsed;
  };
  run();  // WebAssembly starts in a baseline compiler and moves to the optimising one
  return run();
}
if (native === '--rate') {
  const bytes = new Uint8Array(fs.readFileSync(files[0]));
  console.log(decodeRate(bytes, decode(bytes).header.decoded_size));
  process.exit(0);
}
const wasmRate = (file) => Number(execFileSync(process.execPath, [process.argv[1], site, '--rate', file], {encoding: 'utf8'}));

const results = files.map((file) => {
  const bytes = new Uint8Array(fs.readFileSync(file));
  const {width, height, header} = decode(bytes);
  return {name: path.basename(file), file, width, height, size: header.decoded_size, rounds: []};
});
for (let r = 0; r < rounds; r++) {
  for (const result of results) {
    const rates = nativeRates(result.file);
    result.rounds.push({...rates, wasm: wasmRate(result.file)});
  }
}

const mb = (rate) => (rate / 1e6).toFixed(0);
console.log('| file | decoded MB | native decode | native decode + RGBA | WebAssembly decode() | WebAssembly / native + RGBA |');
console.log('|---|---|---|---|---|---|');
const ratios = [];
for (const {name, width, height, size, rounds: runs} of results) {
  const ratio = median(runs.map((run) => run.wasm / run['decode+rgba']));
  ratios.push(ratio);
  console.log(`| ${name} (${width} x ${height}) | ${(size / 1e6).toFixed(1)} | ${mb(median(runs.map((run) => run.decode)))} | ` +
    `${mb(median(runs.map((run) => run['decode+rgba'])))} | ${mb(median(runs.map((run) => run.wasm)))} | ${ratio.toFixed(2)} |`);
}
const geomean = Math.exp(ratios.reduce((sum, r) => sum + Math.log(r), 0) / ratios.length);
console.log(`\nWebAssembly / native decode + RGBA, geometric mean: ${geomean.toFixed(2)}`);
