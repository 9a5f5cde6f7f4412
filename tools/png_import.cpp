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
  std::vector<std::uint8_t> out(image.pixels.size() / 4 * bytes_per_pixel(layout));
  from_rgba8(image.pixels, layout, meaning, out);
  return out;
}

}  // namespace kvz::tool
