#include "host/frame_probe.h"

namespace KVZns {

using kvz::Error;

std::int64_t probe_frame(std::span<const std::uint8_t> src, DecoderInfo& info,
                         DecodeContext& context) {
  info = DecoderInfo{};
  if (src.empty()) {
    context.fault = Fault{Error::empty_input};
    return -1;
  }
  if (TevraDecCommon_QGetDecoderInfo(src, info, &context.fault) == 0) return -1;
  return check_frame(src, info, &context);
}

bool within_limit(std::uint64_t bytes, DecodeContext& context) {
  if (bytes <= context.max_allocation) return true;
  // Every size a frame needs follows from its width and height (bytes 6 to 9).
  context.fault = Fault{Error::limit_exceeded, Region::container, 6, false,
                        static_cast<std::int64_t>(bytes),
                        static_cast<std::int64_t>(context.max_allocation)};
  return false;
}

kvz::Status status_of(const Fault& fault) {
  return kvz::Status(fault.code, describe(fault), fault.in_rebuilt_stream ? -1 : fault.offset);
}

}  // namespace KVZns
