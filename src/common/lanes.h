// Eight 16-bit lanes (and eight bytes) for branch-free work on eight values
// at once. Lane sums and differences must fit 16 bits, as for scalars (the
// callers keep their values far from the limits); a comparison gives all ones
// in each lane where it holds, and select() takes from its second or third argument
// by such a mask; a scalar operand stands for itself in every lane.
//
// With GNU vector extensions (g++, clang) they are vector types, which
// compilers keep in one register on every target. Without them, or with
// KVZ_PORTABLE, they are arrays whose operators do the same lane by lane in
// standard C++, with the same results.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__GNUC__) && !defined(KVZ_PORTABLE)
#define KVZ_VECTOR_EXTENSIONS 1
#endif

namespace kvz::detail {

inline constexpr std::uint32_t kLanes = 8;

#ifdef KVZ_VECTOR_EXTENSIONS

typedef std::int16_t Vec __attribute__((vector_size(16)));
typedef std::uint8_t ByteVec __attribute__((vector_size(8)));

inline Vec select(Vec mask, Vec a, Vec b) { return mask ? a : b; }
inline Vec vmin(Vec a, Vec b) { return a < b ? a : b; }
inline Vec vmax(Vec a, Vec b) { return a > b ? a : b; }
inline Vec splat(int v) { return Vec{} + static_cast<std::int16_t>(v); }
inline Vec lane_indexes() { return Vec{0, 1, 2, 3, 4, 5, 6, 7}; }
// Each lane's low byte.
inline ByteVec narrow(Vec v) { return __builtin_convertvector(v, ByteVec); }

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

#define KVZ_LANE_OPERATOR(op, value)                                                                  \
  inline Vec operator op(Vec a, Vec b) { return lanewise(a, b, [](int x, int y) { return value; }); } \
  inline Vec operator op(Vec a, int b) { return a op splat(b); }                                      \
  inline Vec operator op(int a, Vec b) { return splat(a) op b; }
KVZ_LANE_OPERATOR(+, x + y)
KVZ_LANE_OPERATOR(-, x - y)
KVZ_LANE_OPERATOR(&, x & y)
KVZ_LANE_OPERATOR(|, x | y)
KVZ_LANE_OPERATOR(<, x < y ? -1 : 0)
KVZ_LANE_OPERATOR(>=, x >= y ? -1 : 0)
KVZ_LANE_OPERATOR(==, x == y ? -1 : 0)
KVZ_LANE_OPERATOR(!=, x != y ? -1 : 0)
#undef KVZ_LANE_OPERATOR
inline Vec operator~(Vec a) { return lanewise(a, a, [](int x, int) { return ~x; }); }
inline Vec& operator|=(Vec& a, Vec b) { return a = a | b; }

inline ByteVec operator&(ByteVec a, ByteVec b) { return lanewise(a, b, [](int x, int y) { return x & y; }); }
inline ByteVec operator|(ByteVec a, ByteVec b) { return lanewise(a, b, [](int x, int y) { return x | y; }); }
inline ByteVec operator~(ByteVec a) { return lanewise(a, a, [](int x, int) { return ~x; }); }

inline Vec select(Vec mask, Vec a, Vec b) { return (mask & a) | (~mask & b); }
inline Vec vmin(Vec a, Vec b) { return select(a < b, a, b); }
inline Vec vmax(Vec a, Vec b) { return select(a < b, b, a); }
inline Vec lane_indexes() { return Vec{{0, 1, 2, 3, 4, 5, 6, 7}}; }

inline ByteVec narrow(Vec v) {
  ByteVec r;
  for (std::uint32_t i = 0; i < kLanes; ++i) r.lane[i] = static_cast<std::uint8_t>(v.lane[i]);
  return r;
}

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

// The first lane set in a comparison's result, kLanes if none.
inline std::uint32_t first_lane(Vec mask) {
  std::uint64_t half[2];
  std::memcpy(half, &mask, sizeof half);
  if (half[0] != 0) return static_cast<std::uint32_t>(std::countr_zero(half[0])) / 16;
  return half[1] != 0 ? 4 + static_cast<std::uint32_t>(std::countr_zero(half[1])) / 16 : kLanes;
}

}  // namespace kvz::detail
