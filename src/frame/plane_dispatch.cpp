// The plane dispatcher: one coded plane through the stages its plane mode names.
#include <limits>
#include <memory>
#include <new>

#include "codec/bytes.h"
#include "codec/plane_codec.h"
#include "frame/frame_decode.h"

namespace KVZns {

using kvz::Error;

std::uint64_t plane_output_bound(std::span<const std::uint8_t> stream, std::int32_t planeMode) {
  if (planeMode == 2) return first_stage_output_bound(second_stage_output_bound(stream));
  return first_stage_output_bound(stream.size());
}

namespace {

// Both stages begin with a 12-byte head.
constexpr std::size_t kHeadBytes = 12;

// The temporary buffer's size that a plane mode 2 stream states, or -1 (with
// the reason) when the stream is too short to state it or states more than
// its bits could rebuild.
std::int64_t stated_rebuild(std::span<const std::uint8_t> src, Fault* fault) {
  if (src.size() < 4) {
    note(fault, Error::truncated_data, static_cast<std::int64_t>(src.size()), 4);
    return -1;
  }
  const std::uint64_t rebuilt = load_le32(src.data());
  if (rebuilt > second_stage_output_bound(src)) {
    note(fault, Error::implausible_size, 0, static_cast<std::int64_t>(rebuilt),
         static_cast<std::int64_t>(second_stage_output_bound(src)));
    return -1;
  }
  return static_cast<std::int64_t>(rebuilt);
}

}  // namespace

bool check_plane_stream(std::span<const std::uint8_t> stream, std::int32_t planeMode, std::uint64_t bytes,
                        Fault* fault) {
  if (planeMode == 2 && stated_rebuild(stream, fault) < 0) return false;
  if (stream.size() < kHeadBytes) {
    const auto size = static_cast<std::int64_t>(stream.size());
    note(fault, Error::truncated_data, size, static_cast<std::int64_t>(kHeadBytes), size);
    return false;
  }
  if (bytes > plane_output_bound(stream, planeMode)) {
    note(fault, Error::implausible_size, 0, static_cast<std::int64_t>(bytes),
         static_cast<std::int64_t>(plane_output_bound(stream, planeMode)));
    return false;
  }
  return true;
}

std::uint64_t plane_work_bytes(std::span<const std::uint8_t> stream, std::int32_t planeMode) {
  return planeMode == 2 && stream.size() >= 4 ? load_le32(stream.data()) : 0;
}

std::int32_t KV_WCodec_decode(std::span<const std::uint8_t> src, std::span<std::uint8_t> dst,
                              std::int32_t H, std::int32_t W, std::int32_t _2or4,
                              std::int32_t planeMode, DecodeContext* context) {
  Fault* fault = context ? &context->fault : nullptr;
  const std::int64_t HmW = static_cast<std::int64_t>(H) * W;
  if (HmW < 0 || HmW > std::numeric_limits<std::int32_t>::max()) {
    note(fault, Error::negative_plane_size, 0, HmW);
    return kRefused;
  }
  const auto units = static_cast<std::int32_t>(HmW);
  if (planeMode == 1) return KV_WCodec_1st_decode(src, dst, units, _2or4, fault);
  if (planeMode != 2) {
    note(fault, Error::unknown_plane_mode, 0, planeMode);
    return -1;
  }
  return decode_second_then_first(src, dst, units, _2or4, context);
}

std::int32_t decode_second_then_first(std::span<const std::uint8_t> src, std::span<std::uint8_t> dst,
                                      std::int32_t HmW, std::int32_t _2or4, DecodeContext* context) {
  Fault* fault = context ? &context->fault : nullptr;
  // The temporary buffer is sized by the stream itself: hold that size against
  // what the stream's bits could rebuild and against the memory limit.
  const std::int64_t stated = stated_rebuild(src, fault);
  if (stated < 0) return kRefused;
  const auto rebuilt = static_cast<std::uint64_t>(stated);
  const std::uint64_t limit = context ? context->limits.max_memory_bytes : kvz::Limits{}.max_memory_bytes;
  if (rebuilt > limit) {
    note(fault, Error::limit_exceeded, 0, static_cast<std::int64_t>(rebuilt),
         static_cast<std::int64_t>(limit));
    return kRefused;
  }
  std::unique_ptr<std::uint8_t[]> temporary(new (std::nothrow) std::uint8_t[rebuilt]);
  if (!temporary) {
    note(fault, Error::out_of_memory, 0, static_cast<std::int64_t>(rebuilt));
    return -1;
  }
  const std::span<std::uint8_t> stream(temporary.get(), rebuilt);
  if (KV_WCodec_2nd_decode(src, stream, fault) < 0) return kRefused;
  const std::int32_t r = KV_WCodec_1st_decode(stream, dst, HmW, _2or4, fault);
  if (r < 0 && fault != nullptr) fault->in_rebuilt_stream = true;
  return r;
}

}  // namespace KVZns
