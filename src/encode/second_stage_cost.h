// SPDX-License-Identifier: MIT
// What the second-stage stream spends on each decision, in bits (operands
// included), and the units a parse weighs them on:
//   distance selection: keep 1, byte distance 10, 16-bit distance 18;
//   unit in a flagged block: copy 0, XOR 9, literal 17 (the first block pays
//   one bit more for each unit, as it has no flag byte);
//   block: flagged 9 (code and flag byte) plus its groups, eight copies 2,
//   sixteen literal bytes 130.
// A unit's kind follows from its distance: a copy when the unit d back is
// equal, an XOR when the two differ by a table entry, else a literal. So a
// parse is a choice of distance per group of two units, plus a block kind
// per block.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "codec/plane_codec.h"

namespace kvz::detail {

inline constexpr std::uint32_t kMaxDistance = 65535;

inline constexpr int kCopyBits = 0, kXorBits = 9, kLiteralBits = 17;
inline constexpr int kKeepBits = 1, kByteDistanceBits = 10, kWordDistanceBits = 18;
inline constexpr int kFlaggedBlockBits = 9, kEightCopiesBits = 2, kLiteralBlockBits = 130;

inline int switch_bits(std::uint32_t distance) { return distance <= 255 ? kByteDistanceBits : kWordDistanceBits; }

// The size in bytes of a stream of `data_size` input bytes whose decisions
// and operands take `bits`: the header, the first two units as they stand,
// and the trailing bytes.
inline std::uint64_t stream_bytes(std::uint64_t bits, std::uint64_t data_size) {
  return kHeadBytes + 4 + (bits + 7) / 8 + data_size % 16;
}

// Whether the eight units from j on are those d back: a block of eight copies.
inline bool eight_copies(const std::uint16_t* units, std::uint32_t j, std::uint32_t d) {
  return d != 0 && d <= j && std::memcmp(units + j, units + j - d, 16) == 0;
}

// The little-endian 16-bit units of `data`'s whole blocks of 16 bytes.
std::vector<std::uint16_t> block_units(std::span<const std::uint8_t> data);

// Table entry -> its index, and delta -> the bits of a unit with that delta
// from the unit at its distance (copy, XOR or literal), one load for a parse.
class XorIndex {
 public:
  XorIndex();
  int operator[](std::uint16_t delta) const { return index_[delta]; }
  const std::uint8_t* unit_bits() const { return bits_.data(); }

 private:
  std::array<std::int16_t, 65536> index_;
  std::array<std::uint8_t, 65536> bits_;
};

const XorIndex& xor_index();

}  // namespace kvz::detail
