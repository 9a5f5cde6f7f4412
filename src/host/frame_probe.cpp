// SPDX-License-Identifier: MIT
#include "host/frame_probe.h"

#include <algorithm>
#include <cstdint>

namespace kvz::detail {

using kvz::Error;

// Checks a frame by its header and sizes before it is decoded, and converts a Fault into a Status.
// Both probes reset info, refuse empty input, parse the header and then test the limits, leaving
// the reason in context.fault.
bool probe_frame(std::span<const std::uint8_t> src, DecoderInfo& info, DecodeContext& context, Output output) {
  info = DecoderInfo{};
  if (src.empty()) return refuse(&context.fault, Error::empty_input, 0);
  if (!parse_header(src, info, &context.fault)) return false;
  if (output == Output::bitmap) {
    // The 64-bit product keeps large dimensions from wrapping. For 100 x 50 pixels and n of 15000,
    // the bitmap takes 20000 bytes and held becomes 5000.
    const std::uint64_t bitmap = std::uint64_t{4} * info.Image.Width * info.Image.Height;
    context.held = bitmap - static_cast<std::uint64_t>(frame_output_size(info));
  }
  return check_frame(src, info, &context);
}

bool probe_header(std::span<const std::uint8_t> head, std::uint64_t container_size, DecoderInfo& info,
                  DecodeContext& context) {
  info = DecoderInfo{};
  const auto held_head = static_cast<std::size_t>(std::min<std::uint64_t>(head.size(), container_size));
  const std::span<const std::uint8_t> bytes = head.first(held_head);
  if (bytes.empty()) return refuse(&context.fault, Error::empty_input, 0);
  if (!parse_header(bytes, info, &context.fault)) return false;
  const auto n = static_cast<std::uint64_t>(frame_output_size(info));
  // The sum stops at UINT64_MAX, as a wrapped one would look small to the memory check.
  const std::uint64_t held = container_size > UINT64_MAX - n ? UINT64_MAX : container_size + n;
  return within_expansion(n, container_size, context) && within_memory(held, context);
}

kvz::Status status_of(const Fault& fault) {
  return kvz::Status(fault.code, describe(fault), fault.in_rebuilt_stream ? -1 : fault.offset);
}

}  // namespace kvz::detail
