// SPDX-License-Identifier: MIT
// Runs every conformance vector through the library: a valid one must give its
// result and the bytes its hash names, an invalid one its error and offset.
#include <gtest/gtest.h>

#include <cctype>

#include "codec/plane_codec.h"
#include "conformance/manifest.h"
#include "frame/frame_decode.h"
#include "header/decoder_info.h"
#include "host/legacy_entries.h"

namespace {

using kvz_conformance::Vector;

// What a vector of whatever kind decodes to, so the test compares one shape and needs the kind
// only for the refused result.
struct Decoded {
  std::int64_t result = 0;
  std::vector<std::uint8_t> bytes;
  kvz::detail::Fault fault;
};

// Each kind decodes into an output of exactly the size it declares; a legacy
// buffer through the whole-buffer decode (result 0 decoded, -1 refused).
Decoded decode(const Vector& v) {
  Decoded d;
  const std::span<const std::uint8_t> in(v.bytes);
  std::int64_t size = 0;
  if (v.kind == "frame") {
    KVZns::DecoderInfo info;
    // A frame whose header fails to parse or check keeps size 0 but is still decoded, so the fault
    // under test comes from the decode itself.
    if (kvz::detail::TevraDecCommon_QGetDecoderInfo(in, info) == 1)
      size = kvz::detail::check_frame(in, info) ? kvz::detail::frame_output_size(info) : 0;
    d.bytes.resize(static_cast<std::size_t>(size));
    kvz::detail::DecodeContext context;
    d.result = kvz::detail::TevraDecodeFrame(in, d.bytes, &context);
    d.fault = context.fault;
  } else if (v.kind == "first_stage") {
    // Widening one factor first keeps the product from overflowing 32 bits, and the clamp stops a
    // negative one from becoming a huge size_t.
    size = std::max<std::int64_t>(0, std::int64_t{v.HmW} * v._2or4);
    d.bytes.resize(static_cast<std::size_t>(size));
    d.result = kvz::detail::KV_WCodec_1st_decode(in, d.bytes, v.HmW, v._2or4, &d.fault);
  } else if (v.kind == "legacy") {
    kvz::detail::DecodeContext context;
    // The output goes in empty, so its final size is the call's doing; a form other than 16 is
    // taken as header12.
    const bool ok = kvz::detail::legacy_decode(
        in, v.form == 16 ? kvz::detail::LegacyForm::header16 : kvz::detail::LegacyForm::header12, d.bytes, &context);
    d.result = ok ? 0 : -1;
    d.fault = context.fault;
  } else {
    // Little-endian size prefix: 00 01 00 00 gives 256. The top byte is widened before its shift
    // so 0x80 and above stays positive; under four bytes, size stays 0.
    if (in.size() >= 4) size = in[0] | in[1] << 8 | in[2] << 16 | std::int64_t{in[3]} << 24;
    d.bytes.resize(static_cast<std::size_t>(size));
    d.result = kvz::detail::KV_WCodec_2nd_decode(in, d.bytes, &d.fault);
  }
  return d;
}

class Conformance : public testing::TestWithParam<Vector> {};

TEST_P(Conformance, GivesItsExpectedOutcome) {
  const Vector& v = GetParam();
  const Decoded d = decode(v);
  if (v.valid()) {
    EXPECT_EQ(d.fault.code, kvz::Error::ok) << kvz::error_name(d.fault.code);
    EXPECT_EQ(d.result, v.result);
    // A wrong size ends the test here, before the hash is compared.
    ASSERT_EQ(d.bytes.size(), v.size);
    EXPECT_EQ(kvz_conformance::fnv1a64(d.bytes.data(), d.bytes.size()), v.fnv1a64);
  } else {
    EXPECT_EQ(d.result, v.kind == "frame" ? 0 : v.kind == "legacy" ? -1 : kvz::detail::kRefused);
    EXPECT_STREQ(kvz::error_name(d.fault.code), v.error.c_str());
    EXPECT_EQ(d.fault.offset, v.offset);
    EXPECT_EQ(d.fault.in_rebuilt_stream, v.rebuilt);
  }
}

// The index keeps names unique once punctuation is replaced: "a-b" and "a.b" at 3 and 4 become
// 3_a_b and 4_a_b.
std::string test_name(const testing::TestParamInfo<Vector>& info) {
  std::string name = std::to_string(info.index) + "_";
  for (const char c : info.param.name) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Manifest, Conformance, testing::ValuesIn(kvz_conformance::load(KVZ_CONFORMANCE_MANIFEST)),
                         test_name);

}  // namespace
