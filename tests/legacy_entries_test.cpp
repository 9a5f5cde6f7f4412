// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include "host/legacy_entries.h"
#include "legacy_support.h"

namespace {

using namespace KVZns;
using namespace kvz::detail;
using kvz::Error;
using kvz_test::buffer;
using kvz_test::Bytes;
using kvz_test::cat;
using kvz_test::le32;

// Fills outputs before a call, so that bytes the decoder did not write can be told from zeros it
// wrote.
constexpr std::uint8_t kUntouched = 0xCD;

// The coding a selector asks for. The names give the order of decoding, so second_then_first
// undoes the second stage and hands the rebuilt stream to the first.
enum class Kind { second_then_first, first, second, legacy_first };

// A plane stream of `kind` that decodes to `plane`.
Bytes stream_for(Kind kind, const Bytes& plane) {
  switch (kind) {
    // Encoding nests in the reverse order of decoding: the plane becomes a first-stage stream, and
    // that stream becomes the payload of the second stage.
    case Kind::second_then_first: return kvz_test::literal_second_stage(kvz_test::literal_first_stage(plane));
    case Kind::first: return kvz_test::literal_first_stage(plane);
    case Kind::second: return kvz_test::literal_second_stage(plane);
    case Kind::legacy_first: return kvz_test::literal_legacy(plane);
  }
  // Reached only by a value outside the enumerators, since each of the four cases returns.
  return {};
}

// An unknown selector is tried with a valid stream of each kind, so its refusal can't be put down
// to a bad stream.
constexpr Kind kKinds[] = {Kind::second_then_first, Kind::first, Kind::second, Kind::legacy_first};

// The selectors that name a coding; every other value names none.
const struct {
  std::uint8_t selector;
  Kind kind;
} kActive[] = {
    {1, Kind::second_then_first}, {17, Kind::second_then_first}, {3, Kind::first}, {5, Kind::first}, {7, Kind::second},
    {9, Kind::legacy_first},      {25, Kind::legacy_first}};

// Takes an int so that the caller can count to 256 without wrapping. The result points into
// kActive, which outlives the tests, and is null for a selector that names no coding.
const Kind* kind_of(int selector) {
  for (const auto& a : kActive) {
    if (a.selector == selector) return &a.kind;
  }
  return nullptr;
}

TEST(LegacyEntries, EverySelectorOfTheTable) {
  // W 7, H 3: the stages are given the pixel count 21 and 4 bytes a pixel.
  const Bytes plane = kvz_test::pattern(7 * 3 * 4);
  // The 16 bytes past the plane catch a write beyond the 84 bytes that were asked for.
  const Bytes untouched(plane.size() + 16, kUntouched);
  for (int selector = 0; selector < 256; ++selector) {
    const Kind* active = kind_of(selector);
    for (const Kind kind : kKinds) {
      // A named selector is only given the stream kind it decodes, while an unnamed one goes
      // through all four kinds.
      if (active != nullptr && *active != kind) continue;
      // Byte 6, the low byte of the width, never chooses the action.
      for (const std::uint8_t byte6 : {3, 9}) {
        Bytes src = buffer(LegacyForm::header16, static_cast<std::uint8_t>(selector), 7, 3, stream_for(kind, plane));
        // The stored width now reads 3 or 9 while the call still passes 7. The full 84-byte plane
        // is expected all the same, so this entry takes its size from the arguments and not from
        // the header.
        src[6] = byte6;
        Bytes dst = untouched;
        DecodeContext context;
        TevraDecode(src, dst, 7, 3, 4, &context);
        if (active != nullptr) {
          EXPECT_EQ(context.fault.code, Error::ok) << selector << ": " << describe(context.fault);
          EXPECT_EQ(dst, cat({plane, Bytes(16, kUntouched)})) << selector;
        } else {
          // A refused selector must leave the whole output alone, including the part the plane
          // would have filled.
          EXPECT_EQ(dst, untouched) << selector;
          EXPECT_EQ(context.fault.code, Error::unknown_selector) << selector;
          EXPECT_EQ(context.fault.value, selector);
        }
      }
    }
  }
}

TEST(LegacyEntries, TheTwoFormsDifferInWhereThePlaneBeginsAndBytesAPixel) {
  // W 7, H 3 in the 12-byte form: 42 bytes, so 10 words and 2 trailing bytes.
  for (const auto& a : kActive) {
    const Bytes plane16 = kvz_test::pattern(7 * 3 * 4, a.selector);
    const Bytes plane12 = kvz_test::pattern(7 * 3 * 2, a.selector);
    const Bytes src16 = buffer(LegacyForm::header16, a.selector, 7, 3, stream_for(a.kind, plane16));
    const Bytes src12 = buffer(LegacyForm::header12, a.selector, 7, 3, stream_for(a.kind, plane12));

    // These outputs have exactly the size of the plane, with no spare bytes behind it.
    Bytes dst16(plane16.size()), dst12(plane12.size());
    TevraDecode(src16, dst16, 7, 3, 4);
    TevraDecode16(src12, dst12, 7, 3, 2);
    EXPECT_EQ(dst16, plane16) << int{a.selector};
    EXPECT_EQ(dst12, plane12) << int{a.selector};

    Bytes pixels16, pixels12;
    DecodeContext context;
    // Unlike the two calls above, legacy_decode is given no dimensions: it takes them from the
    // header and sizes the vector itself. Both routes must give the same plane.
    EXPECT_TRUE(legacy_decode(src16, LegacyForm::header16, pixels16, &context)) << describe(context.fault);
    EXPECT_TRUE(legacy_decode(src12, LegacyForm::header12, pixels12, &context)) << describe(context.fault);
    EXPECT_EQ(pixels16, plane16) << int{a.selector};
    EXPECT_EQ(pixels12, plane12) << int{a.selector};
  }
}

TEST(LegacyEntries, PixelsAreThePlaneOfAZeroFilledOutput) {
  using kvz_test::legacy;
  using kvz_test::ops;
  const Bytes A = {1, 2, 3, 4}, B = {5, 6, 7, 8};
  const struct {
    const char* what;
    std::uint8_t selector;
    Bytes stream;
    // The result always has the size of the plane. Two words followed by the end opcode leave 16
    // zero bytes; a run of 20 behind two words makes 22 words, of which the first 6 are kept; a
    // 16-byte second-stage stream leaves 8 zero bytes.
    Bytes pixels;  // of a 3 x 2 plane, 24 bytes
  } cases[] = {
      {"a legacy stream that stops short", 9, legacy({}, {ops(0, 3, 0, 0)}, cat({A, B})), cat({A, B, Bytes(16, 0)})},
      {"a legacy stream that runs on into the slack", 25, legacy({20}, {ops(0, 2, 3, 0)}, cat({A, B})),
       cat({A, B, B, B, B, B})},
      {"a second-stage stream of 16 bytes", 7, kvz_test::literal_second_stage(Bytes(16, 9)),
       cat({Bytes(16, 9), Bytes(8, 0)})},
  };
  for (const auto& c : cases) {
    Bytes pixels;
    DecodeContext context;
    // Ending early or running on into the slack counts as success here, not as a fault.
    EXPECT_TRUE(
        legacy_decode(buffer(LegacyForm::header16, c.selector, 3, 2, c.stream), LegacyForm::header16, pixels, &context))
        << c.what << ": " << describe(context.fault);
    EXPECT_EQ(pixels, c.pixels) << c.what;
  }
}

TEST(LegacyEntries, ShortBuffersLeaveTheOutputAsItWas) {
  const Bytes untouched(64, kUntouched);
  Bytes dst = untouched;
  DecodeContext context;
  // Each buffer is one byte short of its header, 11 of 12 and then 15 of 16. The same output
  // serves both calls, so a write by either would show in the last comparison.
  TevraDecode16(Bytes(11, 3), dst, 1, 1, 2, &context);
  EXPECT_EQ(dst, untouched);
  EXPECT_EQ(context.fault.code, Error::truncated_header);
  TevraDecode(Bytes(15, 3), dst, 1, 1, 4, &context);
  EXPECT_EQ(dst, untouched);
  EXPECT_EQ(context.fault.code, Error::truncated_header);
}

TEST(LegacyEntries, Refusals) {
  using kvz_test::legacy;
  using kvz_test::ops;
  using F = LegacyForm;
  const Bytes plane = kvz_test::pattern(2 * 2 * 4);
  Bytes form_clear = kvz_test::literal_legacy(plane);
  // Clears the top bit of the stream's first byte, which is the form flag; the rest of the stream
  // stays valid.
  form_clear[0] &= 0x7F;
  const Bytes backwards = legacy({1, 1}, {ops(1, 3, 0, 0)}, Bytes(4, 7));  // 2 words back behind 1
  // The first word and four runs of 255 words end at 4 + 4 * 1020 = 4084 bytes, inside the 4098
  // available. The fifth run would end at 5104, which is the value the case expects.
  const Bytes past_slack = legacy(Bytes(5, 255), {ops(2, 2, 2, 2), ops(2, 3, 0, 0)}, Bytes(4, 7));
  // A declared size of 5000 that 100 bytes of bits could rebuild, whose first
  // block (copies of a zero head: no dictionary, index or run stream) decodes.
  const Bytes large_rebuild = cat({le32(5000), le32(100), le32(0), {0xFF, 0x80}, Bytes(102, 0)});
  // The first-stage stream begins with a size that reads as -1 when signed. It is wrapped in a
  // valid second stage, so the fault only appears once that stage has been undone.
  const Bytes negative_dictionary = kvz_test::literal_second_stage(cat({le32(0xFFFFFFFF), Bytes(12, 0)}));
  // The ull suffix makes the product 64 bits wide: 65535 * 65535 * 4 is 17179344900, which does
  // not fit in 32 bits.
  const std::uint64_t huge = 65535ull * 65535 * 4;
  const std::uint64_t kDefault = kvz::Limits{}.max_memory_bytes;
  const struct {
    const char* what;
    Bytes src;
    LegacyForm form;
    // The memory limit for this case. The output counts with its 4096 bytes of slack, so a 2 x 2
    // plane of 4-byte pixels needs 16 + 4096 = 4112 bytes and is refused at 4111.
    std::uint64_t limit;
    Error code;
    Region region;
    // Offsets count from the start of the whole buffer, header included, even in
    // Region::legacy_buffer: a fault at stream byte 5 behind a 16-byte header is at 21. The value
    // is the offending quantity, such as the size needed or the selector.
    std::int64_t offset, value;
    // When set, the offset counts from the start of the rebuilt first-stage stream instead, as
    // those bytes have no position in the source.
    bool in_rebuilt_stream;
  } cases[] = {
      {"15 bytes for a 16-byte header", Bytes(15, 3), F::header16, kDefault, Error::truncated_header, Region::container,
       15, 16, false},
      {"11 bytes for a 12-byte header", Bytes(11, 3), F::header12, kDefault, Error::truncated_header, Region::container,
       11, 12, false},
      {"width 0", buffer(F::header16, 3, 0, 2, {}), F::header16, kDefault, Error::zero_dimension, Region::container, 6,
       0, false},
      {"height 0", buffer(F::header12, 3, 2, 0, {}), F::header12, kDefault, Error::zero_dimension, Region::container, 8,
       0, false},
      {"selector 8", buffer(F::header16, 8, 2, 2, stream_for(Kind::first, plane)), F::header16, kDefault,
       Error::unknown_selector, Region::container, 5, 8, false},
      {"an output of 17 GB from a stream that may stop early", buffer(F::header16, 9, 65535, 65535, {}), F::header16,
       kDefault, Error::expansion_exceeded, Region::container, 6, static_cast<std::int64_t>(huge), false},
      {"an output one byte above the limit", buffer(F::header16, 3, 2, 2, stream_for(Kind::first, plane)), F::header16,
       16 + 4095, Error::limit_exceeded, Region::container, 6, 16 + 4096, false},
      {"legacy form flag clear, 16-byte form", buffer(F::header16, 9, 2, 2, form_clear), F::header16, kDefault,
       Error::legacy_form_clear, Region::legacy_buffer, 16, 0, false},
      {"legacy form flag clear, 12-byte form", buffer(F::header12, 25, 2, 2, form_clear), F::header12, kDefault,
       Error::legacy_form_clear, Region::legacy_buffer, 12, 0, false},
      {"legacy back-reference before the first word", buffer(F::header16, 9, 2, 2, backwards), F::header16, kDefault,
       Error::legacy_before_start, Region::legacy_buffer, 16 + 5, 2, false},
      // 1 x 1 x 2 + 4096 bytes: the fifth run of 255 words, at stream byte 8, does not fit.
      {"legacy output past the slack", buffer(F::header12, 9, 1, 1, past_slack), F::header12, kDefault,
       Error::legacy_output_overflow, Region::legacy_buffer, 12 + 8, 4 + 5 * 1020, false},
      {"a first-stage stream without its head", buffer(F::header16, 5, 2, 2, Bytes(5, 0)), F::header16, kDefault,
       Error::truncated_data, Region::legacy_buffer, 16 + 5, 12, false},
      {"a second-stage stream larger than the output",
       buffer(F::header16, 7, 1, 1, kvz_test::literal_second_stage(Bytes(4112, 1))), F::header16, kDefault,
       Error::output_too_small, Region::legacy_buffer, 16, 4112, false},
      {"a scratch size its bits could not rebuild", buffer(F::header16, 1, 1, 1, cat({le32(7000), Bytes(112, 0)})),
       F::header16, kDefault, Error::implausible_size, Region::legacy_buffer, 16, 7000, false},
      // The output of 4 + 4096 bytes and the scratch of 5000 together.
      {"a scratch size above the limit", buffer(F::header16, 17, 1, 1, large_rebuild), F::header16, 9099,
       Error::limit_exceeded, Region::container, 6, 9100, false},
      {"a refusal in the rebuilt first-stage stream", buffer(F::header16, 1, 2, 2, negative_dictionary), F::header16,
       kDefault, Error::negative_dictionary, Region::legacy_buffer, 0, -1, true},
  };
  for (const auto& c : cases) {
    // Starts with content, so that the check for an empty vector proves a refusal clears it.
    Bytes pixels(3, 1);
    DecodeContext context;
    // The limit has to be in the context before the call, because the same object carries the
    // limits in and the fault out.
    context.limits.max_memory_bytes = c.limit;
    EXPECT_FALSE(legacy_decode(c.src, c.form, pixels, &context)) << c.what;
    EXPECT_TRUE(pixels.empty()) << c.what;
    const Fault& f = context.fault;
    EXPECT_EQ(f.code, c.code) << c.what << ": " << describe(f);
    EXPECT_EQ(f.region, c.region) << c.what;
    EXPECT_EQ(f.offset, c.offset) << c.what;
    EXPECT_EQ(f.value, c.value) << c.what;
    EXPECT_EQ(f.in_rebuilt_stream, c.in_rebuilt_stream) << c.what;
  }
}

TEST(LegacyEntries, MessagesNameTheProblem) {
  DecodeContext context;
  Bytes pixels;
  // The stream is empty, yet the selector is what gets reported. One context serves all three
  // calls, so each refusal must replace the fault of the one before.
  ASSERT_FALSE(legacy_decode(buffer(LegacyForm::header16, 8, 2, 2, {}), LegacyForm::header16, pixels, &context));
  EXPECT_EQ(describe(context.fault), "selector 8 names no coding");
  ASSERT_FALSE(legacy_decode(Bytes(7, 0), LegacyForm::header12, pixels, &context));
  EXPECT_EQ(describe(context.fault), "truncated: the header needs 12 bytes, the data has 7");
  // One word is written before the back-reference, whose distance byte 1 means 2 words back. That
  // byte is at 16 + 4 + 1 = 21, behind the buffer header, the stream header and the count.
  const Bytes backwards = kvz_test::legacy({1, 1}, {kvz_test::ops(1, 3, 0, 0)}, Bytes(4, 7));
  ASSERT_FALSE(legacy_decode(buffer(LegacyForm::header16, 9, 2, 2, backwards), LegacyForm::header16, pixels, &context));
  EXPECT_EQ(describe(context.fault), "corrupt legacy plane: back-reference 2 words back, 1 written (byte 21)");
}

}  // namespace
