// SPDX-License-Identifier: MIT
// The command-line tool's PNG export on what kvz::decode gives for a
// container. Input: a meaning byte (bit 0: red, green, blue order; bit 1:
// RGB555), then the container. The PNG must read back, with libspng, as an
// image of the frame's size whose pixels are the decoded bytes as the layout
// reads them (checked byte for byte for 4-byte pixels).
#include <spng.h>

#include <memory>

#include "fuzz_support.h"
#include "kvz/decode.h"
#include "png_export.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const kvz::PixelMeaning meaning{(data[0] & 1) != 0, (data[0] & 2) != 0};
  kvz::Image image;
  // PNG encoding is slow next to decoding: frames up to a megabyte.
  if (!kvz::decode({data + 1, size - 1}, image, kvz::Limits{std::uint64_t{1} << 20}).ok()) return 0;
  const std::uint32_t W = image.header.width(), H = image.header.height();
  const kvz::PixelLayout layout = image.header.pixel_layout();
  const std::vector<std::uint8_t> png = kvz::tool::export_png({image.pixels, W, H, layout, meaning});

  const std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> ctx(spng_ctx_new(0), spng_ctx_free);
  KVZ_REQUIRE(ctx && spng_set_png_buffer(ctx.get(), png.data(), png.size()) == 0);
  spng_ihdr ihdr{};
  KVZ_REQUIRE(spng_get_ihdr(ctx.get(), &ihdr) == 0 && ihdr.width == W && ihdr.height == H && ihdr.bit_depth == 8);
  std::size_t rgba_size = 0;
  KVZ_REQUIRE(spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &rgba_size) == 0);
  KVZ_REQUIRE(rgba_size == std::size_t{W} * H * 4);
  std::vector<std::uint8_t> rgba(rgba_size);
  KVZ_REQUIRE(spng_decode_image(ctx.get(), rgba.data(), rgba.size(), SPNG_FMT_RGBA8, 0) == 0);
  if (layout == kvz::PixelLayout::bytes4) {
    for (std::size_t p = 0; p < std::size_t{W} * H; ++p) {
      const std::uint8_t* in = &image.pixels[4 * p];
      const std::uint8_t* out = &rgba[4 * p];
      const bool same = meaning.rgb_order ? (out[0] == in[0] && out[2] == in[2]) : (out[0] == in[2] && out[2] == in[0]);
      KVZ_REQUIRE(same && out[1] == in[1] && out[3] == in[3]);
    }
  }
  return 0;
}
