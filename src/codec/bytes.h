// Unaligned little-endian loads and stores; the streams align nothing.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace KVZns {

inline std::uint16_t load_le16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

inline std::uint32_t load_le32(const std::uint8_t* p) {
  // Widened before shifting: a byte of 0x80 or more, promoted to int and shifted by 24, would
  // reach the sign bit.
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

inline std::uint64_t load_be64(const std::uint8_t* p) {
  std::uint64_t v;
  // memcpy because p may be unaligned; 8 bytes must be readable there.
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  return v;
}

}  // namespace KVZns
