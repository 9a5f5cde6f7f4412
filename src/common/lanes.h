// SPDX-License-Identifier: MIT
// Eight 16-bit lanes (and eight bytes) for branch-free work on eight values
// at once. Lane sums and differences must fit 16 bits, as for scalars (the
// callers keep their values far from the limits); a comparison gives all ones
// in each lane where it holds, and select() takes from its second or third argument
// by such a mask; a scalar operand stands for itself in every lane. Bytes
// widen into lanes and lanes zip into 32-bit pairs, from which store_triples
// writes three bytes each: byte interleaving without a byte shuffle.
//
// With GNU vector extensions (g++, clang) they are vector types, which
// compilers keep in one register on every target. Without them, or with
// KVZ_PORTABLE, they are arrays whose operators do the same lane by lane in
// standard C++, with the same results.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "common/bytes.h"
#include "common/cpu.h"

namespace kvz::detail {

inline constexpr std::uint32_t kLanes = 8;

#if KVZ_GNU_EXTENSIONS

typedef std::int16_t Vec __attribute__((vector_size(16)));
typedef std::uint8_t ByteVec __attribute__((vector_size(8)));
typedef std::uint16_t Unsigned16 __attribute__((vector_size(16)));

inline Vec select(Vec mask, Vec a, Vec b) { return mask ? a : b; }
inline Vec vmin(Vec a, Vec b) { return a < b ? a : b; }
inline Vec vmax(Vec a, Vec b) { return a > b ? a : b; }
inline Vec splat(int v) { return Vec{} + static_cast<std::int16_t>(v); }
inline Vec lane_indexes() { return Vec{0, 1, 2, 3, 4, 5, 6, 7}; }
// Each lane's low byte.
inline ByteVec narrow(Vec v) { return __builtin_convertvector(v, ByteVec); }
// Each byte in a lane of its own, zero-extended.
inline Vec widen(ByteVec b) { return reinterpret_cast<Vec>(__builtin_convertvector(b, Unsigned16)); }
// Lanes 0 to 3 (zip_low) or 4 to 7 (zip_high) of a and b in turn: a0 b0 a1 b1 ...
inline Vec zip_low(Vec a, Vec b) { return __builtin_shufflevector(a, b, 0, 8, 1, 9, 2, 10, 3, 11); }
inline Vec zip_high(Vec a, Vec b) { return __builtin_shufflevector(a, b, 4, 12, 5, 13, 6, 14, 7, 15); }

// The two 64-bit halves of a Vec.
typedef std::uint64_t Halves __attribute__((vector_size(16)));
inline Halves halves(Vec v) { return reinterpret_cast<Halves>(v); }

inline std::int16_t lowest(Vec v) {
  v = vmin(v, __builtin_shufflevector(v, v, 4, 5, 6, 7, 0, 1, 2, 3));
  v = vmin(v, __builtin_shufflevector(v, v, 2, 3, 0, 1, 2, 3, 0, 1));
  v = vmin(v, __builtin_shufflevector(v, v, 1, 0, 3, 2, 5, 4, 7, 6));
  return v[0];
}

#else

struct Vec {
  std::int16_t lane[kLanes];
  std::int16_t operator[](std::uint32_t i) const { return lane[i]; }
  std::int16_t& operator[](std::uint32_t i) { return lane[i]; }
};

struct ByteVec {
  std::uint8_t lane[kLanes];
};

template <typename Lanes, typename Op>
Lanes lanewise(Lanes a, Lanes b, Op op) {
  Lanes r;
  for (std::uint32_t i = 0; i < kLanes; ++i) r.lane[i] = static_cast<decltype(+r.lane[0])>(op(a.lane[i], b.lane[i]));
  return r;
}

inline Vec splat(int v) {
  Vec r;
  for (std::int16_t& lane : r.lane) lane = static_cast<std::int16_t>(v);
  return r;
}

#define KVZ_LANE_OPERATOR(op, value)                             \
  inline Vec operator op(Vec a, Vec b) {                         \
    return lanewise(a, b, [](int x, int y) { return value; });   \
  }                                                              \
  inline Vec operator op(Vec a, int b) { return a op splat(b); } \
  inline Vec operator op(int a, Vec b) { return splat(a) op b; }
KVZ_LANE_OPERATOR(+, x + y)
KVZ_LANE_OPERATOR(-, x - y)
KVZ_LANE_OPERATOR(&, x& y)
KVZ_LANE_OPERATOR(|, x | y)
KVZ_LANE_OPERATOR(<, x < y ? -1 : 0)
KVZ_LANE_OPERATOR(>=, x >= y ? -1 : 0)
KVZ_LANE_OPERATOR(==, x == y ? -1 : 0)
KVZ_LANE_OPERATOR(!=, x != y ? -1 : 0)
#undef KVZ_LANE_OPERATOR
inline Vec operator~(Vec a) {
  return lanewise(a, a, [](int x, int) { return ~x; });
}
inline Vec operator<<(Vec a, int bits) {
  return lanewise(a, a, [bits](int x, int) { return static_cast<std::uint16_t>(x) << bits; });
}
inline Vec& operator|=(Vec& a, Vec b) { return a = a | b; }

inline ByteVec operator&(ByteVec a, ByteVec b) {
  return lanewise(a, b, [](int x, int y) { return x & y; });
}
inline ByteVec operator|(ByteVec a, ByteVec b) {
  return lanewise(a, b, [](int x, int y) { return x | y; });
}
inline ByteVec operator~(ByteVec a) {
  return lanewise(a, a, [](int x, int) { return ~x; });
}

inline Vec select(Vec mask, Vec a, Vec b) { return (mask & a) | (~mask & b); }
inline Vec vmin(Vec a, Vec b) { return select(a < b, a, b); }
inline Vec vmax(Vec a, Vec b) { return select(a < b, b, a); }
inline Vec lane_indexes() { return Vec{{0, 1, 2, 3, 4, 5, 6, 7}}; }

inline ByteVec narrow(Vec v) {
  ByteVec r;
  for (std::uint32_t i = 0; i < kLanes; ++i) r.lane[i] = static_cast<std::uint8_t>(v.lane[i]);
  return r;
}

inline Vec widen(ByteVec b) {
  Vec r;
  for (std::uint32_t i = 0; i < kLanes; ++i) r.lane[i] = b.lane[i];
  return r;
}

inline Vec zip_low(Vec a, Vec b) {
  Vec r;
  for (std::uint32_t i = 0; i < kLanes / 2; ++i) r.lane[2 * i] = a.lane[i], r.lane[2 * i + 1] = b.lane[i];
  return r;
}
inline Vec zip_high(Vec a, Vec b) {
  Vec r;
  for (std::uint32_t i = 0; i < kLanes / 2; ++i) {
    r.lane[2 * i] = a.lane[kLanes / 2 + i], r.lane[2 * i + 1] = b.lane[kLanes / 2 + i];
  }
  return r;
}

struct Halves {
  std::uint64_t half[2];
  std::uint64_t operator[](std::uint32_t i) const { return half[i]; }
};
inline Halves halves(Vec v) {
  Halves r;
  std::memcpy(r.half, v.lane, sizeof r.half);
  return r;
}
inline Halves operator>>(Halves a, int bits) { return Halves{{a.half[0] >> bits, a.half[1] >> bits}}; }
inline Halves operator&(Halves a, std::uint64_t mask) { return Halves{{a.half[0] & mask, a.half[1] & mask}}; }
inline Halves operator|(Halves a, Halves b) { return Halves{{a.half[0] | b.half[0], a.half[1] | b.half[1]}}; }

inline std::int16_t lowest(Vec v) {
  std::int16_t low = v.lane[0];
  for (const std::int16_t lane : v.lane) low = lane < low ? lane : low;
  return low;
}

#endif

// ~ turns the order around without overflow.
inline std::int16_t highest(Vec v) { return static_cast<std::int16_t>(~lowest(~v)); }

// Eight 16-bit values from p on: costs, or distances, whose bits compare alike.
template <typename Value>
Vec load(const Value* p) {
  static_assert(sizeof(Value) == 2);
  Vec v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <typename Value>
void store(Value* p, Vec v) {
  static_assert(sizeof(Value) == 2);
  std::memcpy(p, &v, sizeof v);
}
inline constexpr bool kLittleEndian = std::endian::native == std::endian::little;

// Sixteen bytes from p on as eight little-endian lanes of two (lane i is
// p[2i] + 256 * p[2i + 1]), and eight bytes as a ByteVec.
inline Vec load_pairs(const std::uint8_t* p) {
  Vec v;
  if constexpr (kLittleEndian) {
    std::memcpy(&v, p, sizeof v);
  } else {
    for (std::uint32_t i = 0; i < kLanes; ++i) v[i] = static_cast<std::int16_t>(load_le16(p + 2 * i));
  }
  return v;
}
inline ByteVec load_bytes(const std::uint8_t* p) {
  ByteVec b;
  std::memcpy(&b, p, sizeof b);
  return b;
}

// Bytes First to First + 2 of each 32-bit pair of lanes (First is 0 or 1;
// a pair is its even lane + 65536 * its odd lane, byte 0 lowest), three
// bytes a pair, to out[0] to out[11]. It stores eight bytes at a time and so
// also writes out[12] and out[13] (zeros), which the caller must own.
template <int First>
void store_triples(std::uint8_t* out, Vec v) {
  static_assert(First == 0 || First == 1);
  if constexpr (kLittleEndian) {
    const Halves h = halves(v) >> 8 * First;
    const Halves packed = (h & 0xFFFFFF) | ((h >> 8) & 0xFFFFFF000000);
    for (std::uint32_t i = 0; i < 2; ++i) {
      const std::uint64_t six = packed[i];
      std::memcpy(out + 6 * i, &six, sizeof six);
    }
  } else {
    for (std::uint32_t pair = 0; pair < kLanes / 2; ++pair) {
      const std::uint32_t bytes = static_cast<std::uint16_t>(v[2 * pair]) |
                                  static_cast<std::uint32_t>(static_cast<std::uint16_t>(v[2 * pair + 1])) << 16;
      for (std::uint32_t b = 0; b < 3; ++b) out[3 * pair + b] = static_cast<std::uint8_t>(bytes >> 8 * (First + b));
    }
    out[12] = out[13] = 0;
  }
}

// The first lane set in a comparison's result, kLanes if none. Lane 0 is
// the low end of the first 64-bit half in little-endian order, the high end
// in big-endian.
inline std::uint32_t first_lane(Vec mask) {
  std::uint64_t half[2];
  std::memcpy(half, &mask, sizeof half);
  const auto lane_in = [](std::uint64_t h) {
    return static_cast<std::uint32_t>(kLittleEndian ? std::countr_zero(h) : std::countl_zero(h)) / 16;
  };
  if (half[0] != 0) return lane_in(half[0]);
  return half[1] != 0 ? 4 + lane_in(half[1]) : kLanes;
}

}  // namespace kvz::detail
