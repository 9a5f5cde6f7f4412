// SPDX-License-Identifier: MIT
// Why a decoder refused its input: filled by the function that refuses, read
// by the public API to tell the user what is wrong and where.
#pragma once

#include <cstdint>
#include <string>

#include "kvz/error.h"

namespace kvz::detail {

// Which part of the input a refusal concerns.
enum class Region : std::uint8_t {
  container,      // the container as a whole, or its header
  frame_data,     // raw pixel data behind the header
  plane,          // the only coded plane of a frame
  colour_plane,   // the colour plane of a two-plane frame
  alpha_plane,    // the alpha plane of a two-plane frame
  legacy_buffer,  // a legacy buffer and its plane stream
};

struct Fault {
  kvz::Error code = kvz::Error::ok;
  Region region = Region::container;
  // Byte offset of the refusal: in the container (or legacy buffer), or, when
  // `in_rebuilt_stream`, in the first-stage stream that the second stage rebuilt.
  std::int64_t offset = 0;
  bool in_rebuilt_stream = false;
  std::int64_t value = 0;  // the offending value: an index, a distance, a size
  std::int64_t bound = 0;  // the limit it broke
  // For an expansion refusal: the input's bytes and the ratio allowed.
  std::int64_t input = 0;
  std::int64_t ratio = 0;
};

// The one way to refuse: records why, when the caller asked for the reason
// (`fault` not null), and returns false, so that a check can read
// `return refuse(...)`.
inline bool refuse(Fault* fault, kvz::Error code, std::int64_t offset, std::int64_t value = 0, std::int64_t bound = 0,
                   Region region = Region::container) {
  if (fault != nullptr) *fault = Fault{code, region, offset, false, value, bound};
  return false;
}

// Places a stage's refusal, made at a byte of its stream, in the input that
// holds the stream from byte `at` on: the input's region, and the offset
// counted from the input's start (one in a rebuilt stream keeps its offset).
inline void relocate(Fault& fault, Region region, std::int64_t at) {
  fault.region = region;
  if (!fault.in_rebuilt_stream) fault.offset += at;
}

// A plain sentence for the user, e.g.
// "corrupt colour plane: dictionary index 7 above its 3 entries (byte 41)".
std::string describe(const Fault& fault);

}  // namespace kvz::detail
