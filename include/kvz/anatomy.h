// SPDX-License-Identifier: MIT
// Where a container's bytes go: its header, each plane's streams with what
// their items are, an account of every byte, and the bits spent on each 8x8
// tile of the picture.
//
// explain() walks the streams with the decoder itself, under the same limits
// and with the same refusals as decode(): an input costs it no more than a
// decode (beyond a cost per byte of plane mode 2's work memory and one number
// per tile, held against the same memory limit).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "kvz/decode.h"
#include "kvz/export.h"
#include "kvz/status.h"

namespace kvz {

// A second-stage stream (plane mode 2): the file bytes of its streams and
// what its blocks, distance selections and units were.
struct SecondStageAnatomy {
  std::uint64_t rebuilt_bytes = 0;  // S, the first-stage stream that it rebuilds
  // As laid out in the file: the head (12 bytes), B, Y and the word stream
  // as far as it was read.
  std::uint64_t bit_stream_bytes = 0, byte_stream_bytes = 0, word_stream_bytes = 0;
  std::uint64_t bits_read = 0, bytes_read = 0;  // of the bit and byte streams
  std::uint64_t first_blocks = 0, flagged_blocks = 0, copy_blocks = 0, literal_blocks = 0;
  std::uint64_t distance_kept = 0, distance_from_byte = 0, distance_from_word = 0;
  std::uint64_t copy_units = 0, literal_units = 0, xor_units = 0;
  std::uint64_t trailing_bytes = 0;  // S mod 16, from the byte stream
};

// A first-stage stream: in the file (plane mode 1) or rebuilt by the second
// stage (plane mode 2, where its bytes are counted in the rebuilt stream).
struct FirstStageAnatomy {
  std::uint64_t stream_bytes = 0;
  std::uint64_t dictionary_entries = 0;                                // D
  std::uint64_t dictionary_bytes = 0, index_bytes = 0, run_bytes = 0;  // as laid out: 4 D, I, R
  std::uint64_t literal_bytes = 0;                                     // read, 4 a literal word
  std::uint64_t entries_used = 0;                                      // distinct entries referenced
  std::uint64_t references = 0, reference_words = 0;  // items that name an entry, and the words they give
  std::uint64_t literal_words = 0;
  std::uint64_t trailing_bytes = 0;  // the plane's last 0 to 3 bytes
};

struct PlaneAnatomy {
  std::string name;              // "plane", "colour plane" or "alpha plane"
  std::int32_t mode = 0;         // 1 or 2; 0 for raw bytes
  std::uint64_t offset = 0;      // where its data starts in the container
  std::uint64_t file_bytes = 0;  // the bytes of the file it takes, as the account gives them
  std::uint64_t decoded_bytes = 0;
  double bits_per_pixel = 0;  // file_bytes x 8 over the frame's pixels
  bool has_second_stage = false, has_first_stage = false;
  SecondStageAnatomy second;
  FirstStageAnatomy first;
};

// One run of file bytes in the account.
struct AccountPart {
  std::string name;  // "header", "plane: bit stream", ..., "unused", "trailing bytes", "not reached"
  std::uint64_t offset = 0;
  std::uint64_t bytes = 0;
};

struct Anatomy {
  std::uint64_t file_bytes = 0;
  bool header_read = false;  // false: the header itself was refused
  Header header;
  std::vector<PlaneAnatomy> planes;
  // Every byte of the file in exactly one part, in file order: the parts'
  // bytes add up to file_bytes. After a refusal the bytes not reached are a
  // part of their own.
  std::vector<AccountPart> account;
  double bits_per_pixel = 0;  // the file's bits over the frame's pixels
  // Bits of the file that each 8x8 tile's pixels cost (tiles at the right
  // and bottom edges may be smaller), rows of tiles_across, top-down. Items
  // spread their bytes over the bytes they decode to; the header, the streams'
  // heads and what nothing decodes to are in no tile. Empty before the frame
  // is decoded.
  std::uint32_t tiles_across = 0, tiles_down = 0;
  std::vector<double> tile_bits;
  Status status;  // the refusal that ended the walk, or ok
};

// Walks the container as decode() does and describes it in `anatomy`, which
// it fills in every case: after a refusal (also returned) with what was read
// up to it.
KVZ_API Status explain(std::span<const std::uint8_t> container, Anatomy& anatomy, const Limits& limits = {});

}  // namespace kvz
