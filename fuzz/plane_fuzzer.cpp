// SPDX-License-Identifier: MIT
// The plane dispatcher, both plane modes. Input: H and W (4 bytes each),
// _2or4 (1 byte, signed), the plane mode (1 byte), the output's slack (1 byte,
// signed), then the plane stream. In plane mode 2 the plane decoded through
// a window of a small chunk, which moves down every few kilobytes, must be
// what the two stages give one after the other, or the same refusal.
#include <vector>

#include "codec/plane_codec.h"
#include "frame/frame_decode.h"
#include "frame/plane_dispatch.h"
#include "fuzz_support.h"

namespace {

constexpr std::int64_t kSmallChunk = 4096;

void same_through_a_small_window(std::span<const std::uint8_t> stream, std::int32_t HmW, std::int32_t _2or4,
                                 std::size_t capacity, std::int32_t r, const kvz::detail::Fault& fault) {
  const std::int64_t S = kvz_fuzz::declared_size(stream);
  if (S < 0 || S > static_cast<std::int64_t>(kvz_fuzz::kMaxAllocation)) return;
  kvz::detail::Fault whole_fault;
  std::vector<std::uint8_t> rebuilt(static_cast<std::size_t>(S));
  kvz_fuzz::GuardedOutput whole(capacity);
  std::int32_t whole_r = kvz::detail::KV_WCodec_2nd_decode(stream, rebuilt, &whole_fault);
  if (whole_r >= 0) {
    whole_r = kvz::detail::KV_WCodec_1st_decode(rebuilt, whole.span(), HmW, _2or4, &whole_fault);
    whole_fault.in_rebuilt_stream = whole_r < 0;
  }
  kvz::detail::Fault small_fault;
  std::vector<std::uint8_t> work(kvz::detail::streamed_work_bytes(stream, kSmallChunk));
  kvz_fuzz::GuardedOutput small(capacity);
  const bool small_decoded =
      kvz::detail::KV_WCodec_2nd_1st_decode(stream, work, small.span(), HmW, _2or4, &small_fault);
  KVZ_REQUIRE(r == whole_r && small_decoded == (whole_r >= 0));
  for (const kvz::detail::Fault& f : {fault, small_fault}) {
    KVZ_REQUIRE(f.code == whole_fault.code && f.offset == whole_fault.offset && f.value == whole_fault.value &&
                f.bound == whole_fault.bound && f.in_rebuilt_stream == whole_fault.in_rebuilt_stream);
  }
  KVZ_REQUIRE(small.canary_intact());
  if (whole_r >= 0) {
    KVZ_REQUIRE(kvz_fuzz::same_bytes(small.written(capacity), whole.written(capacity)));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kvz_fuzz::Params params({data, size});
  const std::int32_t H = params.i32();
  const std::int32_t W = params.i32();
  const std::int32_t unit_bytes = params.i8();
  const std::int32_t mode = params.u8();
  const std::int8_t slack = params.i8();
  const auto stream = params.rest();

  const std::int64_t units = std::int64_t{H} * W;
  const bool valid_units = units >= 0 && units <= INT32_MAX;
  const std::int64_t plane = valid_units ? units * unit_bytes : -1;
  const bool valid_size = valid_units && plane >= 0 && plane <= INT32_MAX;
  const std::size_t capacity = kvz_fuzz::capacity_for(valid_size ? plane : -1, slack);
  kvz_fuzz::GuardedOutput out(capacity);
  kvz::detail::DecodeContext context{{kvz_fuzz::kMaxAllocation}, 0, {}};
  const std::int32_t r = kvz::detail::KV_WCodec_decode(stream, out.span(), H, W, unit_bytes, mode, &context);
  KVZ_REQUIRE(out.canary_intact());
  // Streams that the dispatcher refuses before the stages run are left out.
  const kvz::Error code = context.fault.code;
  if (mode == 2 && valid_units && stream.size() >= 4 && code != kvz::Error::implausible_size &&
      code != kvz::Error::limit_exceeded && code != kvz::Error::out_of_memory) {
    same_through_a_small_window(stream, static_cast<std::int32_t>(units), unit_bytes, capacity, r, context.fault);
  }
  if (r == -1) {
    // Kept for an unknown plane mode or a temporary buffer not obtained.
    KVZ_REQUIRE(context.fault.code == kvz::Error::unknown_plane_mode ||
                context.fault.code == kvz::Error::out_of_memory);
    KVZ_REQUIRE(mode != 1 && out.untouched_from(0));
    return 0;
  }
  if (r == kvz::detail::kRefused) {
    kvz_fuzz::require_reason(context.fault);
    return 0;
  }
  KVZ_REQUIRE((mode == 1 || mode == 2) && valid_size && r == plane);
  KVZ_REQUIRE(out.untouched_from(static_cast<std::size_t>(r)));
  return 0;
}
