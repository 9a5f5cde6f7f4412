// SPDX-License-Identifier: MIT
// The types of kvz.js.

/** The header's fields as `kvz info --json` prints them: what they mean, then the parsed record as it is. */
export interface Header {
  file: string;
  ok: true;
  width: number;
  height: number;
  colour_type: number;
  bits_per_pixel: number;
  has_alpha: boolean;
  header_size: number;
  animated: boolean;
  frame_count: number;
  raw: boolean;
  /** alpha is null for a colour type without an alpha plane. */
  plane_modes: {colour: number; alpha: number | null};
  /** null for a colour type without an alpha plane. */
  alpha_plane_offset: number | null;
  decoded_size: number;
  /** Every field of the decoder-info record, named after the header bits it comes from (man kvz, JSON). */
  record: {
    width: number;
    height: number;
    bits_per_pixel: number;
    has_alpha: boolean;
    colour_type: number;
    header_size: number;
    alpha_plane_offset: number;
    is_animated: boolean;
    is_raw: boolean;
    byte4_bit6: boolean;
    animation_bit: boolean;
    byte4_bits0to4: number;
    frame_count: number;
    anim_word18: number;
    anim_word20: number;
    anim_byte22: number;
    byte5_bits0to2: number;
    version: {
      version_header_size: number;
      version: number;
      is_multi_frame: boolean;
      reserved4: number;
      reserved5: number;
      byte5_bit7: boolean;
      byte4_bits0to4: number;
      reserved8: number;
      reserved9: number;
    };
    colour_plane_mode: number;
    alpha_plane_mode: number;
  };
}

/** An array that a decode writes its RGBA pixels into. */
export type Pixels = Uint8ClampedArray | Uint8Array;

/** A caller's array to reuse for rgba (an `ImageData`'s data, the last call's rgba ...). */
export interface Into<P extends Pixels> {
  /** At least width x height x 4 bytes; rgba is a view of its first width x height x 4, and the bytes after those
   * stay as they were. A shorter one throws a RangeError once the header is read, with nothing decoded or
   * written; anything but a Uint8ClampedArray or Uint8Array throws a TypeError. */
  into: P;
}

export interface DecodedImage<P extends Pixels = Uint8ClampedArray> {
  width: number;
  height: number;
  colourType: number;
  header: Header;
  /** width x height pixels of 8-bit red, green, blue, alpha: the pixels of `kvz decode`'s PNG output. */
  rgba: P;
}

export interface LegacyImage<P extends Pixels = Uint8ClampedArray> {
  width: number;
  height: number;
  bytesPerPixel: number;
  rgba: P;
}

/** Why a file was refused, or memory ran out ("out_of_memory"). */
export class KvzError extends Error {
  constructor(error: {message: string; code: string; offset: number});
  readonly name: 'KvzError';
  /** The library's code name, e.g. "truncated_data". */
  readonly code: string;
  /** The byte of the input concerned; -1 for none. */
  readonly offset: number;
}

/** Decodes a KV container; name becomes header.file. Throws KvzError for a refused file. */
export function decode(bytes: Uint8Array, name?: string): DecodedImage;
/** As decode, with the RGBA pixels in the caller's array. */
export function decode<P extends Pixels>(bytes: Uint8Array, name: string | undefined, options: Into<P>): DecodedImage<P>;

/** What a salvage kept: rows decoded whole before the first refusal, where decoding stopped, and the refusal. */
export interface SalvageReport {
  rowsSalvaged: number;
  rows: number;
  bytesUsed: number;
  /** "ok" for an intact file. */
  code: string;
  /** -1 when the refusal names no byte of the file. */
  offset: number;
  message: string;
}

/** As decode, and a damaged container gives its kept rows (the rest transparent black); throws KvzError only
 * when no row is kept. */
export function salvage(bytes: Uint8Array, name?: string): DecodedImage & {salvage: SalvageReport};
export function salvage<P extends Pixels>(bytes: Uint8Array, name: string | undefined, options: Into<P>):
  DecodedImage<P> & {salvage: SalvageReport};

/** Decodes a legacy buffer: form 16 (16-byte header, 4 bytes a pixel) or 12 (12-byte header, 2 bytes a pixel). */
export function decodeLegacy(bytes: Uint8Array, form: 16 | 12): LegacyImage;
export function decodeLegacy<P extends Pixels>(bytes: Uint8Array, form: 16 | 12, options: Into<P>): LegacyImage<P>;

/** The heat map of a decoded file's bits per 8x8 tile. */
export interface HeatMap {
  width: number;
  height: number;
  /** Rows of the colour scale below the picture's rows. */
  legendRows: number;
  /** The bits per pixel that the hottest colour stands for. */
  scaleTop: number;
  /** width x (height + legendRows) pixels of 8-bit red, green, blue, alpha. */
  rgba: Uint8ClampedArray;
}

export interface Anatomy {
  /** The document of `kvz explain --json`: file, ok, bytes, header, planes, account, bytes_accounted, ... */
  anatomy: {[field: string]: unknown; ok: boolean; bytes: number; bytes_accounted: number};
  /** Only for a file that decodes. */
  heatmap?: HeatMap;
}

/** Where the bytes of a KV container go, and its heat map. Throws KvzError only when memory runs out. */
export function explain(bytes: Uint8Array, name?: string): Anatomy;
