// The public encode call: argument checks, then the frame encoder.
#include <cstdint>
#include <new>

#include "common/fault.h"
#include "frame/frame_encoder.h"
#include "header/decoder_info.h"
#include "header/header_writer.h"
#include "header/layout.h"
#include "kvz/encode.h"

namespace kvz {
namespace {

using KVZns::kMaxResult;

Status refuse(Error code, std::int64_t value = 0, std::int64_t bound = 0, std::int64_t where = 0) {
  const KVZns::Fault fault{code, KVZns::Region::container, where, false, value, bound};
  return Status(code, KVZns::describe(fault), -1);
}

bool known(PlaneMode mode) {
  return mode == PlaneMode::automatic || mode == PlaneMode::first_stage || mode == PlaneMode::second_stage;
}

}  // namespace

Status encode(std::span<const std::uint8_t> pixels, std::uint32_t width, std::uint32_t height,
              const EncodeOptions& options, std::vector<std::uint8_t>& container) {
  container.clear();
  if (width == 0 || width > 65535) return refuse(Error::dimension_out_of_range, width, 65535, 6);
  if (height == 0 || height > 65535) return refuse(Error::dimension_out_of_range, height, 65535, 8);
  if (options.colour_type > 7) return refuse(Error::unsupported_color_type, options.colour_type);
  for (const PlaneMode mode : {options.colour_plane, options.alpha_plane}) {
    if (!known(mode)) return refuse(Error::unknown_plane_mode, static_cast<std::int64_t>(mode));
  }
  if (options.level != Level::fast && options.level != Level::standard && options.level != Level::best) {
    return refuse(Error::unknown_level, static_cast<std::int64_t>(options.level));
  }
  // The frame's sizes as the decoder will see them, from the header that the encoder writes.
  const KVZns::HeaderFields fields{static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height),
                                   options.colour_type, false, 1, 1, 0, options.animation};
  KVZns::DecoderInfo info;
  KVZns::TevraDecCommon_QGetDecoderInfo(KVZns::write_header(fields), info);  // accepts: the fields are in range
  const std::int64_t n = KVZns::frame_output_size(info);
  if (KVZns::largest_result(info) > kMaxResult) return refuse(Error::frame_too_large, n, kMaxResult);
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
  if (container.empty()) return refuse(Error::frame_too_large, n, kMaxResult);
  return {};
}

}  // namespace kvz
