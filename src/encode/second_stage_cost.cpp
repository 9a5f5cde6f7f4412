// SPDX-License-Identifier: MIT
#include "encode/second_stage_cost.h"

#include <bit>

#include "codec/difftable.h"
#include "common/bytes.h"

namespace kvz::detail {

// Turns input bytes into the units a parse compares, and builds the shared table that prices a
// unit by its XOR with an earlier one.
std::vector<std::uint16_t> block_units(std::span<const std::uint8_t> data) {
  // 40 bytes give 16 units; the last 8 bytes are left out.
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

XorIndex::XorIndex() {
  index_.fill(-1);
  bits_.fill(static_cast<std::uint8_t>(kLiteralBits));
  for (int i = 0; i < 256; ++i) {
    const std::uint16_t v = difftableKVZ[static_cast<std::size_t>(i)];
    index_[v] = static_cast<std::int16_t>(i);
    bits_[v] = static_cast<std::uint8_t>(kXorBits);
  }
  // Set after the loop, so that delta 0 costs a copy's bits even if the table holds 0.
  bits_[0] = static_cast<std::uint8_t>(kCopyBits);
}

const XorIndex& xor_index() {
  static const XorIndex table;
  return table;
}

}  // namespace kvz::detail
