/*
 * Prepares what the second-stage parse and writer work from: the 16-bit units of the whole blocks,
 * the cost and index of every possible XOR between two units, and the fixed distances to try.
 */
#include "codec/second_stage_stream.h"

#include <algorithm>
#include <bit>

#include "codec/plane_codec.h"

namespace kvz::detail {

std::vector<std::uint16_t> block_units(std::span<const std::uint8_t> data) {
  // Dividing first drops a trailing part block: 40 bytes give 16 units, not 20.
  std::vector<std::uint16_t> units(data.size() / 16 * 8);
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(units.data(), data.data(), 2 * units.size());
  } else {
    for (std::size_t k = 0; k < units.size(); ++k) {
      units[k] = load_le16(&data[2 * k]);
    }
  }
  return units;
}

int pair_table_bits(std::size_t data_size) {
  // 4096 bytes hold 2048 units, so 12 bits.
  return std::clamp(static_cast<int>(std::bit_width(data_size / 2)), 8, 16);
}

XorIndex::XorIndex() {
  // A negative index tells the writer to store the unit as a literal.
  index_.fill(-1);
  bits_.fill(static_cast<std::uint8_t>(kLiteralBits));
  for (int i = 0; i < 256; ++i) {
    const std::uint16_t v = difftableKVZ[static_cast<std::size_t>(i)];
    index_[v] = static_cast<std::int16_t>(i);
    bits_[v] = static_cast<std::uint8_t>(kXorBits);
  }
  // Set after the loop, so a zero change costs a copy whatever the table holds.
  bits_[0] = static_cast<std::uint8_t>(kCopyBits);
}

const XorIndex& xor_index() {
  static const XorIndex table;
  return table;
}

std::vector<std::uint32_t> neighbour_distances(std::uint32_t row, bool all_neighbours, bool two_unit_pixels) {
  std::vector<std::uint32_t> fixed{1, 2};
  if (!all_neighbours && two_unit_pixels) fixed.erase(fixed.begin());
  if (all_neighbours) fixed.push_back(4);
  if (row > 4 && row + 2 <= kMaxDistance) {
    for (const std::uint32_t d : {row - 2, row, row + 2}) {
      // With all neighbours, row 6 adds only 6 and 8, as 4 is already there.
      if ((all_neighbours || d == row) && std::find(fixed.begin(), fixed.end(), d) == fixed.end()) fixed.push_back(d);
    }
  }
  return fixed;
}

}  // namespace kvz::detail
