// SPDX-License-Identifier: MIT
// The reference decoder on the conformance vectors, and the library held
// against it on random streams: the conformance vectors cut, grown and with
// bytes changed at random, for each kind of decode.
#include <gtest/gtest.h>

#include <random>

#include "conformance/manifest.h"
#include "differential.h"
#include "reference_decoder.h"
#include "test_support.h"

namespace {

using kvz_conformance::Vector;
using Bytes = std::vector<std::uint8_t>;

const std::vector<Vector>& vectors() {
  static const std::vector<Vector> all = kvz_conformance::load(KVZ_CONFORMANCE_MANIFEST);
  return all;
}

kvz_reference::Outcome reference(const Vector& v) {
  if (v.kind == "frame") return kvz_reference::frame(v.bytes, std::uint64_t{1} << 30, kvz::Limits{});
  if (v.kind == "first_stage") return kvz_reference::first_stage(v.bytes, v.HmW, v._2or4, std::uint64_t{1} << 30);
  return kvz_reference::second_stage(v.bytes, std::uint64_t{1} << 30);
}

TEST(ReferenceDecoder, GivesTheConformanceOutcomes) {
  for (const Vector& v : vectors()) {
    if (v.kind == "legacy") continue;  // the reference decodes no legacy buffers
    SCOPED_TRACE(v.name);
    const kvz_reference::Outcome o = reference(v);
    if (v.valid()) {
      EXPECT_EQ(o.error, kvz::Error::ok) << kvz::error_name(o.error);
      EXPECT_EQ(o.result, v.result);
      EXPECT_EQ(o.bytes.size(), v.size);
      EXPECT_EQ(kvz_conformance::fnv1a64(o.bytes.data(), o.bytes.size()), v.fnv1a64);
    } else {
      EXPECT_STREQ(kvz::error_name(o.error), v.error.c_str());
    }
  }
}

// A vector in the differential input layout, with its sizes exact.
Bytes differential_input(const Vector& v) {
  Bytes in;
  if (v.kind == "frame") {
    in.push_back(2);
  } else if (v.kind == "first_stage") {
    in = {0,
          static_cast<std::uint8_t>(v.HmW),
          static_cast<std::uint8_t>(v.HmW >> 8),
          static_cast<std::uint8_t>(v.HmW >> 16),
          static_cast<std::uint8_t>(v.HmW >> 24),
          static_cast<std::uint8_t>(v._2or4),
          0};
  } else {
    in = {1, 0};
  }
  in.insert(in.end(), v.bytes.begin(), v.bytes.end());
  return in;
}

// One random change: a byte set to 0, 255 or anything, a bit flipped, the
// input cut or grown, or a stretch of it repeated.
void mutate(Bytes& in, std::mt19937& rng) {
  const auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  const std::size_t at = pick(in.size());
  switch (pick(6)) {
    case 0: in[at] = 0; break;
    case 1: in[at] = 255; break;
    case 2: in[at] = static_cast<std::uint8_t>(rng()); break;
    case 3: in[at] ^= static_cast<std::uint8_t>(1u << pick(8)); break;
    case 4: in.resize(at + 1); break;
    default: {
      const Bytes stretch(in.begin() + static_cast<std::ptrdiff_t>(at),
                          in.begin() + static_cast<std::ptrdiff_t>(std::min(in.size(), at + 1 + pick(16))));
      in.insert(in.begin() + static_cast<std::ptrdiff_t>(pick(in.size())), stretch.begin(), stretch.end());
    }
  }
}

TEST(ReferenceDecoder, AgreesWithTheLibraryOnRandomStreams) {
  std::mt19937 rng(6);
  int refused = 0, decoded = 0;
  for (const Vector& v : vectors()) {
    if (v.kind == "legacy") continue;
    SCOPED_TRACE(v.name);
    for (int trial = 0; trial < 300; ++trial) {
      Bytes in = differential_input(v);
      for (int changes = 1 + trial % 4; changes > 0; --changes) mutate(in, rng);
      const kvz_fuzz::Comparison c = kvz_fuzz::differential(in);
      ASSERT_EQ(c.problem, "") << "trial " << trial;
      ++(c.decoded ? decoded : refused);
    }
  }
  // The changes must reach both outcomes for the comparison to mean anything.
  EXPECT_GT(refused, 1000);
  EXPECT_GT(decoded, 100);
}

// Long first-stage streams of every item kind, which the library's fast loop
// takes, changed at random: the library and the reference agree on each.
TEST(ReferenceDecoder, AgreesWithTheLibraryOnLongFirstStageStreams) {
  std::mt19937 rng(16);
  int refused = 0, decoded = 0;
  for (std::uint32_t seed = 0; seed < 8; ++seed) {
    const kvz_test::RandomFirstStage r =
        kvz_test::random_first_stage(seed, 3000 + 500 * seed, seed % 4, 300 + 400 * seed);
    const auto plane = static_cast<std::uint32_t>(r.plane.size());
    Bytes clean = {0,
                   static_cast<std::uint8_t>(plane),
                   static_cast<std::uint8_t>(plane >> 8),
                   static_cast<std::uint8_t>(plane >> 16),
                   static_cast<std::uint8_t>(plane >> 24),
                   1,
                   0};
    clean.insert(clean.end(), r.stream.begin(), r.stream.end());
    for (int trial = 0; trial < 100; ++trial) {
      Bytes in = clean;
      for (int changes = trial % 3; changes > 0; --changes) mutate(in, rng);
      const kvz_fuzz::Comparison c = kvz_fuzz::differential(in);
      ASSERT_EQ(c.problem, "") << "seed " << seed << ", trial " << trial;
      ++(c.decoded ? decoded : refused);
    }
  }
  EXPECT_GT(refused, 100);
  EXPECT_GT(decoded, 250);
}

}  // namespace
