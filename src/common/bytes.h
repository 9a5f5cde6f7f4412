// SPDX-License-Identifier: MIT
// Unaligned little-endian loads and stores, the byte order of every stream
// and header field; the streams align nothing. One big-endian load, for the
// second stage's bit window.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "common/cpu.h"

#if KVZ_WASM_SIMD128
#include <wasm_simd128.h>
#endif

namespace kvz::detail {

// Moves integers to and from byte streams at any address, without state or bounds checks: the
// caller must own the 2, 4 or 8 bytes at the pointer. Bytes are reached singly, through memcpy or
// by an unaligned vector load, so no alignment rule is broken, and hosts of either byte order get
// the same values.
inline std::uint16_t load_le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

inline std::uint32_t load_le32(const std::uint8_t* p) {
  // Widened before shifting, since a top byte of 0x80 or more shifted by 24 would not fit a signed
  // int.
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Eight bytes as one number, the first byte lowest.
inline std::uint64_t load_le64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) {
    // Swaps neighbouring bytes, then 16-bit pairs, then halves: 0x0102030405060708 becomes
    // 0x0201040306050807, 0x0403020108070605 and at last 0x0807060504030201.
    v = ((v & 0x00FF00FF00FF00FFull) << 8) | ((v >> 8) & 0x00FF00FF00FF00FFull);
    v = ((v & 0x0000FFFF0000FFFFull) << 16) | ((v >> 16) & 0x0000FFFF0000FFFFull);
    v = v << 32 | v >> 32;
  }
  return v;
}

inline std::uint64_t load_be64(const std::uint8_t* p) {
#if KVZ_WASM_SIMD128
  const v128_t v = wasm_v128_load64_zero(p);
  // Lane 0 takes just the first eight indices, which put p[0] in the top byte; the other eight
  // only fill the shuffle.
  return wasm_u64x2_extract_lane(wasm_i8x16_shuffle(v, v, 7, 6, 5, 4, 3, 2, 1, 0, 8, 9, 10, 11, 12, 13, 14, 15), 0);
#elif KVZ_GNU_EXTENSIONS
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  return v;
#else
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
#endif
}

inline void store_le16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

inline void store_le32(std::uint8_t* p, std::uint32_t v) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(p, &v, 4);
  } else {
    // Byte i takes bits 8i to 8i + 7, so 0x12345678 is stored as 78 56 34 12.
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
}

inline void store_le64(std::uint8_t* p, std::uint64_t v) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(p, &v, 8);
  } else {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
}

}  // namespace kvz::detail
