// SPDX-License-Identifier: MIT
#include "kvz/bitmap.h"

#include <gtest/gtest.h>

#include <limits>
#include <numeric>
#include <stdexcept>
#include <utility>
#include <vector>

namespace {

using namespace KVZns;
// Tests Bitmap's constructor refusals, its packed 4-byte pixel layout, the pairing of LockBits
// with UnlockBits, and moves. Bytes written through a locked Scan0 are read back with pixel(),
// which ties the raw layout to the coordinate view. Each test builds its own bitmaps, so the tests
// share no state.
constexpr PixelFormat kArgb = PixelFormat::Format32bppArgb;

// The widest case is 2147483647 / 4 + 1 = 536870912 pixels; at 4 bytes each its stride is
// 2147483648, one more than int32 holds.
TEST(Bitmap, RefusesWhatItCannotHold) {
  const struct {
    std::int32_t w, h, format;
  } cases[] = {
      {0, 4, 0x26200A},
      {4, 0, 0x26200A},
      {-1, 4, 0x26200A},
      {4, -1, 0x26200A},
      {std::numeric_limits<std::int32_t>::max() / 4 + 1, 1, 0x26200A},  // stride past 32 bits
      {4, 4, 0x22009},                                                  // a format other than 32-bit ARGB
  };
  for (const auto& c : cases) {
    EXPECT_THROW(Bitmap(c.w, c.h, static_cast<PixelFormat>(c.format)), std::invalid_argument)
        << c.w << " x " << c.h << " format " << c.format;
  }
}

TEST(Bitmap, RowsAreContiguousBlueGreenRedAlpha) {
  Bitmap b(3, 2, kArgb);  // odd width: still no gap between rows
  EXPECT_EQ(b.GetPixelFormat(), kArgb);
  EXPECT_EQ(std::vector<std::uint8_t>(b.pixels().begin(), b.pixels().end()), std::vector<std::uint8_t>(24, 0));

  BitmapData d = b.LockBits({0, 0, 3, 2}, ImageLockMode::ReadWrite, b.GetPixelFormat());
  EXPECT_EQ(d.Width, 3);
  EXPECT_EQ(d.Height, 2);
  EXPECT_EQ(d.Stride, 12);
  EXPECT_EQ(d.PixelFormat, kArgb);
  EXPECT_EQ(d.Scan0, b.pixels().data());
  // Each byte now equals its own offset, so a pixel's value shows where it was read from.
  std::iota(d.Scan0, d.Scan0 + 24, std::uint8_t{0});
  b.UnlockBits(d);
  EXPECT_EQ(d.Scan0, nullptr);

  EXPECT_EQ(b.pixel(0, 0), 0x03020100u);
  EXPECT_EQ(b.pixel(2, 0), 0x0B0A0908u);
  EXPECT_EQ(b.pixel(0, 1), 0x0F0E0D0Cu);
  // Offset 1 * 12 + 2 * 4 = 20 holds bytes 14 15 16 17 (hex); the first is the lowest byte of the
  // value.
  EXPECT_EQ(b.pixel(2, 1), 0x17161514u);
  EXPECT_THROW(b.pixel(3, 0), std::out_of_range);
  EXPECT_THROW(b.pixel(0, 2), std::out_of_range);
  EXPECT_THROW(b.pixel(-1, 0), std::out_of_range);
}

TEST(Bitmap, OneLockAtATimeInsideTheBitmap) {
  Bitmap b(4, 4, kArgb);
  BitmapData d = b.LockBits({1, 2, 2, 2}, ImageLockMode::ReadOnly, kArgb);
  // The stride stays that of the whole bitmap, 16 and not 2 * 4, so adding it to Scan0 reaches the
  // next row.
  EXPECT_EQ(d.Scan0, b.pixels().data() + (2 * 4 + 1) * 4);
  EXPECT_EQ(d.Stride, 16);
  EXPECT_EQ(d.Width, 2);
  EXPECT_THROW(b.LockBits({0, 0, 4, 4}, ImageLockMode::ReadWrite, kArgb), std::logic_error);
  // A refused unlock must leave the lock held, or the unlock of d below would fail.
  BitmapData other = d;
  other.Scan0 += 4;
  EXPECT_THROW(b.UnlockBits(other), std::invalid_argument);
  b.UnlockBits(d);
  EXPECT_THROW(b.UnlockBits(d), std::invalid_argument);

  // The lock is released by now; a held one would give a plain logic_error instead. {3, 3, 2, 1}
  // ends at x = 5, past the width of 4.
  const Rectangle outside[] = {{-1, 0, 1, 1}, {0, 0, 5, 1}, {3, 3, 2, 1}, {0, 0, 0, 1}, {0, 4, 1, 1}};
  for (const Rectangle& r : outside) {
    EXPECT_THROW(b.LockBits(r, ImageLockMode::ReadWrite, kArgb), std::invalid_argument) << r.X << "," << r.Y;
  }
  EXPECT_THROW(b.LockBits({0, 0, 4, 4}, static_cast<ImageLockMode>(0), kArgb), std::invalid_argument);
  EXPECT_THROW(b.LockBits({0, 0, 4, 4}, ImageLockMode::ReadWrite, static_cast<PixelFormat>(0x22009)),
               std::invalid_argument);
}

TEST(Bitmap, MovingHandsOverThePixels) {
  Bitmap a(2, 3, kArgb);
  // Taken before the move, to show that the buffer itself changes hands.
  const std::uint8_t* pixels = a.pixels().data();
  Bitmap b(std::move(a));
  EXPECT_EQ(b.pixels().data(), pixels);
  EXPECT_EQ(b.width(), 2);
  EXPECT_EQ(b.height(), 3);
  EXPECT_EQ(a.width(), 0);
  EXPECT_TRUE(a.pixels().empty());
  // Holds pixels of its own, so the assignment has to replace a buffer.
  Bitmap c(1, 1, kArgb);
  c = std::move(b);
  EXPECT_EQ(c.pixels().data(), pixels);
  EXPECT_EQ(c.height(), 3);
  EXPECT_TRUE(b.pixels().empty());
}

}  // namespace
