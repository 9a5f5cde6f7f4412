// SPDX-License-Identifier: MIT
// The files the web tests decode, written by the kvz tool into WORK_DIR:
// a picture with varying alpha and an odd width encoded as every colour
// type, the sample, a corrupt file, one cut short, two legacy buffers, and two large files
// that exhaust a WebAssembly memory capped at exhaustedPages pages.
import assert from 'node:assert/strict';
import {execFileSync, spawnSync} from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {fileURLToPath} from 'node:url';
// A fresh clone has no node_modules: say how to get them, not only what is missing.
let PNG;
try {
  ({PNG} = await import('pngjs'));
} catch (e) {
  console.error(`${e.message}\nThe web tests need their npm packages: npm ci --prefix web/tests`);
  process.exit(1);
}

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');

// 24 MiB: the module starts with 16, so it can grow a little. One large file
// needs more for its pixels alone (the library's allocation fails), the other
// for its pixels and their RGBA copy (the module's own allocation fails).
export const exhaustedPages = 384;

// A PAM image of width x height opaque pixels of one colour.
function pam(file, width, height) {
  const header = `P7\nWIDTH ${width}\nHEIGHT ${height}\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n`;
  fs.writeFileSync(file, Buffer.concat([Buffer.from(header), Buffer.alloc(width * height * 4, 0xff)]));
}

export function makeInputs(tool, work) {
  fs.rmSync(work, {recursive: true, force: true});
  fs.mkdirSync(work, {recursive: true});
  const at = (name) => path.join(work, name);
  const kvz = (...args) => execFileSync(tool, args, {cwd: work, encoding: 'utf8'});

  const picture = new PNG({width: 37, height: 23});
  for (let y = 0; y < 23; y++) {
    for (let x = 0; x < 37; x++) {
      picture.data.set([x * 7, y * 11, (x * y) & 255, 255 - x * 3 - y], (y * 37 + x) * 4);
    }
  }
  fs.writeFileSync(at('picture.png'), PNG.sync.write(picture));
  const kvFiles = ['sample.kv'];
  fs.copyFileSync(path.join(root, 'examples/sample.kv'), at('sample.kv'));
  for (let type = 0; type <= 7; type++) {
    kvz('encode', '--type', String(type), 'picture.png', '-o', `type${type}.kv`);
    kvFiles.push(`type${type}.kv`);
  }
  for (const name of kvFiles) kvz('decode', name, '-o', `${name}.png`);
  const infoOf = Object.fromEntries(kvFiles.map((name) => [name, JSON.parse(kvz('info', '--json', name))]));

  fs.writeFileSync(at('corrupt.kv'), fs.readFileSync(at('sample.kv')).subarray(0, 200));
  const refusal = spawnSync(tool, ['decode', 'corrupt.kv', '-o', 'corrupt.png'], {cwd: work, encoding: 'utf8'});
  assert.equal(refusal.status, 1);
  const refusalMessage = refusal.stderr.split('\n')[0].replace('kvz: corrupt.kv: ', '');

  // A file cut short, and what `kvz decode --salvage` keeps of it.
  const type5 = fs.readFileSync(at('type5.kv'));
  fs.writeFileSync(at('cut.kv'), type5.subarray(0, Math.floor(type5.length * 3 / 4)));
  const salvage = (...args) => spawnSync(tool, ['decode', '--salvage', 'cut.kv', '-o', 'cut.kv.png', '-f', ...args],
    {cwd: work, encoding: 'utf8'});
  const said = salvage();
  assert.equal(said.status, 1);
  const salvageMessage = said.stderr.split('\n')[0].replace('kvz: cut.kv: ', '');
  const salvageReport = JSON.parse(salvage('--json').stdout);

  const manifest = JSON.parse(fs.readFileSync(path.join(root, 'tests/conformance/manifest.json'), 'utf8'));
  const legacyFiles = {};
  for (const form of [16, 12]) {
    const vector = manifest.vectors.find((v) => v.kind === 'legacy' && v.form === form && !v.error);
    const name = `legacy${form}.bin`;
    fs.writeFileSync(at(name), Buffer.from(vector.hex, 'hex'));
    kvz('decode', '--legacy', String(form), name, '-o', `${name}.png`);
    legacyFiles[form] = name;
  }

  const exhausting = [['pixels.kv', 2560, 2560], ['rgba.kv', 2048, 2048]].map(([name, width, height]) => {
    pam(at(`${name}.pam`), width, height);
    kvz('encode', '--level', 'fast', '-q', `${name}.pam`, '-o', name);
    fs.rmSync(at(`${name}.pam`));
    return name;
  });

  return {at, kvz, kvFiles, infoOf, refusalMessage, salvageReport, salvageMessage, legacyFiles, exhausting};
}
