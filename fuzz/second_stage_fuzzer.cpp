// SPDX-License-Identifier: MIT
// The second stage alone. Input: the output's slack against the stream's
// declared size S (1 byte, signed: below 0 too small), then the stream. A
// decoded stream is exactly S bytes and nothing past them is written.
#include "codec/plane_codec.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kvz_fuzz::Params params({data, size});
  const std::int8_t slack = params.i8();
  const auto stream = params.rest();
  const std::int64_t declared = kvz_fuzz::declared_size(stream);

  const std::size_t capacity = kvz_fuzz::capacity_for(declared, slack);
  kvz_fuzz::GuardedOutput out(capacity);
  kvz::detail::Fault fault;
  const std::int32_t r = kvz::detail::KV_WCodec_2nd_decode(stream, out.span(), &fault);
  KVZ_REQUIRE(out.canary_intact());
  if (r == kvz::detail::kRefused) {
    kvz_fuzz::require_reason(fault);
    if (stream.size() >= 12 && declared >= 16 && declared <= INT32_MAX &&
        static_cast<std::uint64_t>(declared) > capacity) {
      KVZ_REQUIRE(fault.code == kvz::Error::output_too_small && out.untouched_from(0));
    }
    return 0;
  }
  KVZ_REQUIRE(r == declared && r >= 16 && static_cast<std::size_t>(r) <= capacity);
  KVZ_REQUIRE(out.untouched_from(static_cast<std::size_t>(r)));
  return 0;
}
