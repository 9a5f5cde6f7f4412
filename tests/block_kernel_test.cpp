// SPDX-License-Identifier: MIT
// Every block kernel that this processor runs against the baseline: the same
// bytes and the same refusal (code, region, offset, value, bound) on the
// conformance vectors and on mutated plane mode 2 frames, long enough that
// most blocks take the fast loop. A kernel that does not run here is skipped.
#include <gtest/gtest.h>

#include <vector>

#include "codec/plane_codec.h"
#include "conformance/manifest.h"
#include "frame/frame_decode.h"
#include "header/decoder_info.h"
#include "kvz/encode.h"

namespace {

using kvz::detail::BlockKernel;

struct Outcome {
  std::int64_t result = 0;
  std::vector<std::uint8_t> bytes;
  kvz::detail::Fault fault;
};

// A frame into an output of the size its checks give, or a second-stage
// stream into the size it states.
Outcome decode(std::span<const std::uint8_t> in, bool frame, BlockKernel kernel) {
  Outcome o;
  if (frame) {
    KVZns::DecoderInfo info;
    std::int64_t size = 0;
    if (kvz::detail::TevraDecCommon_QGetDecoderInfo(in, info) == 1 && kvz::detail::check_frame(in, info)) {
      size = kvz::detail::frame_output_size(info);
    }
    o.bytes.resize(static_cast<std::size_t>(size));
    kvz::detail::DecodeContext context;
    context.kernel = kernel;
    o.result = kvz::detail::TevraDecodeFrame(in, o.bytes, &context);
    o.fault = context.fault;
  } else {
    const std::int64_t size = in.size() >= 4 ? in[0] | in[1] << 8 | in[2] << 16 | std::int64_t{in[3]} << 24 : 0;
    o.bytes.resize(static_cast<std::size_t>(std::min<std::int64_t>(size, 1 << 24)));
    o.result = kvz::detail::KV_WCodec_2nd_decode(in, o.bytes, &o.fault, kernel);
  }
  return o;
}

void expect_same(const Outcome& kernel, const Outcome& baseline, const std::string& what) {
  EXPECT_EQ(kernel.result, baseline.result) << what;
  EXPECT_EQ(kernel.fault.code, baseline.fault.code) << what;
  EXPECT_EQ(kernel.fault.region, baseline.fault.region) << what;
  EXPECT_EQ(kernel.fault.offset, baseline.fault.offset) << what;
  EXPECT_EQ(kernel.fault.in_rebuilt_stream, baseline.fault.in_rebuilt_stream) << what;
  EXPECT_EQ(kernel.fault.value, baseline.fault.value) << what;
  EXPECT_EQ(kernel.fault.bound, baseline.fault.bound) << what;
  EXPECT_TRUE(kernel.bytes == baseline.bytes) << what << ": bytes differ";
}

// A 96 x 96 frame of colour type 5 in plane mode 2 whose second stage takes
// every block kind: smooth rows, rows repeated, and noise.
std::vector<std::uint8_t> streamed_frame() {
  constexpr std::uint32_t kSide = 96;
  std::vector<std::uint8_t> pixels(4 * kSide * kSide);
  std::uint32_t x = 7;
  for (std::uint32_t i = 0; i < pixels.size(); ++i) {
    const std::uint32_t row = i / (4 * kSide);
    x = x * 1103515245u + 12345u;
    pixels[i] = row % 3 == 0 ? static_cast<std::uint8_t>(x >> 24) : row % 3 == 1 ? static_cast<std::uint8_t>(i / 16) : pixels[i - 4 * kSide];
  }
  kvz::EncodeOptions options;
  options.colour_plane = kvz::PlaneMode::second_stage;
  std::vector<std::uint8_t> container;
  EXPECT_TRUE(kvz::encode(pixels, kSide, kSide, options, container));
  return container;
}

class BlockKernels : public testing::TestWithParam<BlockKernel> {
 protected:
  void SetUp() override {
    if (!kvz::detail::block_kernel_runs(GetParam())) {
      GTEST_SKIP() << "the " << kvz::detail::block_kernel_name(GetParam()) << " kernel does not run on this processor";
    }
  }
};

TEST_P(BlockKernels, DecodeTheConformanceVectorsAsTheBaseline) {
  for (const kvz_conformance::Vector& v : kvz_conformance::load(KVZ_CONFORMANCE_MANIFEST)) {
    if (v.kind != "frame" && v.kind != "second_stage") continue;
    const bool frame = v.kind == "frame";
    expect_same(decode(v.bytes, frame, GetParam()), decode(v.bytes, frame, BlockKernel::baseline), v.name);
  }
}

TEST_P(BlockKernels, DecodeMutatedFramesAsTheBaseline) {
  const std::vector<std::uint8_t> frame = streamed_frame();
  ASSERT_GT(frame.size(), 400u);
  expect_same(decode(frame, true, GetParam()), decode(frame, true, BlockKernel::baseline), "unchanged");
  // Bytes all over the plane, each set to a few values: bits, byte and word
  // stream operands and the head's sizes alike.
  for (std::size_t at = 0; at < frame.size(); at += frame.size() / 97 + 1) {
    for (const std::uint8_t value : {0x00, 0xFF, 0x5A}) {
      std::vector<std::uint8_t> mutated = frame;
      mutated[at] = static_cast<std::uint8_t>(mutated[at] == value ? ~value : value);
      expect_same(decode(mutated, true, GetParam()), decode(mutated, true, BlockKernel::baseline),
                  "byte " + std::to_string(at) + " = " + std::to_string(value));
    }
  }
}

std::vector<BlockKernel> kernels_but_the_baseline() {
  return {std::begin(kvz::detail::kBlockKernels) + 1, std::end(kvz::detail::kBlockKernels)};
}

INSTANTIATE_TEST_SUITE_P(AgainstTheBaseline, BlockKernels, testing::ValuesIn(kernels_but_the_baseline()),
                         [](const testing::TestParamInfo<BlockKernel>& info) {
                           std::string name = kvz::detail::block_kernel_name(info.param);
                           for (char& c : name) c = c == '-' ? '_' : c;
                           return name;
                         });

}  // namespace
