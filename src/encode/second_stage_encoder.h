// SPDX-License-Identifier: MIT
// Second-stage encoder: writes a byte sequence as the stream that
// KV_WCodec_2nd_decode reads back.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace kvz::detail {

struct SecondStageOptions {
  // Distances from the hash chain that the parse keeps open, besides the
  // fixed neighbours (1, 2 and 4 units back, the row above and the units
  // either side of it), which it always keeps. For 3-byte pixels the
  // seventh neighbour takes the place of one where the vectors of slots
  // are full (see with_encoder).
  std::uint32_t open_distances = 4;
  // Earlier places of the group's two units tried as new distances.
  std::uint32_t chain_depth = 8;
  // One row of the plane in units, 0 when rows do not end on a unit.
  std::uint32_t row = 0;
  // False keeps fewer fixed distances (see neighbour_distances): a little
  // larger, and faster.
  bool all_neighbours = true;
  // True: a greedy parse in place of the shortest path, which weighs each
  // switch over two groups only and keeps two earlier places of a pair
  // (chain_depth up to 2; open_distances unused): a few percent larger,
  // and much faster.
  bool greedy = false;
  // The bytes of one of the plane's pixels: 4 is two units, 3 two pixels in
  // three units.
  std::uint32_t pixel_bytes = 1;
};

// Codes `data` (at least 16 bytes, the first block; at most 2^31 - 1) as a
// second-stage stream. Each group of two units takes the current distance,
// a distance to an earlier place of the same two units, or a fixed one; each
// unit is then a copy, an XOR with an entry of difftableKVZ or a literal; each
// block of eight units is a flagged block, eight copies or sixteen literal
// bytes. The parse keeps the cheapest ways to the neighbour distances and to
// a few distances of earlier repeats, group by group, and takes the cheapest
// way through. It never writes a flagged block
// whose four groups all select a new distance while all its units are
// literals or XORs: that block's last decision would need a sixteenth bit
// that the format's bit window does not guarantee.
std::vector<std::uint8_t> KV_WCodec_2nd_encode(std::span<const std::uint8_t> data, const SecondStageOptions& options);

// The size of the stream that KV_WCodec_2nd_encode writes with `options`,
// found without writing it: how a caller weighs candidate inputs.
std::uint64_t second_stage_size(std::span<const std::uint8_t> data, const SecondStageOptions& options);

}  // namespace kvz::detail
