// The public encode call: argument checks, then the frame encoder.
#include <cstdint>
#include <limits>
#include <new>

#include "common/fault.h"
#include "frame/frame_encoder.h"
#include "header/decoder_info.h"
#include "kvz/encode.h"

namespace kvz {
namespace {

// The bound itself passes: with 4-byte pixels and a 16-byte header, 23170 x 23170 counts
// 2147395616 bytes and fits, 23171 x 23171 does not.
constexpr std::int64_t kMaxResult = std::numeric_limits<std::int32_t>::max();

// `value`, `bound` and `where` go into the described fault alone; the Status gets offset -1, as
// the arguments are refused and there is no input container to point into.
Status refuse(Error code, std::int64_t value = 0, std::int64_t bound = 0, std::int64_t where = 0) {
  const KVZns::Fault fault{code, KVZns::Region::container, where, false, value, bound};
  return Status(code, KVZns::describe(fault), -1);
}

bool known(PlaneMode mode) {
  return mode == PlaneMode::automatic || mode == PlaneMode::first_stage || mode == PlaneMode::second_stage;
}

// The largest result that decoding the frame can give, as the frame driver
// counts it: for two planes, a raw colour plane with the header plus the alpha plane.
std::int64_t largest_result(std::int64_t W, std::int64_t H, std::uint32_t type, std::int64_t n, bool animated) {
  const std::int64_t header = animated ? 24 : type >= 3 ? 16 : 12;
  // Alpha rows are rounded up to an even width: 5 x 5 pixels of type 3 count 50 colour, 16 header
  // and 30 alpha bytes, 96 in all, where n + header would give 91.
  if (type == 3 || type == 4) return 2 * W * H + header + ((W + 1) >> 1) * 2 * H;
  return n + header;
}

}  // namespace

Status encode(std::span<const std::uint8_t> pixels, std::uint32_t width, std::uint32_t height,
              const EncodeOptions& options, std::vector<std::uint8_t>& container) {
  // Cleared before the checks, so a refusal leaves an empty container and no earlier result.
  container.clear();
  if (width == 0 || width > 65535) return refuse(Error::dimension_out_of_range, width, 65535, 6);
  if (height == 0 || height > 65535) return refuse(Error::dimension_out_of_range, height, 65535, 8);
  if (options.color_type > 7) return refuse(Error::unsupported_color_type, options.color_type);
  for (const PlaneMode mode : {options.colour_plane, options.alpha_plane}) {
    if (!known(mode)) return refuse(Error::unknown_plane_mode, static_cast<std::int64_t>(mode));
  }
  if (options.level != Level::fast && options.level != Level::default_ && options.level != Level::best) {
    return refuse(Error::unknown_level, static_cast<std::int64_t>(options.level));
  }
  KVZns::ImageInfo pixel;
  KVZns::TevraDecCommon_SetImageInfo(pixel, options.color_type);
  // Widened before multiplying: 65535 x 65535 x 4 is about 17 GB, beyond 32 bits.
  const std::int64_t n = std::int64_t{width} * height * (pixel.BitsPerPixel / 8);
  // Precedes the length comparison, so an oversized frame is reported as such whatever `pixels`
  // holds.
  if (largest_result(width, height, options.color_type, n, options.animation.has_value()) > kMaxResult) {
    return refuse(Error::frame_too_large, n, kMaxResult);
  }
  if (static_cast<std::int64_t>(pixels.size()) != n) {
    return refuse(Error::pixel_count_mismatch, static_cast<std::int64_t>(pixels.size()), n);
  }
  try {
    container = KVZns::TevraEncodeFrame(pixels, static_cast<std::uint16_t>(width),
                                        static_cast<std::uint16_t>(height), options);
  } catch (const std::bad_alloc&) {
    container.clear();
    return refuse(Error::out_of_memory, n);
  }
  // Both sides are at least 1 here, so an empty container can only mean a refusal.
  if (container.empty()) return refuse(Error::frame_too_large, n, kMaxResult);
  return {};
}

}  // namespace kvz
