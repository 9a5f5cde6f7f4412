// SPDX-License-Identifier: MIT
// Encodes the input as pixels and decodes the container back: the pixels must
// come back exactly, for every colour type, plane mode and level. The front
// of the input picks the parameters; its rest is the pixels, and also a plane
// for each coding stage on its own.
#include <vector>

#include "codec/plane_codec.h"
#include "encode/first_stage_encoder.h"
#include "encode/second_stage_encoder.h"
#include "fuzz_support.h"
#include "kvz/decode.h"
#include "kvz/encode.h"

using kvz_fuzz::require;

namespace {

// Indexed by colour type, 0 to 7.
constexpr std::size_t kBytesPerPixel[8] = {2, 3, 3, 3, 3, 4, 4, 4};

kvz::PlaneMode plane_mode(std::uint8_t v) { return static_cast<kvz::PlaneMode>(v % 3); }

// Takes six parameter bytes in a fixed order, then treats what is left as pixels. Changing the
// order of the reads changes what existing inputs mean.
void frame_roundtrip(kvz_fuzz::Params& params) {
  kvz::EncodeOptions options;
  options.colour_type = params.u8() % 8u;
  options.colour_plane = plane_mode(params.u8());
  options.alpha_plane = plane_mode(params.u8());
  options.level = static_cast<kvz::Level>(params.u8() % 3);
  const std::uint8_t animation = params.u8();
  if (animation & 1) options.animation = kvz::Animation{animation, 7, 300, animation};
  // From 1 to 64, so `row`, the divisor below, is never 0.
  const std::uint32_t width = 1 + params.u8() % 64u;
  const std::span<const std::uint8_t> rest = params.rest();
  const std::size_t row = width * kBytesPerPixel[options.colour_type];
  // Only whole rows count: width 10 at colour type 5 gives a row of 40 bytes, so 100 bytes left
  // make height 2 and the last 20 are dropped.
  const auto height = static_cast<std::uint32_t>(rest.size() / row);
  if (height == 0) return;
  const std::span<const std::uint8_t> pixels = rest.first(row * height);

  std::vector<std::uint8_t> container;
  require(kvz::encode(pixels, width, height, options, container).ok());
  kvz::Image image;
  require(kvz::decode(container, image).ok());
  require(kvz_fuzz::same_bytes(image.pixels, pixels));
  require(image.header.info.Image.ColorType == static_cast<std::int32_t>(options.colour_type));
  require(image.header.info.IsAnimated == (options.animation ? 1 : 0));
}

// Bit 0 of `choice` selects the stage, and its other bits become that stage's options.
void stage_roundtrip(kvz_fuzz::Params& params) {
  const std::uint8_t choice = params.u8();
  const std::span<const std::uint8_t> plane = params.rest();
  std::vector<std::uint8_t> back(plane.size());
  if (choice & 1) {
    // Shifts bind tighter than the masks. A `choice` of 0xB5 gives 2 from bits 1 to 3, true from
    // bit 4, 1 from bits 5 and 6, and 2 from bit 7.
    const kvz::detail::FirstStageOptions options{choice >> 1 & 7u, (choice & 0x10) != 0};
    const kvz::detail::DictionaryShape shape{choice >> 5 & 3u, choice & 0x80u ? 2u : 0u};
    const std::vector<std::uint8_t> stream = kvz::detail::KV_WCodec_1st_encode(plane, options, shape);
    const auto bytes = static_cast<std::int32_t>(plane.size());
    require(kvz::detail::KV_WCodec_1st_decode(stream, back, bytes, 1) == bytes);
  } else {
    // Planes under 16 bytes are skipped for this stage.
    if (plane.size() < 16) return;
    const std::uint8_t parse = params.u8();
    // Bits 1 to 4 give 1 to 16: a `choice` of 0xA6 yields 4, then 1 from bits 5 and 6, and 5 from
    // bit 7. The three flags come from `parse`.
    const kvz::detail::SecondStageOptions options{1u + (choice >> 1 & 15u), choice >> 5 & 3u, choice & 0x80u ? 5u : 0u,
                                                  (parse & 1) != 0,         (parse & 2) != 0, (parse & 4) != 0};
    const std::vector<std::uint8_t> stream = kvz::detail::KV_WCodec_2nd_encode(plane, options);
    require(kvz::detail::KV_WCodec_2nd_decode(stream, back) == static_cast<std::int32_t>(plane.size()));
    // The size computed separately must equal the length actually encoded with the same options.
    require(kvz::detail::second_stage_size(plane, options) == stream.size());
  }
  // Both stages end here: a matching byte count alone would not show that the contents survived.
  require(kvz_fuzz::same_bytes(back, plane));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kvz_fuzz::Params params({data, size});
  // The lowest bit of the first byte picks the whole container or a single stage.
  if (params.u8() & 1) {
    frame_roundtrip(params);
  } else {
    stage_roundtrip(params);
  }
  return 0;
}
