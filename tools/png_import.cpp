#include "png_import.h"

#include <spng.h>

#include <memory>
#include <new>
#include <stdexcept>
#include <string>

namespace kvz::tool {
namespace {

void check(int result) {
  if (result != 0) throw std::runtime_error(std::string("not a readable PNG: ") + spng_strerror(result));
}

// Red, green, blue as a 16-bit colour, stored little-endian at `out`.
void colour16(const std::uint8_t* rgb, bool rgb555, std::uint8_t* out) {
  const unsigned v = rgb555 ? (rgb[0] >> 3) << 10 | (rgb[1] >> 3) << 5 | rgb[2] >> 3
                            : (rgb[0] >> 3) << 11 | (rgb[1] >> 2) << 5 | rgb[2] >> 3;
  out[0] = static_cast<std::uint8_t>(v);
  out[1] = static_cast<std::uint8_t>(v >> 8);
}

void colour_bytes(const std::uint8_t* rgb, bool rgb_order, std::uint8_t* out) {
  out[0] = rgb[rgb_order ? 0 : 2];
  out[1] = rgb[1];
  out[2] = rgb[rgb_order ? 2 : 0];
}

std::size_t bytes_per_pixel(PixelLayout layout) {
  return layout == PixelLayout::colour16 ? 2 : layout == PixelLayout::bytes4 ? 4 : 3;
}

}  // namespace

Rgba import_png(std::span<const std::uint8_t> png) {
  std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> ctx(spng_ctx_new(0), spng_ctx_free);
  if (!ctx) throw std::bad_alloc();
  check(spng_set_png_buffer(ctx.get(), png.data(), png.size()));
  spng_ihdr ihdr{};
  check(spng_get_ihdr(ctx.get(), &ihdr));
  std::size_t size = 0;
  check(spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &size));
  Rgba image{ihdr.width, ihdr.height, std::vector<std::uint8_t>(size)};
  check(spng_decode_image(ctx.get(), image.pixels.data(), size, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS));
  return image;
}

std::vector<std::uint8_t> pixels_of(const Rgba& image, PixelLayout layout, PixelMeaning meaning) {
  const std::size_t size = bytes_per_pixel(layout);
  std::vector<std::uint8_t> out(image.pixels.size() / 4 * size);
  std::uint8_t* to = out.data();
  for (std::size_t i = 0; i < image.pixels.size(); i += 4, to += size) {
    const std::uint8_t* rgba = &image.pixels[i];
    switch (layout) {
      case PixelLayout::colour16: colour16(rgba, meaning.rgb555, to); break;
      case PixelLayout::colour16_alpha:
        colour16(rgba, meaning.rgb555, to);
        to[2] = rgba[3];
        break;
      case PixelLayout::alpha_colour16:
        to[0] = rgba[3];
        colour16(rgba, meaning.rgb555, to + 1);
        break;
      case PixelLayout::bytes3: colour_bytes(rgba, meaning.rgb_order, to); break;
      case PixelLayout::bytes4:
        colour_bytes(rgba, meaning.rgb_order, to);
        to[3] = rgba[3];
        break;
    }
  }
  return out;
}

}  // namespace kvz::tool
