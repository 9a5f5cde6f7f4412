// Second-stage encoder: writes a byte sequence as the stream that
// KV_WCodec_2nd_decode reads back.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace KVZns {

struct SecondStageOptions {
  // Distances the parse keeps open from group to group; 1 is a greedy parse.
  std::uint32_t max_states = 16;
  // A state whose cost exceeds the best by more than this many bits is dropped.
  std::int32_t margin = 24;
  // Earlier places of the group's two units tried as new distances.
  std::uint32_t chain_depth = 8;
  // One row of the plane in units, 0 when rows do not end on a unit. Every
  // group tries distances 1, 2 and this row; a parse with more than one
  // state also 4 and the row plus or minus 2.
  std::uint32_t row = 0;
};

// Codes `data` (at least 16 bytes, the first block; at most 2^31 - 1) as a
// second-stage stream. Each group of two units takes the current distance,
// a distance to an earlier place of the same two units, or a fixed one; each
// unit is then a copy, an XOR with an entry of difftableKVZ or a literal; each
// block of eight units is a flagged block, eight copies or sixteen literal
// bytes. The parse keeps the cheapest ways to every open distance, block by
// block, and takes the cheapest way through. It never writes a flagged block
// whose four groups all select a new distance while all its units are
// literals or XORs: that block's last decision would need a sixteenth bit
// that the format's bit window does not guarantee.
std::vector<std::uint8_t> KV_WCodec_2nd_encode(std::span<const std::uint8_t> data,
                                               const SecondStageOptions& options);

// The size of the stream that KV_WCodec_2nd_encode writes with a greedy parse
// ({1, 0, 1, row}), found without writing it: how a caller weighs candidates.
std::uint64_t second_stage_greedy_size(std::span<const std::uint8_t> data, std::uint32_t row);

}  // namespace KVZns
