// SPDX-License-Identifier: MIT
// The first stage alone. Input: HmW (4 bytes), _2or4 (1 byte, signed), the
// output's slack against the plane size (1 byte, signed: below 0 too small),
// then the stream. A decoded plane is exactly HmW x _2or4 bytes and nothing
// past it is written; an output too small is refused before anything is.
#include "codec/plane_codec.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kvz_fuzz::Params params({data, size});
  const std::int32_t HmW = params.i32();
  const std::int32_t bytes_per_pixel = params.i8();
  const std::int8_t slack = params.i8();
  const auto stream = params.rest();

  const std::int64_t plane = std::int64_t{HmW} * bytes_per_pixel;
  const bool valid_size = plane >= 0 && plane <= INT32_MAX;
  const std::size_t capacity = kvz_fuzz::capacity_for(plane, slack);
  kvz_fuzz::GuardedOutput out(capacity);
  kvz::detail::Fault fault;
  const std::int32_t r = kvz::detail::KV_WCodec_1st_decode(stream, out.span(), HmW, bytes_per_pixel, &fault);
  KVZ_REQUIRE(out.canary_intact());
  if (r == kvz::detail::kRefused) {
    kvz_fuzz::require_reason(fault);
    KVZ_REQUIRE(valid_size || fault.code == kvz::Error::negative_plane_size);
    if (valid_size && static_cast<std::uint64_t>(plane) > capacity) {  // checked first
      KVZ_REQUIRE(fault.code == kvz::Error::output_too_small && out.untouched_from(0));
    }
    return 0;
  }
  KVZ_REQUIRE(valid_size && r == plane && static_cast<std::size_t>(r) <= capacity);
  KVZ_REQUIRE(out.untouched_from(static_cast<std::size_t>(r)));

  // The two-factor form gives the same plane for the same product.
  if (HmW >= 0 && HmW <= 0xFFFF) {
    kvz_fuzz::GuardedOutput again(capacity);
    const std::int32_t r2 = kvz::detail::_KV_WCodec_1st_decode(stream, again.span(), 1, static_cast<std::uint16_t>(HmW),
                                                               static_cast<std::uint32_t>(bytes_per_pixel));
    KVZ_REQUIRE(r2 == r && kvz_fuzz::same_bytes(again.written(capacity), out.written(capacity)));
  }
  return 0;
}
