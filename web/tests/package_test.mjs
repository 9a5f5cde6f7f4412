// SPDX-License-Identifier: MIT
// The npm package kvz-wasm as a JavaScript project gets it: installed from
// its tarball into a new project with no network, imported by its name in
// Node, it must decode every file to the pixels of `kvz decode` exactly, and
// its types must check against the way the page calls it.
//   node web/tests/package_test.mjs TARBALL SITE_DIR KVZ_TOOL WORK_DIR
import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {test} from 'node:test';
import {pathToFileURL} from 'node:url';
import {exhaustedPages, makeInputs} from './inputs.mjs';

const [tarball, site, tool, work] = process.argv.slice(2).map((p) => path.resolve(p));
fs.rmSync(work, {recursive: true, force: true});
const {at, kvz, kvFiles, infoOf, refusalMessage, legacyFiles, exhausting} = makeInputs(tool, path.join(work, 'files'));
const project = path.join(work, 'project');
const installed = path.join(project, 'node_modules/kvz-wasm');
fs.mkdirSync(project);
fs.writeFileSync(path.join(project, 'package.json'), JSON.stringify({name: 'consumer', private: true, type: 'module'}));
// An empty cache of its own and --offline: any fetch from a registry fails.
execFileSync('npm', ['install', '--offline', '--no-audit', '--no-fund', '--cache', path.join(work, 'npm-cache'), tarball],
  {cwd: project, stdio: ['ignore', 'ignore', 'inherit']});

// The RGBA pixels of `kvz decode`'s PAM output, RGB ones with alpha 255.
function toolRgba(name, ...options) {
  kvz('decode', ...options, name, '-o', `${name}.pam`);
  const pam = fs.readFileSync(at(`${name}.pam`));
  const end = pam.indexOf('ENDHDR\n') + 7;
  const depth = Number(/DEPTH (\d)/.exec(pam.subarray(0, end))[1]);
  const pixels = pam.subarray(end);
  if (depth === 4) return pixels;
  const rgba = Buffer.alloc(pixels.length / 3 * 4, 255);
  for (let i = 0, o = 0; i < pixels.length; i += 3, o += 4) pixels.copy(rgba, o, i, i + 3);
  return rgba;
}

test('the package names its version, licence, types and files', () => {
  const manifest = JSON.parse(fs.readFileSync(path.join(installed, 'package.json'), 'utf8'));
  assert.equal(path.basename(tarball), `kvz-wasm-${manifest.version}.tgz`);
  // The native tool's first line is its version; the second names its block kernel.
  assert.equal(`kvz ${manifest.version}`, kvz('--version').split('\n')[0]);
  assert.equal(manifest.license, 'MIT');
  assert.equal(manifest.type, 'module');
  assert.deepEqual(fs.readdirSync(installed).sort(),
    ['LICENSE', 'README.md', 'kvz.d.ts', 'kvz.js', 'kvz_wasm.mjs', 'kvz_wasm.wasm', 'package.json']);
  assert.match(fs.readFileSync(path.join(installed, 'LICENSE'), 'utf8'), /^MIT License/);
  // The browser test runs the page's copy of the module: it must be this one.
  for (const file of ['kvz.js', 'kvz_wasm.mjs', 'kvz_wasm.wasm']) {
    assert.ok(fs.readFileSync(path.join(installed, file)).equals(fs.readFileSync(path.join(site, file))), file);
  }
});

test('imported by name in Node, it decodes every file as the tool does, and goes on after memory runs out', () => {
  // Memory runs out first, in the same module that then decodes the rest.
  const jobs = [...exhausting.map((file) => ({file})), ...kvFiles.map((file) => ({file})), {file: 'corrupt.kv'},
    ...Object.entries(legacyFiles).map(([form, file]) => ({file, form: Number(form)}))];
  fs.writeFileSync(path.join(project, 'decode.mjs'), `
    import fs from 'node:fs';
    import {decode, decodeLegacy, KvzError} from 'kvz-wasm';
    const [folder, jobs] = [process.argv[2], JSON.parse(process.argv[3])];
    console.log(JSON.stringify(jobs.map(({file, form}) => {
      const bytes = new Uint8Array(fs.readFileSync(folder + '/' + file));
      try {
        const {rgba, ...rest} = form ? decodeLegacy(bytes, form) : decode(bytes, file);
        fs.writeFileSync(folder + '/' + file + '.rgba', rgba);
        return rest;
      } catch (e) {
        return {error: {isKvzError: e instanceof KvzError, name: e.name, message: e.message, code: e.code, offset: e.offset}};
      }
    })));`);
  const results = JSON.parse(execFileSync(process.execPath, [`--wasm-max-mem-pages=${exhaustedPages}`, 'decode.mjs', at(''),
    JSON.stringify(jobs)], {cwd: project, encoding: 'utf8'}));
  const outcome = Object.fromEntries(jobs.map(({file}, i) => [file, results[i]]));

  for (const file of exhausting) {
    const {error} = outcome[file];
    assert.deepEqual({...error, message: error.message.replace(/ for \d+ bytes$/, '')},
      {isKvzError: true, name: 'KvzError', message: 'out of memory', code: 'out_of_memory', offset: -1}, file);
  }
  // Coded planes of both kinds of pixel, so that the module's SIMD128 paths run:
  // the second stage's bit window and the interleave of two planes.
  for (const type of [4, 5]) {
    assert.ok(kvFiles.some((file) => infoOf[file].colour_type === type && infoOf[file].plane_modes.colour === 2),
      `a file of colour type ${type} in plane mode 2`);
  }
  for (const file of kvFiles) {
    const {width, height, colourType, header} = outcome[file];
    assert.deepEqual({width, height, colourType, header},
      {width: infoOf[file].width, height: infoOf[file].height, colourType: infoOf[file].colour_type, header: infoOf[file]},
      file);
    assert.ok(fs.readFileSync(at(`${file}.rgba`)).equals(toolRgba(file)), `${file}: RGBA`);
  }
  assert.deepEqual(outcome['corrupt.kv'].error,
    {isKvzError: true, name: 'KvzError', message: refusalMessage, code: 'missing_word', offset: 200});
  for (const [form, file] of Object.entries(legacyFiles)) {
    assert.equal(outcome[file].bytesPerPixel, form === '16' ? 4 : 2, file);
    assert.ok(fs.readFileSync(at(`${file}.rgba`)).equals(toolRgba(file, '--legacy', form)), `${file}: RGBA`);
  }
});

test('a caller\'s array takes the RGBA pixels of file after file, and one too short or of another type is refused', async () => {
  const {decode, salvage, decodeLegacy, KvzError} = await import(pathToFileURL(path.join(installed, 'kvz.js')));
  const size = (file) => infoOf[file].width * infoOf[file].height * 4;
  const large = [...kvFiles].sort((a, b) => size(b) - size(a))[0];
  const small = kvFiles.find((file) => size(file) < size(large));
  const read = (file) => new Uint8Array(fs.readFileSync(at(file)));
  const bytesOf = (array) => Buffer.from(array.buffer, array.byteOffset, array.length);
  const untouched = 0xa5;
  // Each call in turn into the same array: its view, its bytes, and the bytes after it as the call before left them.
  const calls = [
    ['decode', () => decode(read(large)), (into) => decode(read(large), large, {into})],
    ['decode of a smaller file', () => decode(read(small)), (into) => decode(read(small), small, {into})],
    ['salvage', () => salvage(read('cut.kv')), (into) => salvage(read('cut.kv'), 'cut.kv', {into})],
    ['decodeLegacy', () => decodeLegacy(read(legacyFiles[16]), 16), (into) => decodeLegacy(read(legacyFiles[16]), 16, {into})],
  ];
  for (const Kind of [Uint8ClampedArray, Uint8Array]) {
    const into = new Kind(size(large) + 64).fill(untouched);
    for (const [what, fresh, reused] of calls) {
      const before = into.slice();
      const expected = fresh().rgba;
      const {rgba} = reused(into);
      assert.ok(rgba instanceof Kind && rgba.buffer === into.buffer && rgba.byteOffset === 0, `${Kind.name}, ${what}`);
      assert.ok(bytesOf(rgba).equals(bytesOf(expected)), `${Kind.name}, ${what}`);
      assert.ok(bytesOf(into.subarray(rgba.length)).equals(bytesOf(before.subarray(rgba.length))),
        `${Kind.name}, ${what}: the bytes after the view`);
    }
    assert.ok(into.subarray(size(large)).every((byte) => byte === untouched), Kind.name);
  }
  // Refused with nothing written: an array one byte short, a refused file.
  const legacy12 = decodeLegacy(read(legacyFiles[12]), 12);
  const refusals = [
    ['decode', (into) => decode(read(small), '', {into}), size(small) - 1, RangeError],
    ['salvage', (into) => salvage(read('cut.kv'), '', {into}), size('type5.kv') - 1, RangeError],
    ['decodeLegacy', (into) => decodeLegacy(read(legacyFiles[12]), 12, {into}),
      legacy12.width * legacy12.height * 4 - 1, RangeError],
    ['a refused file', (into) => decode(read('corrupt.kv'), '', {into}), size('sample.kv'), KvzError],
  ];
  for (const [what, call, length, error] of refusals) {
    const into = new Uint8ClampedArray(length).fill(untouched);
    assert.throws(() => call(into), error, what);
    assert.ok(into.every((byte) => byte === untouched), what);
  }
  for (const into of [new Float32Array(size(small)), new Array(size(small)).fill(0), new ArrayBuffer(size(small)), null,
    Object.create(Uint8Array.prototype), 'pixels']) {
    assert.throws(() => decode(read(small), '', {into}), TypeError, Object.prototype.toString.call(into));
  }
});

test('its types check against the page\'s calls', () => {
  fs.writeFileSync(path.join(project, 'tsconfig.json'), JSON.stringify({compilerOptions:
    {strict: true, noEmit: true, module: 'nodenext', moduleResolution: 'nodenext', target: 'es2022', types: []}}));
  fs.writeFileSync(path.join(project, 'calls.ts'), `
    import {decode, decodeLegacy, salvage, KvzError, type Header} from 'kvz-wasm';
    export function calls(bytes: Uint8Array): [number, string, Uint8ClampedArray, number] {
      const {width, height, colourType, header, rgba} = decode(bytes, 'photo.kv');
      const fields: Header = header;
      const alpha: number | null = fields.plane_modes.alpha;
      const legacy = decodeLegacy(bytes, 12);
      // @ts-expect-error: the legacy form is 16 or 12
      decodeLegacy(bytes, 13);
      const reused: Uint8Array = decode(bytes, undefined, {into: new Uint8Array(width * height * 4)}).rgba;
      const kept: Uint8ClampedArray = salvage(bytes, '', {into: rgba}).rgba;
      decodeLegacy(bytes, 16, {into: reused});
      // @ts-expect-error: into is a Uint8ClampedArray or Uint8Array
      decode(bytes, '', {into: new Float32Array(4)});
      try {
        decode(bytes);
      } catch (e) {
        if (e instanceof KvzError) return [e.offset, e.code, legacy.rgba, legacy.bytesPerPixel];
      }
      return [width * height * colourType + (alpha ?? 0) + reused.length, fields.file, kept, legacy.width];
    }`);
  execFileSync('tsc', ['-p', project], {cwd: project, stdio: 'inherit'});
});
