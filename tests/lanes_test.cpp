// SPDX-License-Identifier: MIT
// The lane vectors behave alike with GNU vector extensions and in the
// standard C++ fallback (preset "portable"): signed 16-bit arithmetic,
// all-ones comparisons, scalar operands, selection, the reductions, and the
// byte moves of an interleave.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>

#include "common/lanes.h"

namespace {

using namespace kvz::detail;
using Lanes8 = std::array<std::int16_t, kLanes>;

// Copies the lanes out to an array in index order, because a comparison of two vectors yields a
// vector of masks, not the one bool EXPECT_EQ needs.
Lanes8 lanes(Vec v) {
  Lanes8 out;
  store(out.data(), v);
  return out;
}

// Lanes 0 and 5 hold equal values, and the other lanes differ in both directions. Sums and
// differences stay inside 16 bits: 32000 + 700 = 32700 and -30000 - 1 = -30001.
constexpr Lanes8 kA = {0, 1, -1, 32000, -30000, 5, 1024, -7};
constexpr Lanes8 kB = {0, 2, -2, 700, -1, 5, 4096, 7};

TEST(Lanes, SignedArithmeticAndComparisonsGiveAllOnes) {
  const Vec a = load(kA.data()), b = load(kB.data());
  EXPECT_EQ(lanes(a + b), (Lanes8{0, 3, -3, 32700, -30001, 10, 5120, 0}));
  EXPECT_EQ(lanes(a - b), (Lanes8{0, -1, 1, 31300, -29999, 0, -3072, -14}));
  EXPECT_EQ(lanes(a & b), (Lanes8{0, 0, -2, 0, -30000, 5, 0, 1}));
  EXPECT_EQ(lanes(a | b), (Lanes8{0, 3, -1, 32700, -1, 5, 5120, -1}));
  EXPECT_EQ(lanes(~a), (Lanes8{-1, -2, 0, -32001, 29999, -6, -1025, 6}));
  EXPECT_EQ(lanes(a < b), (Lanes8{0, -1, 0, 0, -1, 0, -1, -1}));
  EXPECT_EQ(lanes(a >= b), (Lanes8{-1, 0, -1, -1, 0, -1, 0, 0}));
  EXPECT_EQ(lanes(a == b), (Lanes8{-1, 0, 0, 0, 0, -1, 0, 0}));
  EXPECT_EQ(lanes(a != b), (Lanes8{0, -1, -1, -1, -1, 0, -1, -1}));
  // A scalar stands for itself in every lane, on either side.
  EXPECT_EQ(lanes(a + 1), (Lanes8{1, 2, 0, 32001, -29999, 6, 1025, -6}));
  // In two's complement the low bit of -7 is 1, so a & 1 is 0, 1, 1, 0, 0, 1, 0, 1 before 3 is
  // added.
  EXPECT_EQ(lanes(static_cast<std::int16_t>(3) + (a & 1)), (Lanes8{3, 4, 4, 3, 3, 4, 3, 4}));
  EXPECT_EQ(lanes(a < 1), (Lanes8{-1, 0, -1, 0, -1, 0, 0, -1}));
  // Starts with no lane set, so that masks can be gathered with |=. Only lane 5 equals 5.
  Vec held{};
  held |= a == 5;
  EXPECT_EQ(lanes(held), (Lanes8{0, 0, 0, 0, 0, -1, 0, 0}));
}

TEST(Lanes, SelectionAndReductions) {
  const Vec a = load(kA.data()), b = load(kB.data());
  EXPECT_EQ(lanes(select(a < b, splat(7), b)), (Lanes8{0, 7, -2, 700, 7, 5, 7, 7}));
  EXPECT_EQ(lanes(vmin(a, b)), (Lanes8{0, 1, -2, 700, -30000, 5, 1024, -7}));
  EXPECT_EQ(lanes(vmax(a, b)), (Lanes8{0, 2, -1, 32000, -1, 5, 4096, 7}));
  EXPECT_EQ(lowest(a), -30000);
  EXPECT_EQ(lowest(b), -2);
  EXPECT_EQ(highest(a), 32000);
  EXPECT_EQ(highest(b), 4096);
  // The ends of the range, where turning the order around must not overflow.
  constexpr Lanes8 kEnds = {-32768, -32768, -5, -32768, -32768, -32768, -32768, -32768};
  // Negating -32768 in 16 bits gives -32768 again, so a maximum taken as the negated minimum of
  // negated lanes would answer -32768 here instead of -5.
  EXPECT_EQ(highest(load(kEnds.data())), -5);
  EXPECT_EQ(highest(splat(-32768)), -32768);
  EXPECT_EQ(highest(select(lane_indexes() == 3, splat(32767), splat(-32768))), 32767);
  EXPECT_EQ(first_lane(a == b), 0u);
  EXPECT_EQ(first_lane(a == 1024), 6u);
  // With no lane set the answer is kLanes, one past the last index.
  EXPECT_EQ(first_lane(a == 99), kLanes);
  EXPECT_EQ(lanes(lane_indexes()), (Lanes8{0, 1, 2, 3, 4, 5, 6, 7}));
  std::array<std::uint8_t, kLanes> bytes;
  // The mask a < b is set in lanes 1, 4, 6 and 7. Narrowing keeps the low byte and does not
  // saturate: -1 becomes 255, and 258 (0x0102) becomes 2.
  const ByteVec narrowed = narrow(select(a < b, splat(-1), splat(258))) & narrow(splat(0xFF));
  std::memcpy(bytes.data(), &narrowed, bytes.size());
  EXPECT_EQ(bytes, (std::array<std::uint8_t, kLanes>{2, 255, 2, 2, 255, 2, 255, 255}));
}

TEST(Lanes, BytesWidenZipAndPackThreeOfFour) {
  const std::uint8_t bytes[kLanes] = {0, 1, 0x7F, 0x80, 0xFE, 0xFF, 9, 10};
  // Widening fills with zeros, so 0x80 becomes 128 and not -128. Only the shift by 8 below moves
  // that bit into the sign.
  const Vec wide = widen(load_bytes(bytes));
  EXPECT_EQ(lanes(wide), (Lanes8{0, 1, 0x7F, 0x80, 0xFE, 0xFF, 9, 10}));
  EXPECT_EQ(lanes(wide << 8), (Lanes8{0, 0x100, 0x7F00, -0x8000, -0x200, -0x100, 0x900, 0xA00}));
  const Vec a = load(kA.data()), b = load(kB.data());
  EXPECT_EQ(lanes(zip_low(a, b)), (Lanes8{0, 0, 1, 2, -1, -2, 32000, 700}));
  EXPECT_EQ(lanes(zip_high(a, b)), (Lanes8{-30000, -1, 5, 5, 1024, 4096, -7, 7}));

  std::uint8_t pairs[16];
  for (std::uint8_t i = 0; i < 16; ++i) pairs[i] = static_cast<std::uint8_t>(0x10 + i);
  const Vec v = load_pairs(pairs);
  EXPECT_EQ(lanes(v), (Lanes8{0x1110, 0x1312, 0x1514, 0x1716, 0x1918, 0x1B1A, 0x1D1C, 0x1F1E}));
  std::array<std::uint8_t, 16> out;
  // The fill shows how far a store reaches: 12 payload bytes, then 2 zero bytes, with the last 2
  // bytes left alone. The destination therefore needs 14 writable bytes.
  out.fill(0xCD);
  store_triples<0>(out.data(), v);
  EXPECT_EQ(out, (std::array<std::uint8_t, 16>{0x10, 0x11, 0x12, 0x14, 0x15, 0x16, 0x18, 0x19, 0x1A, 0x1C, 0x1D, 0x1E,
                                               0, 0, 0xCD, 0xCD}));
  out.fill(0xCD);
  // Offset 1 drops the first byte of each group of four, where offset 0 drops the fourth.
  store_triples<1>(out.data(), v);
  EXPECT_EQ(out, (std::array<std::uint8_t, 16>{0x11, 0x12, 0x13, 0x15, 0x16, 0x17, 0x19, 0x1A, 0x1B, 0x1D, 0x1E, 0x1F,
                                               0, 0, 0xCD, 0xCD}));
}

}  // namespace
