// What a caller passes down a decode, through the frame driver and the plane
// dispatcher alike.
#pragma once

#include <cstdint>

#include "common/fault.h"
#include "kvz/status.h"

namespace kvz::detail {

// Its limits, what it holds for the call beside the frame's output and the
// decoder's own buffers (the rest of a bitmap, a copy of the input), and a
// place for the reason when the frame is refused.
struct DecodeContext {
  kvz::Limits limits;
  std::uint64_t held = 0;
  Fault fault;
};

// Where a refusal goes: nowhere when the caller passed no context.
inline Fault* fault_of(DecodeContext* context) { return context != nullptr ? &context->fault : nullptr; }

}  // namespace kvz::detail
