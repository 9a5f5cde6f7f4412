// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include "codec/legacy_first_stage.h"
#include "legacy_support.h"

namespace {

using namespace KVZns;
using namespace kvz::detail;
using kvz::Error;
using kvz_test::Bytes;
using kvz_test::cat;
using kvz_test::legacy;
using kvz_test::legacy_at;
using kvz_test::ops;

// The high digit names the word and the low digit the byte within it, so a copy that is shifted or
// out of order shows up in the comparison.
const Bytes A = {0xA1, 0xA2, 0xA3, 0xA4};
const Bytes B = {0xB1, 0xB2, 0xB3, 0xB4};
const Bytes C = {0xC1, 0xC2, 0xC3, 0xC4};

constexpr std::uint8_t kUntouched = 0xCD;
// Larger than any output in the opcode table, so those cases also check that nothing is written
// behind the plane.
constexpr std::size_t kCapacity = 64;

// Keeps the output together with the fault, since a refused stream may already have written some
// words.
struct Decoded {
  Bytes out;
  Fault fault;
};

// The output is exactly `capacity` bytes of filler, which sets the bound the decoder must respect.
// HmW is a pixel count and unit the bytes a pixel; together they decide whether trailing bytes
// follow the words.
Decoded decode(const Bytes& src, std::uint32_t HmW, std::uint32_t unit, std::size_t capacity) {
  Decoded d{Bytes(capacity, kUntouched), {}};
  KV_WCodec_1st_decode_old(src, d.out, HmW, unit, &d.fault);
  return d;
}

// The output buffer after writing `bytes`: the rest keeps its old content.
Bytes written(const Bytes& bytes, std::size_t capacity) {
  Bytes b = bytes;
  b.resize(capacity, kUntouched);
  return b;
}

TEST(LegacyFirstStage, OpcodesBuildThePlane) {
  const struct {
    const char* what;
    Bytes src;
    // With 2 bytes a pixel, an odd HmW leaves 2 bytes over: 5 * 2 = 10 is two words and 2 trailing
    // bytes. These come from the operand stream after the end opcode.
    std::uint32_t HmW, unit;
    // The first word is copied before any opcode is read, so one literal opcode gives two words.
    // Opcodes are read from the high bits down: 0x0C is 0, 0, 3, 0. A distance byte d means d + 1
    // words back, so count 5 with byte 1 behind A B adds A B A B A.
    Bytes expected;
  } cases[] = {
      {"end first: the first word and the trailing bytes", legacy({0xE1, 0xE2}, {ops(3, 0, 0, 0)}, A), 1, 2,
       cat({A, {0xE1, 0xE2}})},
      {"0x0C: two literals, the end, and the fourth opcode not carried out", legacy({}, {0x0C}, cat({A, B, C})), 3, 4,
       cat({A, B, C})},
      {"back-reference 3 at distance byte 0 behind A B", legacy({3, 0}, {ops(0, 1, 3, 0)}, cat({A, B})), 6, 4,
       cat({A, B, B, B, B})},
      {"back-reference 5 at distance byte 1 behind A B", legacy({5, 1}, {ops(0, 1, 3, 0)}, cat({A, B})), 7, 4,
       cat({A, B, A, B, A, B, A})},
      {"run 3 behind A B", legacy({3}, {ops(0, 2, 3, 0)}, cat({A, B})), 5, 4, cat({A, B, B, B, B})},
      {"count 0: a back-reference takes both its bytes, its distance unused; a run takes one",
       legacy({0, 200, 0, 2, 0xE1, 0xE2}, {ops(0, 1, 2, 2), ops(3, 0, 0, 0)}, cat({A, B})), 5, 2,
       cat({A, B, B, B, {0xE1, 0xE2}})},
      {"count 0 at distance byte 255 writes nothing", legacy({0, 255}, {ops(1, 3, 0, 0)}, A), 1, 4, A},
      {"HmW 5 x 2: two trailing bytes behind the last distance byte", legacy({1, 0, 0xE1, 0xE2}, {ops(1, 3, 0, 0)}, A),
       5, 2, cat({A, A, {0xE1, 0xE2}})},
      {"4 bytes a pixel: no trailing bytes, whatever HmW", legacy({1, 0, 0xE1, 0xE2}, {ops(1, 3, 0, 0)}, A), 5, 4,
       cat({A, A})},
      {"HmW 4 x 2: no trailing bytes", legacy({1, 0, 0xE1, 0xE2}, {ops(1, 3, 0, 0)}, A), 4, 2, cat({A, A})},
      {"opcodes ahead of the literals; operands from the origin, over both",
       legacy_at(1, 0, cat({{ops(0, 3, 0, 0)}, A, B})), 1, 2, cat({A, B, {ops(0, 3, 0, 0), A[0]}})},
  };
  for (const auto& c : cases) {
    const Decoded d = decode(c.src, c.HmW, c.unit, kCapacity);
    EXPECT_EQ(d.fault.code, Error::ok) << c.what << ": " << kvz::error_name(d.fault.code);
    // Compares the whole buffer, so an overrun fails as well as a wrong word.
    EXPECT_EQ(d.out, written(c.expected, kCapacity)) << c.what;
  }
}

TEST(LegacyFirstStage, HeaderOffsetsAreBigEndianFromTheDataOrigin) {
  // 0x81 0x2D 0x02 0xC5: literal offset 301, opcode offset 709.
  Bytes s(714, 0xEE);
  const Bytes head = {0x81, 0x2D, 0x02, 0xC5};
  // The top bit of 0x81 is the form flag, so the first offset is 0x012D = 301; the second is
  // 0x02C5 = 709.
  std::copy(head.begin(), head.end(), s.begin());
  s[4] = 2;  // the operand stream: one run count
  // Offsets count from the byte after the 4-byte header, so 301 lands at 305.
  std::copy(A.begin(), A.end(), s.begin() + 305);
  std::copy(B.begin(), B.end(), s.begin() + 309);
  // 709 + 4 = 713 is the last byte of the buffer. The opcodes are one literal, a run of the 2
  // words counted at byte 4, and the end.
  s[713] = ops(0, 2, 3, 0);
  const Decoded d = decode(s, 4, 4, kCapacity);
  EXPECT_EQ(d.fault.code, Error::ok);
  EXPECT_EQ(d.out, written(cat({A, B, B, B}), kCapacity));
}

// Each word a copy of the word `distance` back, one word after the other.
Bytes copied_word_by_word(Bytes out, std::size_t count, std::size_t distance) {
  for (std::size_t i = 0; i < count; ++i) {
    // Taken once for each word, before the pushes, because out.size() grows with every byte.
    const std::size_t from = out.size() - 4 * distance;
    for (std::size_t b = 0; b < 4; ++b) out.push_back(out[from + b]);
  }
  return out;
}

TEST(LegacyFirstStage, CopiesMatchWordByWordCopyingAtEveryDistance) {
  const Bytes nine_words = kvz_test::pattern(36);
  // Eight literal opcodes, which with the implicit first word write all nine words.
  const Bytes eight_literals = {ops(0, 0, 0, 0), ops(0, 0, 0, 0)};
  // Room for the nine words and the longest copy a count byte allows, 255 words, plus 16 bytes
  // that must stay untouched even if a copy works in larger blocks.
  const std::size_t capacity = 36 + 4 * 255 + 16;
  for (const std::size_t count : {1, 2, 3, 4, 5, 7, 8, 13, 255}) {
    const Decoded run =
        decode(legacy({static_cast<std::uint8_t>(count)}, cat({eight_literals, {ops(2, 3, 0, 0)}}), nine_words), 0, 4,
               capacity);
    // A run must equal a back-reference at distance 1.
    EXPECT_EQ(run.out, written(copied_word_by_word(nine_words, count, 1), capacity)) << "run " << count;
    // Distance 9 reaches back to the very first word. Where the count exceeds the distance, the
    // copy reads words it has written itself.
    for (std::size_t distance = 1; distance <= 9; ++distance) {
      const Bytes src = legacy({static_cast<std::uint8_t>(count), static_cast<std::uint8_t>(distance - 1)},
                               cat({eight_literals, {ops(1, 3, 0, 0)}}), nine_words);
      const Decoded d = decode(src, 0, 4, capacity);
      EXPECT_EQ(d.fault.code, Error::ok) << count << " at " << distance;
      EXPECT_EQ(d.out, written(copied_word_by_word(nine_words, count, distance), capacity))
          << count << " at " << distance;
    }
  }
}

TEST(LegacyFirstStage, Refusals) {
  // The first word takes bytes 4 to 7, so its last byte is the opcode byte itself. Operands also
  // start at 4, which leaves four of them before the data ends: two back-references use them up,
  // and the third finds none at byte 8.
  const Bytes zero_first = {0x80, 0, 0, 3, 0, 0, 0};  // literal word and operands from the origin, opcodes at 7
  const struct {
    const char* what;
    Bytes src;
    std::uint32_t HmW, unit;
    // In the cases about missing room this is one byte less than needed, such as 15 for a word and
    // a run of 3, which take 16.
    std::size_t capacity;
    Error code;
    // The offset is the stream byte where the problem lies, counted with the 4-byte header. For an
    // overflow, value is the output size needed and bound the capacity; for a reference before the
    // start, they are the words back and the words written.
    std::int64_t offset, value, bound;
    Bytes kept;  // what was written before the refusal
  } cases[] = {
      {"shorter than its header", {0x80, 0, 0}, 1, 4, kCapacity, Error::truncated_data, 3, 4, 3, {}},
      {"form flag clear",
       {0x00, 0, 0, 0, 0xA1, 0xA2, 0xA3, 0xA4, 0xC0},
       1,
       4,
       kCapacity,
       Error::legacy_form_clear,
       0,
       0,
       0,
       {}},
      {"distance byte 255", legacy({1, 255}, {ops(1, 3, 0, 0)}, A), 1, 4, kCapacity, Error::legacy_distance_zero, 5, 0,
       0, A},
      {"a back-reference 3 words back behind 2", legacy({1, 2}, {ops(0, 1, 3, 0)}, cat({A, B})), 1, 4, kCapacity,
       Error::legacy_before_start, 5, 3, 2, cat({A, B})},
      {"the literal stream ends", legacy({}, {ops(0, 3, 0, 0)}, A), 1, 4, kCapacity, Error::legacy_missing_literal, 9,
       0, 0, A},
      {"the literal stream starts past the end",
       legacy_at(1000, 0, {ops(3, 0, 0, 0)}),
       1,
       4,
       kCapacity,
       Error::legacy_missing_literal,
       1004,
       0,
       0,
       {}},
      {"no end opcode",
       {0x80, 0, 0, 4, 1, 1, 1, 1, ops(2, 2, 2, 2)},
       1,
       4,
       kCapacity,
       Error::legacy_missing_opcode,
       9,
       0,
       0,
       cat({Bytes(4, 1), Bytes(4, 1), Bytes(4, 1), Bytes(4, 1), Bytes(4, 1)})},
      {"the operand stream ends at a back-reference",
       cat({zero_first, {ops(1, 1, 1, 1)}}),
       1,
       4,
       kCapacity,
       Error::legacy_missing_operand,
       8,
       0,
       0,
       {0, 0, 0, ops(1, 1, 1, 1)}},
      {"the operand stream ends before the trailing bytes",
       cat({zero_first, {ops(2, 2, 2, 3)}}),
       1,
       2,
       kCapacity,
       Error::legacy_missing_operand,
       7,
       0,
       0,
       {0, 0, 0, ops(2, 2, 2, 3)}},
      {"no room for the first word",
       legacy({}, {ops(3, 0, 0, 0)}, A),
       1,
       4,
       3,
       Error::legacy_output_overflow,
       5,
       4,
       3,
       {}},
      {"no room for a literal", legacy({}, {ops(0, 3, 0, 0)}, cat({A, B})), 1, 4, 7, Error::legacy_output_overflow, 9,
       8, 7, A},
      {"no room for a run", legacy({3}, {ops(2, 3, 0, 0)}, A), 1, 4, 15, Error::legacy_output_overflow, 4, 16, 15, A},
      {"no room for a back-reference", legacy({3, 0}, {ops(1, 3, 0, 0)}, A), 1, 4, 15, Error::legacy_output_overflow, 4,
       16, 15, A},
      {"no room for the trailing bytes", legacy({0xE1, 0xE2}, {ops(3, 0, 0, 0)}, A), 1, 2, 5,
       Error::legacy_output_overflow, 4, 6, 5, A},
  };
  for (const auto& c : cases) {
    const Decoded d = decode(c.src, c.HmW, c.unit, c.capacity);
    EXPECT_EQ(d.fault.code, c.code) << c.what << ": " << kvz::error_name(d.fault.code);
    EXPECT_EQ(d.fault.offset, c.offset) << c.what;
    EXPECT_EQ(d.fault.value, c.value) << c.what;
    EXPECT_EQ(d.fault.bound, c.bound) << c.what;
    // A refused copy must not be carried out in part: the run that lacks one byte of room leaves
    // only A behind.
    EXPECT_EQ(d.out, written(c.kept, c.capacity)) << c.what;
  }
}

TEST(LegacyFirstStage, EveryTruncationStopsInsideTheStream) {
  // A stream using every opcode, cut at every length: each cut is refused
  // (the sanitizers watch that no byte past the cut is read).
  const Bytes full = legacy({2, 0, 1, 0xE1, 0xE2}, {ops(0, 1, 2, 0), ops(3, 0, 0, 0)}, cat({A, B, C}));
  // The uncut stream must decode first, or the refusals below would prove nothing.
  ASSERT_EQ(decode(full, 1, 2, kCapacity).fault.code, Error::ok);
  // The literals lie last in the stream and C is needed in full, so even a cut of one byte removes
  // something the decoder has to read.
  for (std::size_t n = 0; n < full.size(); ++n) {
    // A vector of its own with just n bytes, because a view into `full` would hide a read past the
    // cut.
    const Bytes cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_NE(decode(cut, 1, 2, kCapacity).fault.code, Error::ok) << n;
  }
}

}  // namespace
