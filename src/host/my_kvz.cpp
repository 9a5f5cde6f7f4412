// The decoder class and the copy of a decoded frame into a bitmap.
#include "kvz/my_kvz.h"

#include <cstring>
#include <new>
#include <vector>

#include "host/frame_probe.h"
#include "host/view_kvz.h"

namespace KVZns {

DecodeError::DecodeError(const kvz::Status& status)
    : std::runtime_error(status.message()), code_(status.code()), offset_(status.offset()) {}

Bitmap MyKVZ::aKVZ(std::span<const std::uint8_t> buffer) const { return ViewKVZ(buffer, limits_); }

Bitmap ViewKVZ(std::span<const std::uint8_t> buffer, const kvz::Limits& limits) {
  DecodeContext context{limits.max_output_bytes, {}};
  DecoderInfo info;
  const std::int64_t n = probe_frame(buffer, info, context);
  // A width or height of 0 goes on to the bitmap, which refuses it with
  // std::invalid_argument as the host's bitmap does.
  if (n < 0 && context.fault.code != kvz::Error::zero_dimension) {
    throw DecodeError(status_of(context.fault));
  }
  const std::int32_t W = info.Image.Width;
  const std::int32_t H = info.Image.Height;
  // Four bytes for every pixel and 4096 more, zero-filled: no byte that the
  // frame decoder leaves unwritten (all past n for colour types 0 to 4) can
  // reach the bitmap undefined.
  const std::uint64_t output_bytes = (static_cast<std::uint64_t>(W) * static_cast<std::uint64_t>(H) + 1024) * 4;
  if (!within_limit(output_bytes, context)) throw DecodeError(status_of(context.fault));

  Bitmap bitmap(W, H, PixelFormat::Format32bppArgb);
  // From here on the header was accepted and the frame passed its checks.
  std::vector<std::uint8_t> output(static_cast<std::size_t>(output_bytes));
  if (TevraDecodeFrame(buffer, output, &context) <= 0) {
    // A work buffer not obtained is memory running out, as for `output`.
    if (context.fault.code == kvz::Error::out_of_memory) throw std::bad_alloc();
    throw DecodeError(status_of(context.fault));
  }

  BitmapData data = bitmap.LockBits(Rectangle{0, 0, W, H}, ImageLockMode::ReadWrite, bitmap.GetPixelFormat());
  // The stride is W x 4, so the rows are contiguous and one block copy fills them.
  std::memcpy(data.Scan0, output.data(), static_cast<std::size_t>(data.Stride) * static_cast<std::size_t>(H));
  bitmap.UnlockBits(data);
  return bitmap;
}

}  // namespace KVZns
