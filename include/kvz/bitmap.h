// SPDX-License-Identifier: MIT
// The bitmap that MyKVZ::aKVZ returns: W x H pixels in the 32-bit ARGB format,
// rows top-down, each row W x 4 bytes with no gap, each pixel the bytes blue,
// green, red, alpha (the little-endian word 0xAARRGGBB), alpha not premultiplied.
//
// Its interface follows the host bitmap the library was made for: a constructor
// taking the pixel format, LockBits / UnlockBits for raw row access, plus plain
// accessors for C++ callers who only read.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "kvz/export.h"

namespace KVZns {

enum class PixelFormat : std::int32_t {
  Format32bppArgb = 0x26200A,  // the only format this bitmap holds
};

enum class ImageLockMode : std::int32_t {
  ReadOnly = 1,
  WriteOnly = 2,
  ReadWrite = 3,
};

struct Rectangle {
  std::int32_t X = 0;
  std::int32_t Y = 0;
  std::int32_t Width = 0;
  std::int32_t Height = 0;
};

// Access to a locked area: Scan0 is its top-left pixel, Stride the distance in
// bytes from one row to the next.
struct BitmapData {
  std::int32_t Width = 0;
  std::int32_t Height = 0;
  std::int32_t Stride = 0;
  KVZns::PixelFormat PixelFormat = KVZns::PixelFormat::Format32bppArgb;
  std::uint8_t* Scan0 = nullptr;
};

class KVZ_API Bitmap {
 public:
  // A bitmap of zero pixels (transparent black). Throws std::invalid_argument
  // for a width or height of 0 or below, a row too long for a 32-bit stride, or
  // any other format.
  Bitmap(std::int32_t width, std::int32_t height, PixelFormat format);

  // Move-only: a bitmap owns its pixels. A moved-from bitmap is 0 x 0.
  Bitmap(Bitmap&& other) noexcept;
  Bitmap& operator=(Bitmap&& other) noexcept;
  Bitmap(const Bitmap&) = delete;
  Bitmap& operator=(const Bitmap&) = delete;
  ~Bitmap() = default;

  PixelFormat GetPixelFormat() const noexcept { return PixelFormat::Format32bppArgb; }

  // Gives access to `rect`, which must lie inside the bitmap, in the bitmap's
  // own format. One lock at a time: throws std::logic_error while locked, and
  // std::invalid_argument for a rectangle outside, an unknown mode or another format.
  BitmapData LockBits(const Rectangle& rect, ImageLockMode flags, PixelFormat format);
  // Ends the access that `data` gives and clears its Scan0. Throws
  // std::invalid_argument for data that is not this bitmap's current lock.
  void UnlockBits(BitmapData& data);

  std::int32_t width() const noexcept { return width_; }
  std::int32_t height() const noexcept { return height_; }
  // All pixel bytes, width() x height() x 4, top row first.
  std::span<const std::uint8_t> pixels() const noexcept { return pixels_; }
  // Pixel (x, y) as 0xAARRGGBB; throws std::out_of_range outside the bitmap.
  std::uint32_t pixel(std::int32_t x, std::int32_t y) const;

 private:
  std::int32_t width_ = 0;
  std::int32_t height_ = 0;
  std::vector<std::uint8_t> pixels_;
  std::uint8_t* locked_ = nullptr;  // Scan0 of the current lock
};

}  // namespace KVZns
