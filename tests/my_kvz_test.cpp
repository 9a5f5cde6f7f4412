// SPDX-License-Identifier: MIT
#include "kvz/my_kvz.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "host_support.h"

namespace {

using namespace KVZns;
using kvz_test::Bytes;
using kvz_test::cat;
using kvz_test::encode;
using kvz_test::header;
using kvz_test::kWorkedExample;
using kvz_test::pattern;

// Checks the bitmap-producing decoder from the outside: containers are encoded or taken from
// shared samples, decoded by aKVZ, and the bitmap's pixel bytes are compared through a common
// helper that copies them into a vector. The tests go from layout across colour types, through
// independence of repeated calls, to failures, where the error's code, offset and text are pinned,
// and end at the exact edge of the memory limit.
Bytes bytes_of(const Bitmap& b) { return Bytes(b.pixels().begin(), b.pixels().end()); }

// Byte k of the decoded frame is byte k of the bitmap; the rest is zeros.
TEST(MyKVZ, BitmapHoldsTheDecodedBytesAsTheyAreThenZeros) {
  const struct {
    std::uint8_t type;
    std::uint16_t w, h;
    std::size_t bytes_per_pixel;
  } cases[] = {
      {0, 5, 5, 2}, {1, 5, 5, 3}, {2, 5, 5, 3}, {3, 5, 5, 3},  {4, 5, 5, 3},
      {5, 5, 5, 4}, {6, 5, 5, 4}, {7, 5, 5, 4}, {6, 1, 13, 4},  // width 1: the stride is 4
      {0, 1, 1, 2}, {5, 3, 3, 4},                               // small frames, stored raw
  };
  for (const auto& c : cases) {
    const Bytes decoded = pattern(c.bytes_per_pixel * c.w * c.h, c.type);
    const Bitmap b = MyKVZ().aKVZ(encode(c.type, c.w, c.h, decoded));
    // These stop the test on a mismatch because the loops below index the bitmap by the case's own
    // width and height.
    ASSERT_EQ(b.width(), c.w);
    ASSERT_EQ(b.height(), c.h);
    Bytes expected = decoded;
    // A 5 x 5 frame of type 0 decodes to 50 bytes, so the 100-byte bitmap must end in 50 zeros.
    expected.resize(4u * c.w * c.h, 0);
    EXPECT_EQ(bytes_of(b), expected) << "type " << int{c.type} << ", " << c.w << " x " << c.h;
    // Only with 4 bytes per pixel does decoded pixel k line up with bitmap pixel k; shorter pixels
    // are packed across bitmap pixels.
    if (c.bytes_per_pixel != 4) continue;
    for (int y = 0; y < c.h; ++y) {
      for (int x = 0; x < c.w; ++x) {
        const std::uint8_t* p = &decoded[static_cast<std::size_t>(y * c.w + x) * 4];
        // The first byte is the lowest: bytes 1, 2, 3, 4 read as 0x04030201.
        EXPECT_EQ(b.pixel(x, y), static_cast<std::uint32_t>(p[3] << 24 | p[2] << 16 | p[1] << 8 | p[0]))
            << "type " << int{c.type} << " (" << x << ", " << y << ")";
      }
    }
  }
}

TEST(MyKVZ, EachCallGivesItsOwnBitmapAndLeavesTheArrayAlone) {
  const Bytes container = kWorkedExample;
  const MyKVZ one;
  const Bitmap a = one.aKVZ(container);
  const Bitmap b = one.aKVZ(container);
  const Bitmap c = MyKVZ().aKVZ(container);
  EXPECT_EQ(container, kWorkedExample);
  EXPECT_EQ(bytes_of(a), kvz_test::worked_example_pixels());
  EXPECT_EQ(bytes_of(b), bytes_of(a));
  EXPECT_EQ(bytes_of(c), bytes_of(a));
  // All three bitmaps are still alive here, so differing addresses prove separate storage.
  EXPECT_NE(a.pixels().data(), b.pixels().data());
  EXPECT_NE(a.pixels().data(), c.pixels().data());
}

TEST(MyKVZ, RefusalsThrowDecodeErrorWithCodeOffsetAndMessage) {
  for (const kvz_test::Refusal& r : kvz_test::refusals()) {
    try {
      MyKVZ().aKVZ(r.container);
      // Reached only when the call returns normally; it records the failure without leaving the
      // loop, so the remaining refusals still run.
      ADD_FAILURE() << r.what << ": no error";
    } catch (const DecodeError& e) {
      EXPECT_EQ(e.code(), r.code) << r.what << ": " << kvz::error_name(e.code());
      EXPECT_EQ(e.offset(), r.offset) << r.what;
      EXPECT_EQ(e.what(), r.message) << r.what;
    }
  }
}

TEST(MyKVZ, ZeroWidthOrHeightIsTheBitmapsInvalidArgument) {
  // Drops the sample's 16-byte header so that each new header, with just one zero dimension,
  // precedes the same coded data.
  const Bytes stream(kWorkedExample.begin() + 16, kWorkedExample.end());
  EXPECT_THROW(MyKVZ().aKVZ(cat({header(5, 0, 4), stream})), std::invalid_argument);
  EXPECT_THROW(MyKVZ().aKVZ(cat({header(5, 4, 0), stream})), std::invalid_argument);
}

// The frame decodes straight into the bitmap: its W x H x 4 bytes (twice the
// frame's n for colour type 0) are what the limit holds.
TEST(MyKVZ, LimitHoldsTheBitmap) {
  const Bytes pixels = pattern(8 * 8 * 2);
  const Bytes container = encode(0, 8, 8, pixels);
  Bytes expected = pixels;
  expected.resize(8 * 8 * 4, 0);
  // 8 x 8 x 4 is exactly 256, so a need equal to the limit is accepted.
  EXPECT_EQ(bytes_of(MyKVZ(kvz::Limits{256}).aKVZ(container)), expected);
  try {
    MyKVZ(kvz::Limits{255}).aKVZ(container);
    ADD_FAILURE() << "no error";
  } catch (const DecodeError& e) {
    EXPECT_EQ(e.code(), kvz::Error::limit_exceeded);
    // Byte 6 is where the header's width field begins.
    EXPECT_EQ(e.offset(), 6);
    EXPECT_STREQ(e.what(), "needs 256 bytes at once, above the limit of 255");
  }
}

}  // namespace
