// SPDX-License-Identifier: MIT
// The public encode call: argument checks, then the frame encoder.
#include <cstdint>
#include <new>

#include "common/fault.h"
#include "encode/frame_encoder.h"
#include "kvz/encode.h"

namespace kvz {
namespace {

using kvz::detail::kMaxResult;

// Checks the dimensions and options first, because encoded_header builds on them, then the sizes
// computed from that header, and runs TevraEncodeFrame last. The first check that fails decides
// the Status. The container is emptied at the start and is empty on every refusal. The bound here
// is the largest value that the 16-bit W and H can take.
constexpr std::uint32_t kMaxDimension = 65535;

// Encode refuses its arguments, not bytes of an input: the status has no
// offset; `field` names the header field for the message.
Status refusal(Error code, std::int64_t value = 0, std::int64_t bound = 0, std::int64_t field = 0) {
  // The Status is built directly, since status_of would pass field on to the caller as a byte
  // offset.
  const kvz::detail::Fault fault{code, kvz::detail::Region::container, field, false, value, bound};
  return Status(code, kvz::detail::describe(fault), -1);
}

bool known(PlaneMode mode) {
  return mode == PlaneMode::automatic || mode == PlaneMode::first_stage || mode == PlaneMode::second_stage;
}

}  // namespace

Status encode(std::span<const std::uint8_t> pixels, std::uint32_t width, std::uint32_t height,
              const EncodeOptions& options, std::vector<std::uint8_t>& container) {
  container.clear();
  if (width == 0 || width > kMaxDimension) {
    return refusal(Error::dimension_out_of_range, width, kMaxDimension, kvz::detail::kWidthAt);
  }
  if (height == 0 || height > kMaxDimension) {
    return refusal(Error::dimension_out_of_range, height, kMaxDimension, kvz::detail::kHeightAt);
  }
  if (options.colour_type > kvz::detail::kMaxColourType)
    return refusal(Error::unsupported_color_type, options.colour_type);
  for (const PlaneMode mode : {options.colour_plane, options.alpha_plane}) {
    if (!known(mode)) return refusal(Error::unknown_plane_mode, static_cast<std::int64_t>(mode));
  }
  if (options.level != Level::fast && options.level != Level::default_ && options.level != Level::best) {
    return refusal(Error::unknown_level, static_cast<std::int64_t>(options.level));
  }
  // Both values are at most 65535 by now, so the casts lose nothing.
  const auto W = static_cast<std::uint16_t>(width), H = static_cast<std::uint16_t>(height);
  const KVZns::DecoderInfo info = kvz::detail::encoded_header(W, H, options);
  const std::int64_t n = kvz::detail::frame_output_size(info);
  // This tests the largest result the header allows, before any encoding is done.
  if (kvz::detail::largest_result(info) > kMaxResult) return refusal(Error::frame_too_large, n, kMaxResult);
  // The count must match exactly; a longer buffer is refused like a shorter one.
  if (static_cast<std::int64_t>(pixels.size()) != n) {
    return refusal(Error::pixel_count_mismatch, static_cast<std::int64_t>(pixels.size()), n);
  }
  try {
    container = kvz::detail::TevraEncodeFrame(pixels, W, H, options);
  } catch (const std::bad_alloc&) {
    container.clear();
    return refusal(Error::out_of_memory, n);
  }
  // An empty vector from TevraEncodeFrame is taken to mean that the frame is too large.
  if (container.empty()) return refusal(Error::frame_too_large, n, kMaxResult);
  return {};
}

}  // namespace kvz
