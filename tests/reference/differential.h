// SPDX-License-Identifier: MIT
// The fast decoders against the plain reference decoder on one input: the same
// result and output, or both refuse with the same code. Shared by the
// differential fuzz target and the reference and regression tests.
// Input: a kind byte, then what that kind's own target takes:
//   0  first stage: HmW (4 bytes), _2or4 (1), slack (1), the stream
//   1  second stage: slack (1), the stream
//   2  a whole container, into an output of the size the frame checks give
// (the kind byte mod 3). The kind byte divided by 3 picks the second stage's
// block kernel among kBlockKernels; one that does not run here decodes as the
// baseline.
#pragma once

#include <string>

#include "codec/plane_codec.h"
#include "frame/frame_decode.h"
#include "fuzz_support.h"
#include "header/decoder_info.h"
#include "reference_decoder.h"

namespace kvz_fuzz {

struct Comparison {
  std::string problem;  // how the library disagrees with the reference; empty when it agrees
  bool decoded = false;  // the reference decoded the input
};

// `input` is what the refusal's offset counts in (unless it is in the
// rebuilt first-stage stream).
inline Comparison compare(const kvz_reference::Outcome& expected, std::int32_t r, const kvz::detail::Fault& fault,
                          const GuardedOutput& out, std::span<const std::uint8_t> input) {
  Comparison c{{}, expected.error == kvz::Error::ok};
  const bool offset_inside =
      fault.offset >= 0 && (fault.in_rebuilt_stream || static_cast<std::uint64_t>(fault.offset) <= input.size());
  if (!out.canary_intact()) {
    c.problem = "wrote past its output";
  } else if (fault.code != kvz::Error::ok && !offset_inside) {
    c.problem = "refusal at byte " + std::to_string(fault.offset) + " of " + std::to_string(input.size());
  } else if (fault.code != expected.error || r != expected.result) {
    c.problem = std::string("library ") + kvz::error_name(fault.code) + " (" + std::to_string(r) + "), reference " +
                kvz::error_name(expected.error) + " (" + std::to_string(expected.result) + ")";
  } else if (c.decoded && !same_bytes(out.written(expected.bytes.size()), expected.bytes)) {
    c.problem = "decoded bytes differ";
  }
  return c;
}

inline Comparison differential_first_stage(Params params) {
  const std::int32_t HmW = params.i32();
  const std::int32_t bytes_per_pixel = params.i8();
  const std::int8_t slack = params.i8();
  const auto stream = params.rest();
  const std::size_t capacity = capacity_for(std::int64_t{HmW} * bytes_per_pixel, slack);
  GuardedOutput out(capacity);
  kvz::detail::Fault fault;
  const std::int32_t r = kvz::detail::KV_WCodec_1st_decode(stream, out.span(), HmW, bytes_per_pixel, &fault);
  return compare(kvz_reference::first_stage(stream, HmW, bytes_per_pixel, capacity), r, fault, out, stream);
}

inline Comparison differential_second_stage(Params params, kvz::detail::BlockKernel kernel) {
  const std::int8_t slack = params.i8();
  const auto stream = params.rest();
  const std::size_t capacity = capacity_for(declared_size(stream), slack);
  GuardedOutput out(capacity);
  kvz::detail::Fault fault;
  const std::int32_t r = kvz::detail::KV_WCodec_2nd_decode(stream, out.span(), &fault, kernel);
  return compare(kvz_reference::second_stage(stream, capacity), r, fault, out, stream);
}

inline Comparison differential_frame(std::span<const std::uint8_t> src, kvz::detail::BlockKernel kernel) {
  KVZns::DecoderInfo info;
  std::int64_t n = -1;
  if (kvz::detail::TevraDecCommon_QGetDecoderInfo(src, info) == 1) {
    kvz::detail::DecodeContext probe{{kMaxAllocation}, 0, {}};
    if (kvz::detail::check_frame(src, info, &probe)) n = kvz::detail::frame_output_size(info);
  }
  const std::size_t capacity = capacity_for(n, 0);
  GuardedOutput out(capacity);
  kvz::detail::DecodeContext context{{kMaxAllocation}, 0, {}};
  context.kernel = kernel;
  const std::int32_t r = kvz::detail::TevraDecodeFrame(src, out.span(), &context);
  return compare(kvz_reference::frame(src, capacity, kvz::Limits{kMaxAllocation}), r, context.fault, out, src);
}

inline Comparison differential(std::span<const std::uint8_t> input) {
  if (input.empty()) return {};
  const auto rest = input.subspan(1);
  const auto kernel = kvz::detail::kBlockKernels[input[0] / 3 % std::size(kvz::detail::kBlockKernels)];
  switch (input[0] % 3) {
    case 0: return differential_first_stage(Params(rest));
    case 1: return differential_second_stage(Params(rest), kernel);
    default: return differential_frame(rest, kernel);
  }
}

}  // namespace kvz_fuzz
