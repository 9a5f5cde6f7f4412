// SPDX-License-Identifier: MIT
#include "frame/plane_dispatch.h"

#include <limits>

#include "codec/legacy_first_stage.h"
#include "codec/plane_codec.h"
#include "common/bytes.h"

namespace kvz::detail {

using kvz::Error;

std::uint64_t plane_output_bound(std::span<const std::uint8_t> stream, std::int32_t planeMode) {
  if (planeMode == 2) return first_stage_output_bound(second_stage_output_bound(stream));
  return first_stage_output_bound(stream.size());
}

namespace {

// The rebuilt stream's size that a plane mode 2 stream states, in
// `rebuilt`; false, with the reason, when the stream is too short to state it
// or states more than its bits could rebuild.
bool stated_rebuild(std::span<const std::uint8_t> src, Fault* fault, std::uint64_t& rebuilt) {
  if (src.size() < 4) return refuse(fault, Error::truncated_data, static_cast<std::int64_t>(src.size()), 4);
  rebuilt = load_le32(src.data());
  if (rebuilt > second_stage_output_bound(src)) {
    return refuse(fault, Error::implausible_size, 0, static_cast<std::int64_t>(rebuilt),
                  static_cast<std::int64_t>(second_stage_output_bound(src)));
  }
  return true;
}

// Plane mode 2 on a plane of HmW units of _2or4 bytes: the work memory that
// the two stages take, held against what `src` could rebuild and the memory
// limit, then the stages into `dst`. Returns false for a refused stream or
// work memory not obtained (Error::out_of_memory). A salvage (`verified`
// given) takes a stated size past what the bits could rebuild as far as they go.
bool decode_second_then_first(std::span<const std::uint8_t> src, std::span<std::uint8_t> dst, std::int32_t HmW,
                              std::int32_t _2or4, DecodeContext& context, std::int64_t* verified = nullptr) {
  Fault* fault = &context.fault;
  std::uint64_t rebuilt = 0;
  if (verified == nullptr && !stated_rebuild(src, fault, rebuilt)) return false;
  const std::uint64_t work = verified != nullptr ? salvage_work_bytes(src) : streamed_work_bytes(src);
  const std::uint64_t limit = context.limits.max_memory_bytes;
  if (work > limit) {
    return refuse(fault, Error::limit_exceeded, 0, static_cast<std::int64_t>(work), static_cast<std::int64_t>(limit));
  }
  Scratch own;
  const auto most = static_cast<std::size_t>(std::min<std::uint64_t>(work + context.spare, SIZE_MAX));
  std::uint8_t* memory = (context.scratch != nullptr ? *context.scratch : own).take(work, most);
  if (memory == nullptr) return refuse(fault, Error::out_of_memory, 0, static_cast<std::int64_t>(work));
  return KV_WCodec_2nd_1st_decode(src, {memory, static_cast<std::size_t>(work)}, dst, HmW, _2or4, fault,
                                  context.tally, verified, context.kernel);
}

}  // namespace

bool check_plane_stream(std::span<const std::uint8_t> stream, std::int32_t planeMode, std::uint64_t bytes,
                        Fault* fault) {
  std::uint64_t rebuilt = 0;
  if (planeMode == 2 && !stated_rebuild(stream, fault, rebuilt)) return false;
  if (stream.size() < kHeadBytes) {
    const auto size = static_cast<std::int64_t>(stream.size());
    return refuse(fault, Error::truncated_data, size, static_cast<std::int64_t>(kHeadBytes), size);
  }
  if (bytes > plane_output_bound(stream, planeMode)) {
    return refuse(fault, Error::implausible_size, 0, static_cast<std::int64_t>(bytes),
                  static_cast<std::int64_t>(plane_output_bound(stream, planeMode)));
  }
  return true;
}

std::uint64_t plane_work_bytes(std::span<const std::uint8_t> stream, std::int32_t planeMode) {
  return planeMode == 2 ? streamed_work_bytes(stream) : 0;
}

bool dispatch_plane(std::span<const std::uint8_t> src, std::span<std::uint8_t> dst, std::int32_t H, std::int32_t W,
                    std::int32_t _2or4, std::int32_t planeMode, DecodeContext* context) {
  DecodeContext local;
  DecodeContext& c = context != nullptr ? *context : local;
  const std::int64_t HmW = static_cast<std::int64_t>(H) * W;
  if (HmW < 0 || HmW > std::numeric_limits<std::int32_t>::max()) {
    return refuse(&c.fault, Error::negative_plane_size, 0, HmW);
  }
  const auto units = static_cast<std::int32_t>(HmW);
  if (planeMode == 1) return decode_first_stage(src, dst, units, _2or4, &c.fault, c.tally);
  if (planeMode != 2) return refuse(&c.fault, Error::unknown_plane_mode, 0, planeMode);
  return decode_second_then_first(src, dst, units, _2or4, c);
}

std::int32_t KV_WCodec_decode(std::span<const std::uint8_t> src, std::span<std::uint8_t> dst,
                              std::int32_t H, std::int32_t W, std::int32_t _2or4,
                              std::int32_t planeMode, DecodeContext* context) {
  DecodeContext local;
  DecodeContext& c = context != nullptr ? *context : local;
  // The stages have written the whole plane, which they checked fits 32 bits.
  if (dispatch_plane(src, dst, H, W, _2or4, planeMode, &c)) return H * W * _2or4;
  const Error code = c.fault.code;
  return code == Error::unknown_plane_mode || code == Error::out_of_memory ? -1 : kRefused;
}

bool salvage_plane(std::span<const std::uint8_t> src, std::span<std::uint8_t> dst, std::int32_t HmW,
                   std::int32_t _2or4, std::int32_t planeMode, DecodeContext& context, std::int64_t& verified) {
  verified = 0;
  if (planeMode == 2) return decode_second_then_first(src, dst, HmW, _2or4, context, &verified);
  return decode_first_stage(src, dst, HmW, _2or4, &context.fault, nullptr, &verified);
}

std::uint64_t salvage_plane_work_bytes(std::span<const std::uint8_t> stream, std::int32_t planeMode) {
  return planeMode == 2 ? salvage_work_bytes(stream) : 0;
}

LegacyCoding legacy_coding(std::uint8_t selector) {
  switch (selector) {
    case 1:
    case 17: return LegacyCoding::second_then_first;
    case 3:
    case 5: return LegacyCoding::first;
    case 7: return LegacyCoding::second;
    case 9:
    case 25: return LegacyCoding::legacy_first;
    default: return LegacyCoding::none;
  }
}

std::int32_t filling_mode(LegacyCoding coding) {
  return coding == LegacyCoding::first ? 1 : coding == LegacyCoding::second_then_first ? 2 : 0;
}

bool decode_legacy_plane(LegacyCoding coding, std::span<const std::uint8_t> stream, std::span<std::uint8_t> dst,
                         std::uint32_t HmW, std::uint32_t _2or4, DecodeContext& context) {
  // The stages take the count and the byte size with the same bits, signed.
  const auto count = static_cast<std::int32_t>(HmW);
  const auto bytes = static_cast<std::int32_t>(_2or4);
  Fault& fault = context.fault;
  fault = Fault{};
  switch (coding) {
    case LegacyCoding::second_then_first: return decode_second_then_first(stream, dst, count, bytes, context);
    case LegacyCoding::first: return decode_first_stage(stream, dst, count, bytes, &fault);
    case LegacyCoding::second: return decode_second_stage(stream, dst, &fault, context.kernel);
    case LegacyCoding::legacy_first: return decode_legacy_first_stage(stream, dst, HmW, _2or4, &fault);
    case LegacyCoding::none: break;
  }
  return refuse(&fault, Error::unknown_selector, 0);
}

}  // namespace kvz::detail
