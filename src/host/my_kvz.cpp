// SPDX-License-Identifier: MIT
// The decoder class and the decode of a frame into a bitmap.
#include "kvz/my_kvz.h"

#include <new>

#include "host/frame_probe.h"
#include "host/view_kvz.h"

namespace KVZns {

DecodeError::DecodeError(const kvz::Status& status)
    : std::runtime_error(status.message()), code_(status.code()), offset_(status.offset()) {}

Bitmap MyKVZ::aKVZ(std::span<const std::uint8_t> buffer) const { return kvz::detail::ViewKVZ(buffer, limits_); }

}  // namespace KVZns

namespace kvz::detail {

using namespace KVZns;

Bitmap ViewKVZ(std::span<const std::uint8_t> buffer, const kvz::Limits& limits) {
  DecodeContext context{limits, 0, {}};
  DecoderInfo info;
  // A width or height of 0 goes on to the bitmap, which refuses it with
  // std::invalid_argument as the host's bitmap does.
  if (!probe_frame(buffer, info, context, Output::bitmap) && context.fault.code != kvz::Error::zero_dimension) {
    throw DecodeError(status_of(context.fault));
  }
  const std::int32_t W = info.Image.Width;
  const std::int32_t H = info.Image.Height;
  // The frame passed its checks: only now is the bitmap worth its memory. It
  // starts as zeros and the frame decoder writes its first n bytes alone, so
  // the bytes past n (colour types 0 to 4) stay 0.
  Bitmap bitmap(W, H, PixelFormat::Format32bppArgb);
  BitmapData data = bitmap.LockBits(Rectangle{0, 0, W, H}, ImageLockMode::WriteOnly, bitmap.GetPixelFormat());
  // The stride is W x 4, so the rows are contiguous: the frame goes straight in.
  const std::span<std::uint8_t> pixels(data.Scan0, static_cast<std::size_t>(data.Stride) * static_cast<std::size_t>(H));
  const bool decoded = decode_container(buffer, pixels, &context);
  bitmap.UnlockBits(data);
  if (!decoded) {
    // A work buffer not obtained is memory running out, as for the bitmap's.
    if (context.fault.code == kvz::Error::out_of_memory) throw std::bad_alloc();
    throw DecodeError(status_of(context.fault));
  }
  return bitmap;
}

}  // namespace kvz::detail
