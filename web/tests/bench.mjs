// The WebAssembly module's decode speed beside the native library's, on the
// same KV files, in one run: the native side is kvz_file_decode_bench
// (decode alone, and decode + RGBA), the WebAssembly side kvz.js's decode()
// in Node, which decodes, turns the pixels into RGBA and copies them out.
// Rates are decoded bytes per second, medians of 5 repetitions.
//   node web/tests/bench.mjs SITE_DIR NATIVE_BENCH FILE.kv...
import {execFileSync} from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

const [site, native, ...files] = process.argv.slice(2);
const {decode} = await import(path.resolve(site, 'kvz.js'));
const median = (values) => values.sort((a, b) => a - b)[Math.floor(values.length / 2)];

const report = JSON.parse(execFileSync(native, [...files, '--benchmark_format=json', '--benchmark_repetitions=5',
  '--benchmark_report_aggregates_only=true', '--benchmark_min_time=0.3'], {encoding: 'utf8', maxBuffer: 1 << 26}));
const nativeRate = {};
for (const b of report.benchmarks) {
  if (b.aggregate_name === 'median') nativeRate[b.run_name] = b.bytes_per_second;
}

function wasmRate(bytes) {
  const size = decode(bytes).header.decoded_size;
  const rates = [];
  for (let r = 0; r < 5; r++) {
    let calls = 0;
    const start = process.hrtime.bigint();
    let elapsed = 0;
    while (elapsed < 0.3) {
      decode(bytes);
      calls++;
      elapsed = Number(process.hrtime.bigint() - start) / 1e9;
    }
    rates.push(size * calls / elapsed);
  }
  return median(rates);
}

const mb = (rate) => (rate / 1e6).toFixed(0).padStart(8);
console.log(`${'file'.padEnd(40)} ${'MB'.padStart(6)} native decode  +rgba  wasm decode()  wasm/native(+rgba)`);
const ratios = [];
for (const file of files) {
  const bytes = new Uint8Array(fs.readFileSync(file));
  const name = path.basename(file);
  const wasm = wasmRate(bytes);
  const plain = nativeRate[`decode/${name}`];
  const rgba = nativeRate[`decode+rgba/${name}`];
  ratios.push(wasm / rgba);
  const size = (decode(bytes).header.decoded_size / 1e6).toFixed(1).padStart(6);
  console.log(`${name.padEnd(40)} ${size} ${mb(plain)}     ${mb(rgba)} ${mb(wasm)}        ${(wasm / rgba).toFixed(2)}`);
}
const geomean = Math.exp(ratios.reduce((s, r) => s + Math.log(r), 0) / ratios.length);
console.log(`geometric mean of wasm/native(+rgba): ${geomean.toFixed(2)}`);
