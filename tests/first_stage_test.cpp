// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include "codec/plane_codec.h"
#include "test_support.h"

namespace {

using namespace kvz::detail;
using kvz::Error;
using kvz_test::Bytes;
using kvz_test::cat;
using kvz_test::le32;

// D, I and R computed from the parts.
Bytes stream(const Bytes& dictionary, const Bytes& index, const Bytes& runs, const Bytes& literals) {
  return cat({le32(static_cast<std::uint32_t>(dictionary.size() / 4)), le32(static_cast<std::uint32_t>(index.size())),
              le32(static_cast<std::uint32_t>(runs.size())), le32(0), dictionary, index, runs, literals});
}

// The worked example: 11 units of 2 bytes, 5 words and 2 trailing bytes.
const Bytes kExample =
    stream({0x44, 0x33, 0x22, 0x11, 0xDD, 0xCC, 0xBB, 0xAA}, {1, 0, 2, 0xEE, 0xFF}, {2, 0}, {0x88, 0x77, 0x66, 0x55});
const Bytes kExampleOut = {0x44, 0x33, 0x22, 0x11, 0x44, 0x33, 0x22, 0x11, 0x44, 0x33, 0x22,
                           0x11, 0x88, 0x77, 0x66, 0x55, 0xDD, 0xCC, 0xBB, 0xAA, 0xEE, 0xFF};

struct Decoded {
  std::int32_t result;
  Bytes out;
  Fault fault;
};

Decoded decode(const Bytes& src, std::int32_t HmW, std::int32_t unit, std::size_t capacity) {
  Decoded d{0, Bytes(capacity, 0xCD), {}};
  d.result = KV_WCodec_1st_decode(src, d.out, HmW, unit, &d.fault);
  return d;
}

TEST(FirstStage, WorkedExample) {
  const Decoded d = decode(kExample, 11, 2, 22);
  EXPECT_EQ(d.result, 22);
  EXPECT_EQ(d.out, kExampleOut);
  // The thin form takes the two factors.
  Bytes out(22);
  EXPECT_EQ(_KV_WCodec_1st_decode(kExample, out, 1, 11, 2), 22);
  EXPECT_EQ(out, kExampleOut);
}

TEST(FirstStage, PlaneSizesAndTrailingBytes) {
  const Bytes idx3 = stream({}, {7, 8, 9}, {}, {});
  const Bytes words3 = stream({}, {0, 0, 0, 0xA, 0xB, 0xC}, {}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  const struct {
    const char* what;
    Bytes src;
    std::int32_t HmW, unit;
    Bytes expected;
  } cases[] = {
      {"P = 3: the index stream's first bytes", idx3, 1, 3, {7, 8, 9}},
      {"P = 0: nothing", idx3, 0, 4, {}},
      {"P = 15: three words, three trailing bytes",
       words3,
       5,
       3,
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0xA, 0xB, 0xC}},
  };
  for (const auto& c : cases) {
    const Decoded d = decode(c.src, c.HmW, c.unit, c.expected.size());
    EXPECT_EQ(d.result, static_cast<std::int32_t>(c.expected.size())) << c.what;
    EXPECT_EQ(d.out, c.expected) << c.what;
  }
}

TEST(FirstStage, OnlyTheProductOfPixelsAndBytesCounts) {
  const Decoded four = decode(kExample, 5, 4, 20);
  const Decoded two = decode(kExample, 10, 2, 20);
  EXPECT_EQ(four.result, 20);
  EXPECT_EQ(four.out, two.out);
  EXPECT_EQ(four.out, Bytes(kExampleOut.begin(), kExampleOut.begin() + 20));
}

TEST(FirstStage, LongCountCodes) {
  Bytes dictionary;
  for (std::uint32_t v = 1; v <= 256; ++v) kvz_test::append(dictionary, le32(v));
  // 255 255 3 repeats 513 times: 514 words from one reference.
  const Decoded run = decode(stream(dictionary, {1}, {255, 255, 3}, {}), 514, 4, 514 * 4);
  ASSERT_EQ(run.result, 514 * 4);
  for (int w = 0; w < 514; ++w) EXPECT_EQ(run.out[4 * w], 1) << w;

  const Decoded entries = decode(stream(dictionary, {255, 1, 255, 0}, {0, 0}, {}), 2, 4, 8);
  ASSERT_EQ(entries.result, 8);
  EXPECT_EQ(entries.out, cat({le32(256), le32(255)}));
}

// Runs are stored in whole 16-byte steps where the plane has room past them:
// a run that ends 0 to 11 words before the last word, then literal words and
// two trailing bytes, gives exactly its words; so do two references in a row
// and the longest one-byte run.
TEST(FirstStage, RunsEndWhereTheirCountSays) {
  const Bytes dictionary = {1, 2, 3, 4, 5, 6, 7, 8};
  for (std::uint8_t run = 0; run < 12; ++run) {
    const int literals = 11 - run;
    Bytes index = {1}, words, expected;
    for (int w = 0; w <= run; ++w) kvz_test::append(expected, {1, 2, 3, 4});
    for (int w = 0; w < literals; ++w) {
      index.push_back(0);
      const Bytes word = {static_cast<std::uint8_t>(w), 0xA0, 0xB0, 0xC0};
      kvz_test::append(words, word);
      kvz_test::append(expected, word);
    }
    kvz_test::append(index, {0xEE, 0xFF});
    kvz_test::append(expected, {0xEE, 0xFF});
    const Decoded d = decode(stream(dictionary, index, {run}, words), 25, 2, 50);
    EXPECT_EQ(d.result, 50) << int{run};
    EXPECT_EQ(d.out, expected) << int{run};
  }
  Bytes two_runs;
  for (int w = 0; w < 254 + 1 + 3; ++w) kvz_test::append(two_runs, w < 255 ? Bytes{5, 6, 7, 8} : Bytes{1, 2, 3, 4});
  const Decoded d = decode(stream(dictionary, {2, 1}, {254, 2}, {}), 258, 4, 258 * 4);
  EXPECT_EQ(d.result, 258 * 4);
  EXPECT_EQ(d.out, two_runs);
}

TEST(FirstStage, LastReferenceStillTakesItsRunCodeAndByte12IsUnused) {
  Bytes s = stream({9, 9, 9, 9}, {1}, {0}, {});
  s[12] = 0x77;
  EXPECT_EQ(decode(s, 1, 4, 4).result, 4);
  EXPECT_EQ(decode(stream({9, 9, 9, 9}, {1}, {}, {}), 1, 4, 4).fault.code, Error::missing_run_code);
}

TEST(FirstStage, EveryTruncationIsRefused) {
  for (std::size_t size = 0; size < kExample.size(); ++size) {
    const Bytes cut(kExample.begin(), kExample.begin() + static_cast<std::ptrdiff_t>(size));
    const Decoded d = decode(cut, 11, 2, 22);
    EXPECT_EQ(d.result, kRefused) << size;
    EXPECT_NE(d.fault.code, Error::ok) << size;
  }
}

TEST(FirstStage, Refusals) {
  const Bytes dict1 = {1, 2, 3, 4};
  const struct {
    const char* what;
    Bytes src;
    std::int32_t HmW, unit;
    std::size_t capacity;
    Error code;
    std::int64_t offset;
  } cases[] = {
      {"index above D", stream(dict1, {2}, {0}, {}), 1, 4, 4, Error::index_above_dictionary, 20},
      {"long index above D", stream(dict1, {255, 0}, {0}, {}), 1, 4, 4, Error::index_above_dictionary, 20},
      {"run past the word count", stream(dict1, {1}, {2}, {}), 2, 4, 8, Error::run_past_plane, 21},
      {"negative D", cat({le32(0xFFFFFFFF), le32(0), le32(0), le32(0)}), 1, 4, 4, Error::negative_dictionary, 0},
      {"negative plane", stream({}, {}, {}, {}), -1, 4, 0, Error::negative_plane_size, 0},
      {"plane above 32 bits", stream({}, {}, {}, {}), 0x40000000, 4, 0, Error::negative_plane_size, 0},
      {"output too small", kExample, 11, 2, 21, Error::output_too_small, 0},
      {"literal missing", stream({}, {0, 0}, {}, {1, 2, 3, 4}), 2, 4, 8, Error::missing_literal, 22},
      {"index stream shorter than its items", stream({}, {0}, {}, {1, 2, 3, 4, 5, 6, 7, 8}), 2, 4, 8,
       Error::missing_index_code, 17},
      {"trailing bytes missing", stream({}, {0, 7}, {}, {1, 2, 3, 4}), 3, 2, 6, Error::missing_trailing_bytes, 18},
      {"run stream placed before the stream", cat({le32(0), le32(0xFFFFFF00), le32(0), le32(0), {1}}), 1, 4, 4,
       Error::missing_index_code, 16},
  };
  for (const auto& c : cases) {
    const Decoded d = decode(c.src, c.HmW, c.unit, c.capacity);
    EXPECT_EQ(d.result, kRefused) << c.what;
    EXPECT_EQ(d.fault.code, c.code) << c.what;
    EXPECT_EQ(d.fault.offset, c.offset) << c.what;
  }
}

// Long streams of every item kind, for the loop that takes items away from
// the streams' and the plane's ends: plane sizes from below its slack to far
// past it, each number of trailing bytes, the output exactly as large.
TEST(FirstStage, LongStreamsOfEveryItemKind) {
  for (const std::size_t words : {1u, 2u, 15u, 16u, 17u, 18u, 31u, 40u, 300u, 5000u, 60000u}) {
    for (std::size_t tail = 0; tail < 4; ++tail) {
      const auto plane = static_cast<std::int32_t>(4 * words + tail);
      const kvz_test::RandomFirstStage r = kvz_test::random_first_stage(plane, words, tail);
      const Decoded d = decode(r.stream, plane, 1, r.plane.size());
      EXPECT_EQ(d.result, plane) << words << " words, " << tail;
      EXPECT_EQ(d.out, r.plane) << words << " words, " << tail;
    }
  }
}

// Refusals far from every end name the same item as near one: an index above
// D in its longest code (for dictionaries whose longest codes are 1, 4 and 12
// bytes), a run that carries past a plane ending inside it, and each cut of
// the literal stream's last bytes.
TEST(FirstStage, RefusalsInsideLongStreams) {
  for (const std::uint32_t entries : {200u, 1000u, 3000u}) {
    const kvz_test::RandomFirstStage r = kvz_test::random_first_stage(entries, 20000, 1, entries);
    const auto plane = static_cast<std::int32_t>(r.plane.size());
    const std::size_t longest = entries / 255 + 1;
    bool above = false, past = false;
    for (std::size_t k = r.items.size() / 2; k + 1 < r.items.size() && !(above && past); ++k) {
      const auto& item = r.items[k];
      if (!item.reference) continue;
      if (!above && r.items[k + 1].index_at - item.index_at == longest) {
        Bytes s = r.stream;
        s[item.index_at + longest - 1] = 254;  // 255 (longest - 1) + 254, above D
        const Decoded d = decode(s, plane, 1, r.plane.size());
        EXPECT_EQ(d.fault.code, Error::index_above_dictionary) << entries;
        EXPECT_EQ(d.fault.offset, static_cast<std::int64_t>(item.index_at)) << entries;
        above = true;
      }
      if (!past && item.words > 1) {
        const auto words = static_cast<std::int32_t>(item.first_word + item.words - 1);
        const Decoded d = decode(r.stream, words, 4, 4 * static_cast<std::size_t>(words));
        EXPECT_EQ(d.fault.code, Error::run_past_plane) << entries;
        EXPECT_EQ(d.fault.offset, static_cast<std::int64_t>(item.run_at)) << entries;
        past = true;
      }
    }
    EXPECT_TRUE(above && past) << entries;
    for (std::size_t cut = r.stream.size() - 40; cut < r.stream.size(); ++cut) {
      const Decoded d = decode(kvz_test::first(r.stream, cut), plane, 1, r.plane.size());
      EXPECT_EQ(d.fault.code, Error::missing_literal) << cut;
      EXPECT_EQ(d.fault.offset, static_cast<std::int64_t>(cut)) << cut;
    }
  }
}

TEST(FirstStage, OutputBoundHoldsForTheLongestRuns) {
  // One reference with a run code of r bytes: the densest stream there is.
  for (std::size_t r : {1u, 10u, 1000u}) {
    Bytes runs(r - 1, 255);
    runs.push_back(254);
    const Bytes s = stream({1, 1, 1, 1}, {1}, runs, {});
    const std::uint64_t words = 1 + 255 * (r - 1) + 254;
    EXPECT_LE(words * 4, first_stage_output_bound(s.size())) << r;
    EXPECT_EQ(decode(s, static_cast<std::int32_t>(words), 4, words * 4).result, static_cast<std::int32_t>(words * 4));
  }
}

}  // namespace
