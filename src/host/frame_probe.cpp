// SPDX-License-Identifier: MIT
#include "host/frame_probe.h"

namespace kvz::detail {

using kvz::Error;

bool probe_frame(std::span<const std::uint8_t> src, DecoderInfo& info, DecodeContext& context, Output output) {
  info = DecoderInfo{};
  if (src.empty()) return refuse(&context.fault, Error::empty_input, 0);
  if (TevraDecCommon_QGetDecoderInfo(src, info, &context.fault) == 0) return false;
  if (output == Output::bitmap) {
    const std::uint64_t bitmap = std::uint64_t{4} * info.Image.Width * info.Image.Height;
    context.held = bitmap - static_cast<std::uint64_t>(frame_output_size(info));
  }
  return check_frame(src, info, &context);
}

kvz::Status status_of(const Fault& fault) {
  return kvz::Status(fault.code, describe(fault), fault.in_rebuilt_stream ? -1 : fault.offset);
}

}  // namespace kvz::detail
