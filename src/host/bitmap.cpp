// SPDX-License-Identifier: MIT
#include "kvz/bitmap.h"

#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "common/bytes.h"

namespace KVZns {
namespace {

// Holds a 32-bit ARGB image in one block of rows without padding and lends out rectangles of it
// through a lock. LockBits hands out a pointer into the block, and UnlockBits must get the same
// data back before the next lock. The pointer locked_ is both the record of the current lock and
// the flag that there is one. Bad arguments are reported as exceptions before any state changes.
constexpr std::int32_t kBytesPerPixel = 4;

void require_own_format(PixelFormat format) {
  if (format != PixelFormat::Format32bppArgb) {
    throw std::invalid_argument("bitmap: only the 32-bit ARGB pixel format (0x26200A) is supported");
  }
}

}  // namespace

Bitmap::Bitmap(std::int32_t width, std::int32_t height, PixelFormat format) {
  if (width <= 0 || height <= 0) {
    throw std::invalid_argument("bitmap: width and height must be positive, not " + std::to_string(width) + " x " +
                                std::to_string(height));
  }
  // The stride is a signed 32-bit value, so a row can hold at most 536870911 pixels, which take
  // 2147483644 bytes.
  if (width > std::numeric_limits<std::int32_t>::max() / kBytesPerPixel) {
    throw std::invalid_argument("bitmap: a row of " + std::to_string(width) +
                                " pixels is too long for a 32-bit stride");
  }
  require_own_format(format);
  // Multiplied as size_t, since the product can exceed 32 bits although each row fits.
  pixels_.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * kBytesPerPixel);
  width_ = width;
  height_ = height;
}

// The block changes owner without being copied, so a pointer from LockBits stays valid, and the
// lock moves with it. The source is left empty and unlocked.
Bitmap::Bitmap(Bitmap&& other) noexcept
    : width_(std::exchange(other.width_, 0)),
      height_(std::exchange(other.height_, 0)),
      pixels_(std::exchange(other.pixels_, {})),
      locked_(std::exchange(other.locked_, nullptr)) {}

Bitmap& Bitmap::operator=(Bitmap&& other) noexcept {
  width_ = std::exchange(other.width_, 0);
  height_ = std::exchange(other.height_, 0);
  pixels_ = std::exchange(other.pixels_, {});
  locked_ = std::exchange(other.locked_, nullptr);
  return *this;
}

BitmapData Bitmap::LockBits(const Rectangle& rect, ImageLockMode flags, PixelFormat format) {
  if (locked_ != nullptr) throw std::logic_error("bitmap: already locked");
  // The limits are written as subtractions because X + Width could overflow; X and Y are known not
  // to be negative by then.
  if (rect.X < 0 || rect.Y < 0 || rect.Width <= 0 || rect.Height <= 0 || rect.Width > width_ - rect.X ||
      rect.Height > height_ - rect.Y) {
    throw std::invalid_argument("bitmap: the rectangle does not lie inside the bitmap");
  }
  if (flags != ImageLockMode::ReadOnly && flags != ImageLockMode::WriteOnly && flags != ImageLockMode::ReadWrite) {
    throw std::invalid_argument("bitmap: unknown lock mode");
  }
  require_own_format(format);
  const std::int32_t stride = width_ * kBytesPerPixel;
  // The stride is that of the whole bitmap, whatever the rectangle's width. In a bitmap 10 pixels
  // wide, X 2 and Y 3 start at 3 x 40 + 2 x 4 = byte 128.
  const std::size_t first = static_cast<std::size_t>(rect.Y) * static_cast<std::size_t>(stride) +
                            static_cast<std::size_t>(rect.X) * kBytesPerPixel;
  locked_ = pixels_.data() + first;
  return BitmapData{rect.Width, rect.Height, stride, format, locked_};
}

void Bitmap::UnlockBits(BitmapData& data) {
  // Compares the pointer, so data from another bitmap or from an earlier unlock, whose Scan0 is
  // null, is refused.
  if (locked_ == nullptr || data.Scan0 != locked_) {
    throw std::invalid_argument("bitmap: the data is not this bitmap's current lock");
  }
  locked_ = nullptr;
  data.Scan0 = nullptr;
}

std::uint32_t Bitmap::pixel(std::int32_t x, std::int32_t y) const {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) {
    throw std::out_of_range("bitmap: pixel (" + std::to_string(x) + ", " + std::to_string(y) + ") outside the " +
                            std::to_string(width_) + " x " + std::to_string(height_) + " bitmap");
  }
  const std::uint8_t* p =
      pixels_.data() +
      (static_cast<std::size_t>(y) * static_cast<std::size_t>(width_) + static_cast<std::size_t>(x)) * kBytesPerPixel;
  return kvz::detail::load_le32(p);
}

}  // namespace KVZns
