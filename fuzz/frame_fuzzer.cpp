// SPDX-License-Identifier: MIT
// The frame entry on a whole container, into an output of the size that the
// frame checks give and a canary behind it. A decoded frame returns exactly the
// count its path documents; a refused one says why and, when the header itself
// was rejected, leaves the output untouched.
#include "frame/frame_decode.h"
#include "fuzz_support.h"
#include "header/decoder_info.h"

namespace {

// The driver's result for a frame that decoded, path by path.
std::int64_t documented_result(const KVZns::DecoderInfo& info, std::int64_t n) {
  const std::int64_t header = info.HeaderSize;
  const std::int64_t W = info.Image.Width, H = info.Image.Height;
  const bool two_plane = info.Image.ColorType == 3 || info.Image.ColorType == 4;
  if (n <= 47 || (info.Image.ColorType == 0 && info.IsRaw == 1)) return n + header;
  if (!two_plane) return n;
  const std::int64_t colour = 2 * W * H + (info.IsRaw == 1 ? header : 0);
  return colour + ((W + 1) >> 1) * 2 * H;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> src(data, size);
  KVZns::DecoderInfo info;
  const bool accepted = kvz::detail::TevraDecCommon_QGetDecoderInfo(src, info) == 1;
  kvz::detail::DecodeContext probe{{kvz_fuzz::kMaxAllocation}, 0, {}};
  const std::int64_t n =
      accepted && kvz::detail::check_frame(src, info, &probe) ? kvz::detail::frame_output_size(info) : -1;
  const std::size_t capacity = kvz_fuzz::capacity_for(n, 0);

  kvz_fuzz::GuardedOutput out(capacity);
  kvz::detail::DecodeContext context{{kvz_fuzz::kMaxAllocation}, 0, {}};
  const std::int32_t r = kvz::detail::TevraDecodeFrame(src, out.span(), &context);
  KVZ_REQUIRE(out.canary_intact());
  if (r == 0) {
    kvz_fuzz::require_reason(context.fault);
    if (!accepted) KVZ_REQUIRE(out.untouched_from(0));
    // Checks that passed before decoding do not fail during it.
    if (n >= 0 && capacity == static_cast<std::size_t>(n)) {
      KVZ_REQUIRE(
          context.fault.code != kvz::Error::output_too_small && context.fault.code != kvz::Error::frame_too_large &&
          context.fault.code != kvz::Error::alpha_offset_outside &&
          context.fault.code != kvz::Error::implausible_size && context.fault.code != kvz::Error::expansion_exceeded &&
          context.fault.code != kvz::Error::limit_exceeded);
    }
    return 0;
  }
  KVZ_REQUIRE(accepted && n >= 0 && static_cast<std::size_t>(n) == capacity);
  KVZ_REQUIRE(r == documented_result(info, n));
  KVZ_REQUIRE(out.untouched_from(static_cast<std::size_t>(n)));
  return 0;
}
