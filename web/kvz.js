// SPDX-License-Identifier: MIT
// kvz's decoder as an ES module, compiled to WebAssembly:
//   import {decode, decodeLegacy, salvage, KvzError} from './kvz.js';
//   const {width, height, colourType, header, rgba} = decode(bytes, 'photo.kv');
//   const {anatomy, heatmap} = explain(bytes, 'photo.kv');
// rgba holds width x height pixels of 8-bit red, green, blue, alpha, with the
// colour meaning of `kvz decode`'s PNG output; header holds the fields of
// `kvz info --json`. A refused file throws a KvzError with the library's
// message, its code name ("truncated_data") and the byte offset (-1 for none);
// so does memory that runs out ("out_of_memory"), and the next call works.
// explain gives where the file's bytes go, as `kvz explain --json` prints it,
// and the heat map of its bits per 8x8 tile, as `kvz explain --heatmap` draws it.
// decode, salvage and decodeLegacy take {into}, an array to reuse for rgba:
//   decode(bytes, name, {into: imageData.data})
// Works in browsers and in Node 18 or later.
import createKvz from './kvz_wasm.mjs';

export class KvzError extends Error {
  constructor({message, code, offset}) {
    super(message);
    this.name = 'KvzError';
    this.code = code;
    this.offset = offset;
  }
}

// In Node there is no fetch of a file URL: pass the module's bytes instead.
const kvz = await createKvz(globalThis.process?.versions?.node
  ? {wasmBinary: (await import('node:fs')).readFileSync(new URL('./kvz_wasm.wasm', import.meta.url))}
  : {});

// The kind of a typed array, from the array itself (undefined for anything
// else), so that no prototype can pass another object off as one.
const typedArrayKind =
  Object.getOwnPropertyDescriptor(Object.getPrototypeOf(Uint8Array.prototype), Symbol.toStringTag).get;

// The caller's array for the RGBA pixels, undefined for a new one.
function output(into) {
  const kind = typedArrayKind.call(into);
  if (into === undefined || kind === 'Uint8ClampedArray' || kind === 'Uint8Array') return into;
  throw new TypeError(`into is ${Object.prototype.toString.call(into)}, not a Uint8ClampedArray or Uint8Array`);
}

function outcome(result, into) {
  if (result.error) throw new KvzError(result.error);
  if (result.shortOutput !== undefined) {
    throw new RangeError(`into holds ${into.length} bytes; the image's RGBA pixels take ${result.shortOutput}`);
  }
  return result;
}

// bytes: a Uint8Array holding a KV container; name: the file's name, for
// header.file; into: a Uint8ClampedArray or Uint8Array of at least width x
// height x 4 bytes, whose first ones become rgba (else rgba is a new array).
export function decode(bytes, name = '', {into} = {}) {
  return outcome(kvz.decode(bytes, name, output(into)), into);
}

// As decode, and a damaged container gives the rows decoded whole before the
// first refusal (the rest transparent black) with salvage: {rowsSalvaged,
// rows, bytesUsed, code, offset, message}; an intact one gives salvage.code
// 'ok'. Throws a KvzError only when no row is kept.
export function salvage(bytes, name = '', {into} = {}) {
  return outcome(kvz.salvage(bytes, name, output(into)), into);
}

// A legacy buffer; form 16 (16-byte header, 4 bytes a pixel) or 12 (12-byte
// header, 2 bytes a pixel). Gives {width, height, bytesPerPixel, rgba}; into as for decode.
export function decodeLegacy(bytes, form, {into} = {}) {
  if (form !== 16 && form !== 12) throw new RangeError(`legacy form ${form} is neither 16 nor 12`);
  return outcome(kvz.decodeLegacy(bytes, form, output(into)), into);
}

// Where the bytes of a KV container go: {anatomy, heatmap}. anatomy is the
// document of `kvz explain --json` (for a refused file too, with its error);
// heatmap, for a file that decodes, is {width, height, legendRows, scaleTop,
// rgba}: width x (height + legendRows) pixels of 8-bit RGBA, the picture's
// tiles cold (no bits) to hot (scaleTop bits per pixel or more), then the scale.
export function explain(bytes, name = '') {
  return outcome(kvz.explain(bytes, name));
}
