// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <vector>

#include "codec/plane_codec.h"
#include "frame/frame_decode.h"
#include "frame/plane_dispatch.h"
#include "frame/side_thread.h"
#include "test_support.h"

namespace {

using namespace KVZns;
using namespace kvz::detail;
using kvz::Error;
using kvz_test::Bytes;
using kvz_test::cat;
using kvz_test::header;
using kvz_test::le32;
using kvz_test::literal_first_stage;
using kvz_test::literal_second_stage;
using kvz_test::pattern;

struct Decoded {
  std::int32_t result;
  Bytes out;
  Fault fault;
};

constexpr std::uint8_t kUntouched = 0xCD;

Decoded decode(const Bytes& container, std::size_t capacity, std::uint64_t max_memory = kvz::Limits{}.max_memory_bytes,
               SideThread* side = nullptr, Scratch* scratch = nullptr) {
  DecodeContext context;
  context.limits.max_memory_bytes = max_memory;
  context.side = side;
  context.scratch = scratch;
  Decoded d{0, Bytes(capacity, kUntouched), {}};
  d.result = TevraDecodeFrame(container, d.out, &context);
  d.fault = context.fault;
  return d;
}

// The frame of the worked examples: colour type 5, 4 x 4, FF 00 00 FF sixteen times.
const Bytes kPlaneMode1 =
    cat({header(5, 4, 4), {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0, 0, 0xFF, 1, 0x0F}});
const Bytes kPlaneMode2 = cat({header(5, 4, 4, 0, 0x40), {0x16, 0, 0, 0,    3, 0, 0,    0, 8,    0, 0, 0, 0x7F, 0x20,
                                                          0,    2, 0, 0xFF, 0, 0, 0xFF, 1, 0x0F, 1, 0, 0, 0}});

Bytes repeated_pixels() {
  Bytes out;
  for (int i = 0; i < 16; ++i) kvz_test::append(out, {0xFF, 0, 0, 0xFF});
  return out;
}

// A plane stream for `plane` in the given plane mode.
Bytes plane_stream(const Bytes& plane, int mode) {
  const Bytes first = literal_first_stage(plane);
  return mode == 2 ? literal_second_stage(first) : first;
}

// A two-plane container of the colour plane's data (raw or a stream in
// `colour_mode`) and the alpha plane's stream.
Bytes two_plane_of(std::uint8_t type, std::uint16_t w, std::uint16_t h, const Bytes& colour_data,
                   const Bytes& alpha_stream, bool raw, int colour_mode, int alpha_mode, bool animated = false) {
  const std::uint8_t byte4 = static_cast<std::uint8_t>((raw ? 0x20 : 0) | (animated ? 0x80 : 0));
  const std::uint8_t byte5 = static_cast<std::uint8_t>((colour_mode == 2 ? 0x40 : 0) | (alpha_mode == 2 ? 0x20 : 0));
  return cat(
      {header(type, w, h, byte4, byte5, static_cast<std::uint32_t>(colour_data.size())), colour_data, alpha_stream});
}

// A two-plane container: colour plane (raw or coded), then the alpha plane.
Bytes two_plane(std::uint8_t type, std::uint16_t w, std::uint16_t h, const Bytes& colour, const Bytes& alpha, bool raw,
                int colour_mode, int alpha_mode, bool animated = false) {
  return two_plane_of(type, w, h, raw ? colour : plane_stream(colour, colour_mode), plane_stream(alpha, alpha_mode),
                      raw, colour_mode, alpha_mode, animated);
}

TEST(Frame, WorkedExamplesInBothPlaneModes) {
  for (const Bytes* c : {&kPlaneMode1, &kPlaneMode2}) {
    const Decoded d = decode(*c, 64 + 8);
    EXPECT_EQ(d.result, 64);
    EXPECT_EQ(Bytes(d.out.begin(), d.out.begin() + 64), repeated_pixels());
    EXPECT_EQ(Bytes(d.out.begin() + 64, d.out.end()), Bytes(8, kUntouched));  // bytes past n are not touched
  }
}

TEST(Frame, SmallFramesAreRawForEveryColourType) {
  const struct {
    std::uint8_t type;
    std::uint16_t w, h;
    std::int32_t result;
  } cases[] = {{0, 1, 1, 2 + 12},   {0, 23, 1, 46 + 12}, {1, 15, 1, 45 + 12}, {2, 5, 3, 45 + 12},
               {3, 15, 1, 45 + 16}, {4, 3, 5, 45 + 16},  {5, 3, 3, 36 + 16},  {7, 11, 1, 44 + 16}};
  for (const auto& c : cases) {
    const std::size_t n = static_cast<std::size_t>(c.result) - (c.type > 2 ? 16 : 12);
    const Bytes data = pattern(n, c.type);
    // Every flag that could say otherwise is set: raw, both plane modes, an alpha offset.
    Bytes container = cat({header(c.type, c.w, c.h, 0x20, 0x60, 0xFFFFFF), data});
    const Decoded d = decode(container, n);
    EXPECT_EQ(d.result, c.result) << int{c.type};
    EXPECT_EQ(d.out, data) << int{c.type};
  }
}

TEST(Frame, FramesAboveTheSmallSizeAreCoded) {
  const struct {
    std::uint8_t type;
    std::uint16_t w;
    std::size_t bytes_per_pixel;
  } cases[] = {{0, 24, 2}, {1, 16, 3}, {2, 16, 3}, {5, 4 * 3, 4}, {6, 12, 4}, {7, 12, 4}};
  for (const auto& c : cases) {
    for (int mode : {1, 2}) {
      const Bytes plane = pattern(c.w * c.bytes_per_pixel, c.type);
      // The raw flag is ignored for the single-plane types other than 0.
      const std::uint8_t byte4 = c.type == 0 ? 0 : 0x20;
      const Bytes container = cat({header(c.type, c.w, 1, byte4, mode == 2 ? 0x40 : 0), plane_stream(plane, mode)});
      const Decoded d = decode(container, plane.size());
      EXPECT_EQ(d.result, static_cast<std::int32_t>(plane.size())) << int{c.type} << " mode " << mode;
      EXPECT_EQ(d.out, plane) << int{c.type} << " mode " << mode;
    }
  }
}

TEST(Frame, RawColourTypeZero) {
  const Bytes data = pattern(48);
  const Decoded d = decode(cat({header(0, 6, 4, 0x20), data}), 48);
  EXPECT_EQ(d.result, 48 + 12);
  EXPECT_EQ(d.out, data);
}

// Pixel (x, y) takes colour bytes 2k, 2k + 1 (k = y W + x) and alpha byte y (W + (W & 1)) + x.
Bytes interleaved(std::uint8_t type, int w, int h, const Bytes& colour, const Bytes& alpha) {
  Bytes out;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const int k = y * w + x;
      const std::uint8_t a = alpha[static_cast<std::size_t>(y * (w + (w & 1)) + x)];
      if (type == 3)
        out.insert(out.end(), {colour[2 * k], colour[2 * k + 1], a});
      else
        out.insert(out.end(), {a, colour[2 * k], colour[2 * k + 1]});
    }
  }
  return out;
}

TEST(Frame, TwoPlaneFramesInterleaveColourAndAlpha) {
  const struct {
    std::uint8_t type;
    std::uint16_t w, h;
    bool raw;
    int colour_mode, alpha_mode;
    bool animated;
    std::int32_t result;
  } cases[] = {
      {3, 5, 5, false, 1, 1, false, 50 + 30},  // odd width: alpha rows of 6
      {4, 5, 5, false, 2, 2, false, 50 + 30},
      {3, 4, 4, true, 1, 1, false, (32 + 16) + 16},  // raw colour plane counts the header
      {3, 4, 4, true, 1, 2, true, (32 + 24) + 16},
      {4, 7, 3, false, 2, 1, false, 42 + 24},  // each plane in its own mode
      {3, 7, 3, false, 1, 2, false, 42 + 24},
  };
  for (const auto& c : cases) {
    const Bytes colour = pattern(2u * c.w * c.h, 1);
    const Bytes alpha = pattern(static_cast<std::size_t>((c.w + 1) / 2 * 2 * c.h), 2);
    const Bytes container = two_plane(c.type, c.w, c.h, colour, alpha, c.raw, c.colour_mode, c.alpha_mode, c.animated);
    const std::size_t n = 3u * c.w * c.h;
    const Decoded d = decode(container, n);
    EXPECT_EQ(d.result, c.result) << int{c.type} << " " << c.w;
    EXPECT_EQ(d.out, interleaved(c.type, c.w, c.h, colour, alpha)) << int{c.type} << " " << c.w;
  }
}

// Eight pixels go at a time and the rest one by one, per row when the alpha
// rows carry pad bytes (odd widths) and over the whole frame otherwise: every
// width up to 40 and the widths next to multiples of 8 and 16, short and tall,
// on one thread and split into halves on two, with the bytes past n untouched.
TEST(Frame, InterleaveOfEveryWidthMatchesPixelByPixel) {
  std::vector<int> widths;
  for (int w = 1; w <= 40; ++w) widths.push_back(w);
  for (int w : {47, 48, 49, 63, 64, 65, 127, 128, 129}) widths.push_back(w);
  SideThread side;
  for (const std::uint8_t type : {3, 4}) {
    for (const int w : widths) {
      for (const int h : {1, 2, 3, 17}) {
        const std::size_t n = 3u * w * h;
        if (static_cast<std::int64_t>(n) <= kSmallFrameBytes) continue;  // stored interleaved
        const Bytes colour = pattern(2u * w * h, static_cast<std::uint8_t>(w));
        const Bytes alpha = pattern(static_cast<std::size_t>((w + 1) / 2 * 2 * h), static_cast<std::uint8_t>(h));
        const Bytes container =
            two_plane(type, static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h), colour, alpha, false, 1, 1);
        Bytes expected = interleaved(type, w, h, colour, alpha);
        expected.resize(n + 16, kUntouched);
        for (SideThread* threads : {static_cast<SideThread*>(nullptr), &side}) {
          const Decoded d = decode(container, n + 16, kvz::Limits{}.max_memory_bytes, threads);
          EXPECT_EQ(d.out, expected) << "type " << int{type} << ", " << w << " x " << h
                                     << (threads ? ", two threads" : "");
        }
      }
    }
  }
}

TEST(Frame, ColourAndAlphaOrderOfOnePixel) {
  const Bytes colour(32, 0), alpha(16, 0);
  for (const auto& [type, expected] :
       {std::pair<std::uint8_t, Bytes>{3, {0x11, 0x22, 0x33}}, {4, {0x33, 0x11, 0x22}}}) {
    Bytes c = colour, a = alpha;
    c[30] = 0x11, c[31] = 0x22, a[15] = 0x33;  // the last pixel takes the last two colour bytes
    const Decoded d = decode(two_plane(type, 4, 4, c, a, false, 1, 1), 48);
    EXPECT_EQ(Bytes(d.out.end() - 3, d.out.end()), expected) << int{type};
  }
}

TEST(Frame, Refusals) {
  const Bytes colour = pattern(50), alpha = pattern(30);
  const Bytes good = two_plane(3, 5, 5, colour, alpha, false, 1, 1);
  Bytes alpha_negative = good;
  alpha_negative[12] = 0xEF, alpha_negative[13] = alpha_negative[14] = alpha_negative[15] = 0xFF;  // -17
  Bytes alpha_past_end = good;
  alpha_past_end[12] = static_cast<std::uint8_t>(good.size() - 16);
  Bytes huge_s = kPlaneMode2;
  huge_s[16 + 3] = 0xFF;  // S = 0xFF000016
  Bytes bad_index = kPlaneMode1;
  bad_index[36] = 2;  // index 2 with one dictionary entry
  Bytes bad_alpha_index = good;
  const std::size_t alpha_at = 16 + literal_first_stage(colour).size();
  bad_alpha_index[alpha_at + 4] = 1;  // I = 1: the alpha plane's index stream ends at once

  const struct {
    const char* what;
    Bytes container;
    std::size_t capacity;
    Error code;
    Region region;
    std::int64_t offset;
  } cases[] = {
      {"header only", header(5, 4, 4), 64, Error::truncated_data, Region::plane, 16},
      {"small frame cut", kvz_test::first(cat({header(0, 2, 2), pattern(8)}), 19), 8, Error::truncated_data,
       Region::frame_data, 19},
      {"raw data cut", cat({header(0, 6, 4, 0x20), pattern(47)}), 48, Error::truncated_data, Region::frame_data, 59},
      {"plane cut", kvz_test::first(kPlaneMode1, 37), 64, Error::missing_run_code, Region::plane, 37},
      {"mode 2 plane cut", kvz_test::first(kPlaneMode2, 42), 64, Error::missing_word, Region::plane, 39},
      {"index above the dictionary", bad_index, 64, Error::index_above_dictionary, Region::plane, 36},
      {"alpha plane refused", bad_alpha_index, 75, Error::missing_index_code, Region::alpha_plane,
       static_cast<std::int64_t>(alpha_at + 16 + 1)},
      {"alpha offset negative", alpha_negative, 75, Error::alpha_offset_outside, Region::alpha_plane, 12},
      {"alpha offset past the end", alpha_past_end, 75, Error::alpha_offset_outside, Region::alpha_plane, 12},
      {"S beyond what the bits give", huge_s, 64, Error::implausible_size, Region::plane, 16},
      {"frame of 65535 x 65535", header(5, 65535, 65535), 64, Error::frame_too_large, Region::container, 6},
      {"output too small", kPlaneMode1, 63, Error::output_too_small, Region::container, 0},
      {"huge frame from a few bytes", cat({header(5, 20000, 20000), kPlaneMode1}), 64, Error::implausible_size,
       Region::plane, 16},
  };
  for (const auto& c : cases) {
    const Decoded d = decode(c.container, c.capacity);
    EXPECT_EQ(d.result, 0) << c.what;
    EXPECT_EQ(d.fault.code, c.code) << c.what << ": " << kvz::error_name(d.fault.code);
    EXPECT_EQ(d.fault.region, c.region) << c.what;
    EXPECT_EQ(d.fault.offset, c.offset) << c.what;
    if (c.region != Region::plane) {  // a single plane may have been decoded part-way
      EXPECT_EQ(d.out, Bytes(c.capacity, kUntouched)) << c.what;
    }
  }
}

// The limit holds the output, the work memory and the planes' buffers together.
TEST(Frame, MemoryLimitBindsEverythingTheDecodeHolds) {
  EXPECT_EQ(decode(kPlaneMode2, 64, 64 + 22 - 1).fault.code, Error::limit_exceeded);
  EXPECT_EQ(decode(kPlaneMode2, 64, 64 + 22).result, 64);
  const Bytes two = two_plane(3, 5, 5, pattern(50), pattern(30), false, 1, 1);
  EXPECT_EQ(decode(two, 75, 75 + 50 + 30 - 1).fault.code, Error::limit_exceeded);
  EXPECT_EQ(decode(two, 75, 75 + 50 + 30).result, 80);
}

// With a side thread the alpha plane decodes beside the colour plane: the
// same pixels, result and refusal as one plane after the other, the colour
// plane's refusal first, and a refusal in the first-stage stream that plane
// mode 2 rebuilds said to be there.
TEST(Frame, PlanesSideBySideDecodeAsOneAfterTheOther) {
  constexpr std::uint16_t kW = 61, kH = 33;  // odd: alpha rows carry a pad byte
  const Bytes colour = pattern(2u * kW * kH, 3), alpha = pattern((kW + 1u) * kH, 4);
  constexpr std::size_t kFine = SIZE_MAX, kDictionary = 0, kIndexLength = 4;  // fields of a first-stage head
  constexpr std::size_t kWholeAlpha = SIZE_MAX;
  // A first-stage stream that claims three dictionary entries reads its index
  // stream from the wrong place; one whose index stream is one byte long runs
  // out of index codes.
  const auto stream = [](const Bytes& plane, int mode, std::size_t corrupt_at, std::uint32_t value) {
    Bytes first = literal_first_stage(plane);
    if (corrupt_at != kFine) std::ranges::copy(le32(value), first.begin() + static_cast<std::ptrdiff_t>(corrupt_at));
    return mode == 2 ? literal_second_stage(first) : first;
  };
  const struct {
    const char* what;
    std::size_t colour_at;
    std::uint32_t colour_value;
    std::size_t alpha_at;
    std::uint32_t alpha_value;
    std::size_t cut;
    Region region;
  } cases[] = {
      {"good", kFine, 0, kFine, 0, 0, Region::container},
      {"colour plane corrupt", kDictionary, 3, kFine, 0, 0, Region::colour_plane},
      {"alpha plane corrupt", kFine, 0, kIndexLength, 1, 0, Region::alpha_plane},
      {"both planes corrupt", kDictionary, 3, kIndexLength, 1, 0, Region::colour_plane},
      {"cut in the alpha plane", kFine, 0, kFine, 0, 100, Region::alpha_plane},
      {"cut before the alpha plane", kFine, 0, kFine, 0, kWholeAlpha, Region::alpha_plane},
  };
  const struct {
    std::uint8_t type;
    bool raw;
    int colour_mode, alpha_mode;
  } layouts[] = {{3, false, 1, 1}, {4, false, 2, 2}, {3, false, 2, 1}, {4, false, 1, 2}, {3, true, 1, 2}};
  SideThread side;  // one thread for every frame, as a Decoder keeps it
  for (const auto& l : layouts) {
    for (const auto& c : cases) {
      if (l.raw && c.colour_at != kFine) continue;  // a raw colour plane has no stream to corrupt
      const Bytes colour_data = l.raw ? colour : stream(colour, l.colour_mode, c.colour_at, c.colour_value);
      const Bytes alpha_stream = stream(alpha, l.alpha_mode, c.alpha_at, c.alpha_value);
      Bytes container = two_plane_of(l.type, kW, kH, colour_data, alpha_stream, l.raw, l.colour_mode, l.alpha_mode);
      container.resize(container.size() - (c.cut == kWholeAlpha ? alpha_stream.size() : c.cut));
      const std::string what = std::string(c.what) + ", type " + std::to_string(l.type) + " modes " +
                               std::to_string(l.colour_mode) + std::to_string(l.alpha_mode) + (l.raw ? " raw" : "");
      const Decoded serial = decode(container, 3u * kW * kH);
      ASSERT_EQ(serial.result == 0, c.region != Region::container) << what;
      EXPECT_EQ(serial.result == 0 ? serial.fault.region : Region::container, c.region) << what;
      const Decoded beside = decode(container, 3u * kW * kH, kvz::Limits{}.max_memory_bytes, &side);
      EXPECT_EQ(beside.result, serial.result) << what;
      EXPECT_EQ(beside.out, serial.out) << what;
      EXPECT_EQ(describe(beside.fault), describe(serial.fault)) << what;
      EXPECT_EQ(beside.fault.offset, serial.fault.offset) << what;
    }
  }
}

// Both planes' work memory at once is more than one plane's at a
// time: under a limit that holds only the latter the planes go one after the
// other (the side thread's work memory stays untaken), and the limit refuses
// exactly what it refuses without a side thread.
TEST(Frame, PlanesSideBySideKeepToTheMemoryLimit) {
  const Bytes two = two_plane(4, 5, 5, pattern(50), pattern(30), false, 2, 2);
  const std::uint64_t serial_peak = 75 + 50 + 30 + literal_first_stage(pattern(50)).size();
  const std::uint64_t both_at_once = serial_peak + literal_first_stage(pattern(30)).size();
  SideThread side;
  EXPECT_EQ(decode(two, 75, serial_peak - 1, &side).fault.code, Error::limit_exceeded);
  for (const std::uint64_t limit : {serial_peak, both_at_once - 1}) {
    const Decoded d = decode(two, 75, limit, &side);
    EXPECT_EQ(d.result, 80) << limit;
    EXPECT_EQ(d.out, decode(two, 75).out) << limit;
    EXPECT_EQ(side.scratch().size(), 0u) << limit;
  }
  EXPECT_EQ(decode(two, 75, both_at_once, &side).out, decode(two, 75).out);
  EXPECT_EQ(side.scratch().size(), literal_first_stage(pattern(30)).size());  // the alpha plane's rebuilt stream
}

// Work memory kept from an earlier frame counts against the next frame's
// limit: a block stays only where the limit leaves room for it beside what
// the frame needs, and goes for a frame that takes none.
TEST(Frame, KeptWorkMemoryKeepsToTheLimit) {
  const auto frame_of = [](std::uint16_t width) {
    return cat({header(5, width, 8, 0, 0x40), literal_second_stage(literal_first_stage(pattern(32u * width)))});
  };
  const Bytes big = frame_of(12), small = frame_of(9);
  const std::uint64_t big_work = literal_first_stage(pattern(32u * 12)).size();
  const std::uint64_t small_work = literal_first_stage(pattern(32u * 9)).size();
  ASSERT_GE(small_work, big_work / 2);  // else the block would go whatever the limit
  const std::size_t n = 32u * 9;
  const Bytes expected = decode(small, n).out;
  for (const auto& [limit, kept] : {std::pair{n + small_work, small_work}, std::pair{n + big_work - 1, small_work},
                                    std::pair{n + big_work, big_work}}) {
    Scratch scratch;
    ASSERT_EQ(decode(big, 32u * 12, kvz::Limits{}.max_memory_bytes, nullptr, &scratch).result, 32 * 12);
    ASSERT_EQ(scratch.size(), big_work);
    const Decoded d = decode(small, n, limit, nullptr, &scratch);
    EXPECT_EQ(d.out, expected) << limit;
    EXPECT_EQ(scratch.size(), kept) << limit;
  }
  Scratch scratch;
  SideThread side;
  const Bytes two = two_plane(4, 5, 5, pattern(50), pattern(30), false, 2, 2);
  ASSERT_EQ(decode(two, 75, kvz::Limits{}.max_memory_bytes, &side, &scratch).result, 80);
  ASSERT_GT(scratch.size() * side.scratch().size(), 0u);
  EXPECT_EQ(decode(kPlaneMode1, 64, kvz::Limits{}.max_memory_bytes, &side, &scratch).result, 64);
  EXPECT_EQ(scratch.size(), 0u);
  EXPECT_EQ(side.scratch().size(), 0u);
}

// What a task throws, on the side thread or taken back by the caller, is
// thrown again by the wait for it, and the side thread serves the next task.
TEST(Frame, SideThreadCarriesExceptionsBack) {
  SideThread side;
  auto throws = [] { throw std::bad_alloc(); };
  SideTask failing(&side, throws);
  ASSERT_TRUE(failing.started());
  EXPECT_THROW(failing.wait(), std::bad_alloc);
  int runs = 0;
  auto counts = [&] { ++runs; };
  SideTask next(&side, counts);
  next.wait();
  EXPECT_EQ(runs, 1);
}

TEST(Frame, RefusalsInTheRebuiltStreamSaySo) {
  // Plane mode 2 whose rebuilt first-stage stream names entry 7 of 3.
  Bytes first = cat({le32(3), le32(1), le32(1), le32(0), pattern(12), {7}, {0}});
  first.resize(32, 0);
  const Bytes container = cat({header(5, 4, 4, 0, 0x40), literal_second_stage(first)});
  const Decoded d = decode(container, 64);
  EXPECT_EQ(d.fault.code, Error::index_above_dictionary);
  EXPECT_TRUE(d.fault.in_rebuilt_stream);
  EXPECT_EQ(describe(d.fault),
            "corrupt plane: dictionary index 7 above its 3 entries (byte 28 of the rebuilt first-stage stream)");

  Bytes two = two_plane(3, 5, 5, pattern(50), pattern(30), false, 1, 1);
  two[16] = 3;  // the colour plane now claims three dictionary entries and reads beyond
  const Decoded colour = decode(two, 75);
  EXPECT_EQ(colour.fault.region, Region::colour_plane);
  EXPECT_EQ(describe(colour.fault).rfind("corrupt colour plane: ", 0), 0u) << describe(colour.fault);
}

TEST(Frame, DispatcherRefusesUnknownPlaneModes) {
  Bytes out(64);
  DecodeContext context;
  EXPECT_EQ(KV_WCodec_decode(Bytes(kPlaneMode1.begin() + 16, kPlaneMode1.end()), out, 4, 4, 4, 3, &context), -1);
  EXPECT_EQ(context.fault.code, Error::unknown_plane_mode);
  EXPECT_EQ(KV_WCodec_decode(Bytes(kPlaneMode1.begin() + 16, kPlaneMode1.end()), out, 4, 4, 4, 1), 64);
}

}  // namespace
