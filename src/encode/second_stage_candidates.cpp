// SPDX-License-Identifier: MIT
#include "encode/second_stage_candidates.h"

#include <algorithm>
#include <bit>

namespace kvz::detail {

// Sizes the pair hash tables and lists the fixed distances a parse tries, from the input's size
// and layout alone.
int pair_table_bits(std::size_t data_size) {
  // 4096 bytes are 2048 units, of bit width 12: 4096 hash values.
  return std::clamp(static_cast<int>(std::bit_width(data_size / 2)), 8, 16);
}

std::vector<std::uint32_t> neighbour_distances(std::uint32_t row, bool all_neighbours, std::uint32_t pixel_bytes) {
  std::vector<std::uint32_t> fixed{1, 2};
  if (!all_neighbours && pixel_bytes == 4) fixed.erase(fixed.begin());
  if (all_neighbours && pixel_bytes == 3) fixed.push_back(3);
  if (all_neighbours) fixed.push_back(4);
  if (row > 4 && row + 2 <= kMaxDistance) {
    for (const std::uint32_t d : {row - 2, row, row + 2}) {
      // For row 6, row - 2 is 4, perhaps listed already; a repeat would waste a slot.
      if ((all_neighbours || d == row) && std::find(fixed.begin(), fixed.end(), d) == fixed.end()) fixed.push_back(d);
    }
  }
  return fixed;
}

}  // namespace kvz::detail
