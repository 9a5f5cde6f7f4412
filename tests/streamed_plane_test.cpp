// SPDX-License-Identifier: MIT
// Plane mode 2 decodes the rebuilt first-stage stream as it comes, through a
// window that moves down over its literal words. It must give what the two
// stages give one after the other on the whole rebuilt stream: the same
// plane, or the same refusal (code, offset, value and bound), whichever
// stage refuses and wherever the window stands.
#include <gtest/gtest.h>

#include "codec/plane_codec.h"
#include "common/bytes.h"
#include "encode/second_stage_encoder.h"
#include "test_support.h"

namespace {

using namespace kvz::detail;
using kvz::Error;
using kvz_test::Bytes;
using kvz_test::cat;
using kvz_test::le32;

struct Outcome {
  bool decoded;
  Bytes plane;
  Fault fault;
};

// The second stage into the whole rebuilt stream, then the first stage on it.
Outcome one_after_the_other(const Bytes& stream, std::int32_t words) {
  Outcome o{false, Bytes(4 * static_cast<std::size_t>(words)), {}};
  const std::uint64_t size = stream.size() >= 4 ? load_le32(stream.data()) : 0;
  Bytes rebuilt(size);
  o.decoded = decode_second_stage(stream, rebuilt, &o.fault);
  if (!o.decoded) return o;
  o.decoded = decode_first_stage(rebuilt, o.plane, words, 4, &o.fault);
  if (!o.decoded) o.fault.in_rebuilt_stream = true;
  return o;
}

// Through the window, of the chunk that plane mode 2 takes or another.
Outcome streamed(const Bytes& stream, std::int32_t words, std::int64_t chunk = kStreamedChunk) {
  Outcome o{false, Bytes(4 * static_cast<std::size_t>(words)), {}};
  Bytes work(streamed_work_bytes(stream, chunk));
  o.decoded = KV_WCodec_2nd_1st_decode(stream, work, o.plane, words, 4, &o.fault);
  return o;
}

void expect_same(const Outcome& streamed, const Outcome& expected, const std::string& what) {
  EXPECT_EQ(streamed.decoded, expected.decoded) << what;
  EXPECT_EQ(streamed.fault.code, expected.fault.code) << what << ": " << describe(streamed.fault);
  EXPECT_EQ(streamed.fault.offset, expected.fault.offset) << what;
  EXPECT_EQ(streamed.fault.value, expected.fault.value) << what;
  EXPECT_EQ(streamed.fault.bound, expected.fault.bound) << what;
  EXPECT_EQ(streamed.fault.in_rebuilt_stream, expected.fault.in_rebuilt_stream) << what;
  if (expected.decoded) {
    EXPECT_TRUE(streamed.plane == expected.plane) << what;
  }
}

// A plane of `words` words: runs of a dictionary word between literal words,
// which repeat earlier stretches at distances up to the farthest a distance
// reaches, so that the second stage copies across the window's moves.
struct Plane {
  Bytes first_stage;
  std::int32_t words;
};

Plane make_plane(std::int32_t literals) {
  const Bytes dictionary = cat({le32(0x11223344), le32(0x55667788)});
  Bytes index, runs, literal_words = kvz_test::pattern(4 * static_cast<std::size_t>(literals));
  const std::size_t reach[] = {4, 20, 1000, 40000, 131070};
  for (std::size_t at = 0, i = 0; at + 4096 < literal_words.size(); at += 4096 + 36, ++i) {
    const std::size_t back = reach[i % 5];
    if (at >= back)
      std::copy_n(literal_words.begin() + static_cast<std::ptrdiff_t>(at - back), 2048,
                  literal_words.begin() + static_cast<std::ptrdiff_t>(at));
  }
  std::int32_t words = 0;
  for (std::int32_t i = 0; i < literals; ++i) {
    index.push_back(0);
    ++words;
    if (i % 97 == 0) {
      index.push_back(static_cast<std::uint8_t>(1 + i % 2));
      runs.push_back(static_cast<std::uint8_t>(i % 5));
      words += 1 + i % 5;
    }
  }
  const Bytes stream =
      cat({le32(2), le32(static_cast<std::uint32_t>(index.size())), le32(static_cast<std::uint32_t>(runs.size())),
           le32(0), dictionary, index, runs, literal_words});
  return {stream, words};
}

Bytes second_stage_of(const Bytes& rebuilt) { return KV_WCodec_2nd_encode(rebuilt, SecondStageOptions{}); }

TEST(StreamedPlane, GivesWhatTheStagesGiveOneAfterTheOther) {
  // 1.6 MB of literal words behind 400 KB of index and runs: four moves of the window.
  const Plane p = make_plane(400000);
  Bytes bad_index = p.first_stage;
  bad_index[16 + 8 + 300000] = 9;  // a reference to entry 9 of 2, long after the first move
  Bytes short_literals(p.first_stage.begin(), p.first_stage.end() - 7);
  // Literal words alone, which start 1000 bytes inside the index stream.
  const Bytes literals = kvz_test::pattern(1600000);
  Bytes negative_runs = kvz_test::literal_first_stage(literals);
  std::copy_n(le32(static_cast<std::uint32_t>(-1000)).begin(), 4, negative_runs.begin() + 8);
  Bytes negative_dictionary = p.first_stage;  // refused on its head, before the window first moves
  std::copy_n(le32(0xFFFFFFFF).begin(), 4, negative_dictionary.begin());
  Bytes long_index = p.first_stage;  // the resident part is the whole stream
  std::copy_n(le32(0x7FFFFFF0).begin(), 4, long_index.begin() + 4);
  const struct {
    const char* what;
    Bytes rebuilt;
    std::int32_t words;
  } cases[] = {
      {"well formed", p.first_stage, p.words},
      {"literal words alone", kvz_test::literal_first_stage(literals), 400000},
      {"more literal words than the plane takes", cat({p.first_stage, kvz_test::pattern(300000)}), p.words},
      {"a dictionary index above the dictionary", bad_index, p.words},
      {"literal words missing at the end", short_literals, p.words},
      {"a negative run stream length", negative_runs, 400000},
      {"an index stream longer than the stream", long_index, p.words},
      {"a negative dictionary size", negative_dictionary, p.words},
  };
  for (const auto& c : cases) {
    const std::int32_t words = c.words;
    const Bytes stream = second_stage_of(c.rebuilt);
    const Outcome expected = one_after_the_other(stream, words);
    expect_same(streamed(stream, words), expected, c.what);
    // A small chunk: the window moves every 4 KiB, so literal words and copies straddle its moves.
    expect_same(streamed(stream, words, 4096), expected, std::string(c.what) + ", small chunk");
    // Cut where the window stands at each point, and just short of the end:
    // the second stage's refusal stands over whatever the first made of it.
    for (const std::size_t keep : {stream.size() / 3, stream.size() * 2 / 3, stream.size() - 1}) {
      const Bytes cut(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(keep));
      expect_same(streamed(cut, words), one_after_the_other(cut, words), std::string(c.what) + ", cut");
    }
  }
  EXPECT_TRUE(one_after_the_other(second_stage_of(p.first_stage), p.words).decoded);
}

TEST(StreamedPlane, ARebuiltStreamOfTheFirstBlockAlone) {
  const Bytes stream = kvz_test::literal_second_stage(cat({le32(0), le32(0), le32(0), le32(0)}));
  for (const std::int32_t words : {0, 1}) {
    expect_same(streamed(stream, words), one_after_the_other(stream, words), std::to_string(words) + " words");
  }
  EXPECT_TRUE(streamed(stream, 0).decoded);
}

TEST(StreamedPlane, CorruptSecondStageStreamsAreRefusedAlike) {
  const Plane p = make_plane(200000);
  const Bytes stream = second_stage_of(p.first_stage);
  std::uint32_t x = 7;
  for (int trial = 0; trial < 40; ++trial) {
    Bytes bad = stream;
    for (int flips = 0; flips < 3; ++flips) {
      x = x * 1103515245u + 12345u;
      const std::size_t at = 12 + (x >> 8) % (bad.size() - 12);
      bad[at] ^= static_cast<std::uint8_t>(1 + (x >> 3) % 255);
    }
    expect_same(streamed(bad, p.words), one_after_the_other(bad, p.words), "trial " + std::to_string(trial));
  }
}

// A refusal counts units from the start of the stream, also once the window has moved.
TEST(StreamedPlane, ADistanceOfZeroFarIntoTheStream) {
  const Bytes rebuilt = kvz_test::literal_first_stage(kvz_test::pattern(800000));
  const std::size_t blocks = rebuilt.size() / 16;
  kvz_test::BitWriter bits;
  for (int group = 0; group < 3; ++group) bits.put(0b10101, 5);  // keep distance, two literals
  for (std::size_t b = 1; b < blocks; ++b) bits.put(0b00, 2);    // literal blocks
  bits.put(0b1, 1);                                              // a flagged block of copies (flag byte FF)
  bits.put(0b00, 2);  // whose first group takes its distance, 0, from the word stream
  const Bytes stream = kvz_test::second_stage(bits, {0xFF}, cat({kvz_test::first(rebuilt, 16 * blocks), {0, 0}}),
                                              static_cast<std::uint32_t>(16 * blocks + 16));
  const Outcome expected = one_after_the_other(stream, 200000);
  EXPECT_EQ(expected.fault.code, Error::distance_zero);
  EXPECT_EQ(expected.fault.bound, static_cast<std::int64_t>(8 * blocks));
  expect_same(streamed(stream, 200000), expected, "distance 0");
}

TEST(StreamedPlane, WorkMemoryIsTheResidentPartAndAWindow) {
  const Plane p = make_plane(400000);
  const Bytes stream = second_stage_of(p.first_stage);
  const std::uint64_t resident =
      16 + 8 + std::uint64_t{load_le32(p.first_stage.data() + 4)} + load_le32(p.first_stage.data() + 8);
  EXPECT_EQ(streamed_work_bytes(stream), (resident + 15) / 16 * 16 + 384 * 1024);
  // A rebuilt stream within a window is held whole; one whose first block
  // does not decode takes no more than that block.
  const Bytes small = second_stage_of(make_plane(1000).first_stage);
  EXPECT_EQ(streamed_work_bytes(small), load_le32(small.data()));
  EXPECT_EQ(streamed_work_bytes(Bytes(stream.begin(), stream.begin() + 13)), 16u);
}

}  // namespace
