// The fast decoders against the plain reference decoder, byte for byte, on
// every input: the same result and output, or both refuse with the same code.
// Input: a kind byte, then what that kind's own target takes:
//   0  first stage: HmW (4 bytes), _2or4 (1), slack (1), the stream
//   1  second stage: slack (1), the stream
//   2  a whole container, into an output of the size the frame checks give
#include "codec/plane_codec.h"
#include "frame/frame_decode.h"
#include "fuzz_support.h"
#include "header/decoder_info.h"
#include "reference_decoder.h"

using kvz_fuzz::require;

namespace {

// Agreement of one decode: `r` and `fault` from the library, `out` its output.
void require_same(const kvz_reference::Outcome& expected, std::int32_t r, const KVZns::Fault& fault,
                  const kvz_fuzz::GuardedOutput& out) {
  require(out.canary_intact());
  require(fault.code == expected.error);
  require(r == expected.result);
  if (expected.error == kvz::Error::ok) require(kvz_fuzz::same_bytes(out.written(expected.bytes.size()), expected.bytes));
}

void first_stage(kvz_fuzz::Params params) {
  const std::int32_t HmW = params.i32();
  const std::int32_t bytes_per_pixel = params.i8();
  const std::int8_t slack = params.i8();
  const auto stream = params.rest();
  const std::size_t capacity = kvz_fuzz::capacity_for(std::int64_t{HmW} * bytes_per_pixel, slack);
  kvz_fuzz::GuardedOutput out(capacity);
  KVZns::Fault fault;
  const std::int32_t r = KVZns::KV_WCodec_1st_decode(stream, out.span(), HmW, bytes_per_pixel, &fault);
  require_same(kvz_reference::first_stage(stream, HmW, bytes_per_pixel, capacity), r, fault, out);
}

void second_stage(kvz_fuzz::Params params) {
  const std::int8_t slack = params.i8();
  const auto stream = params.rest();
  const std::int64_t declared = kvz_fuzz::declared_size(stream);
  const std::size_t capacity = kvz_fuzz::capacity_for(declared, slack);
  kvz_fuzz::GuardedOutput out(capacity);
  KVZns::Fault fault;
  const std::int32_t r = KVZns::KV_WCodec_2nd_decode(stream, out.span(), &fault);
  require_same(kvz_reference::second_stage(stream, capacity), r, fault, out);
}

void frame(std::span<const std::uint8_t> src) {
  KVZns::DecoderInfo info;
  std::int64_t n = -1;
  if (KVZns::TevraDecCommon_QGetDecoderInfo(src, info) == 1) {
    KVZns::DecodeContext probe{kvz_fuzz::kMaxAllocation, {}};
    n = KVZns::check_frame(src, info, &probe);
  }
  const std::size_t capacity = kvz_fuzz::capacity_for(n, 0);
  kvz_fuzz::GuardedOutput out(capacity);
  KVZns::DecodeContext context{kvz_fuzz::kMaxAllocation, {}};
  const std::int32_t r = KVZns::TevraDecodeFrame(src, out.span(), &context);
  require_same(kvz_reference::frame(src, capacity, kvz_fuzz::kMaxAllocation), r, context.fault, out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: first_stage(kvz_fuzz::Params(rest)); break;
    case 1: second_stage(kvz_fuzz::Params(rest)); break;
    default: frame(rest); break;
  }
  return 0;
}
