// The plane dispatcher, both plane modes. Input: H and W (4 bytes each),
// _2or4 (1 byte, signed), the plane mode (1 byte), the output's slack (1 byte,
// signed), then the plane stream.
#include "codec/plane_codec.h"
#include "frame/frame_decode.h"
#include "fuzz_support.h"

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
  KVZns::DecodeContext context{{kvz_fuzz::kMaxAllocation}, 0, {}};
  const std::int32_t r = KVZns::KV_WCodec_decode(stream, out.span(), H, W, unit_bytes, mode, &context);
  KVZ_REQUIRE(out.canary_intact());
  if (r == -1) {
    // Kept for an unknown plane mode or a temporary buffer not obtained.
    KVZ_REQUIRE(context.fault.code == kvz::Error::unknown_plane_mode ||
            context.fault.code == kvz::Error::out_of_memory);
    KVZ_REQUIRE(mode != 1 && out.untouched_from(0));
    return 0;
  }
  if (r == KVZns::kRefused) {
    kvz_fuzz::require_reason(context.fault);
    return 0;
  }
  KVZ_REQUIRE((mode == 1 || mode == 2) && valid_size && r == plane);
  KVZ_REQUIRE(out.untouched_from(static_cast<std::size_t>(r)));
  return 0;
}
