// SPDX-License-Identifier: MIT
// First-stage encoder: writes a plane as the stream that KV_WCodec_1st_decode
// reads back (dictionary of 4-byte words, index stream, run stream, literal
// words; the plane's last P mod 4 bytes after the index codes).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace kvz::detail {

struct FirstStageOptions {
  // Shortest run of equal words that a dictionary reference may code. 1 gives
  // the smallest stream on its own; under the second stage, which codes short
  // runs of literal words almost for free, only long runs pay for a reference.
  // 0 means no dictionary at all.
  std::uint32_t min_run = 1;
  // Pads the index stream so that the literal stream starts on a multiple of
  // 4 bytes: the second stage then sees the plane's 2-byte pixels on its
  // 16-bit units and its 4-byte pixels on its groups of two units.
  bool align_literals = false;
};

// The finer choices of a dictionary, which a caller weighs by the size of
// the second stage's stream.
struct DictionaryShape {
  // Longest run that one reference codes, longer runs taking several; 0: no
  // limit. 1 gives every word of the dictionary its own item, so that the
  // index stream holds a code per word, as an indexed image does, whose
  // rows the second stage sets against each other.
  std::uint32_t max_run = 0;
  // Most dictionary entries, the most used; 0: as many as pay. 254 keeps
  // every index code to one byte.
  std::uint32_t max_entries = 0;
};

// Codes the P = plane.size() bytes of a plane (P / 4 words and P mod 4
// trailing bytes; P below 2^34, as a frame's planes are). Entries go into the dictionary by the bytes they save, the
// most referenced first, so that they get the shortest index codes; a
// dictionary that fits one-byte codes is kept in byte order instead.
std::vector<std::uint8_t> KV_WCodec_1st_encode(std::span<const std::uint8_t> plane, const FirstStageOptions& options,
                                               const DictionaryShape& shape = {});

}  // namespace kvz::detail
