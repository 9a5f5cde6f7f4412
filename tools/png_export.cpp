// PNG export with libspng, one row at a time: a row of decoded pixels becomes a
// row of RGB or RGBA bytes, so the export holds only one such row besides the PNG.
#include "png_export.h"

#include <spng.h>

#include <memory>
#include <new>
#include <stdexcept>
#include <string>

namespace kvz::tool {
namespace {

int append_to(spng_ctx*, void* user, void* data, std::size_t length) {
  auto& png = *static_cast<std::vector<std::uint8_t>*>(user);
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  try {
    png.insert(png.end(), bytes, bytes + length);
  } catch (const std::bad_alloc&) {
    return SPNG_IO_ERROR;
  }
  return 0;
}

void check(int result) {
  if (result != 0 && result != SPNG_EOI) {
    throw std::runtime_error(std::string("PNG encoder: ") + spng_strerror(result));
  }
}

}  // namespace

PixelLayout layout_of_color_type(std::int32_t color_type) {
  if (color_type >= 0) {
    if (const auto layout = layout_of_colour_type(static_cast<std::uint32_t>(color_type))) return *layout;
  }
  throw std::invalid_argument("colour type " + std::to_string(color_type) + " is not 0 to 7");
}

std::vector<std::uint8_t> export_png(std::span<const std::uint8_t> pixels, std::uint32_t width,
                                     std::uint32_t height, PixelLayout layout, PixelMeaning meaning) {
  const std::size_t in_size = bytes_per_pixel(layout);
  const std::size_t out_size = has_alpha(layout) ? 4 : 3;
  // Divisions, not a product that could overflow.
  if (width == 0 || height == 0 || pixels.size() % (in_size * width) != 0 ||
      pixels.size() / (in_size * width) != height) {
    throw std::invalid_argument("PNG export: " + std::to_string(pixels.size()) + " bytes are not " +
                                std::to_string(width) + " x " + std::to_string(height) + " pixels of " +
                                std::to_string(in_size) + " bytes");
  }

  std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> ctx(spng_ctx_new(SPNG_CTX_ENCODER), spng_ctx_free);
  if (!ctx) throw std::bad_alloc();
  std::vector<std::uint8_t> png;
  check(spng_set_png_stream(ctx.get(), append_to, &png));
  spng_ihdr ihdr{};
  ihdr.width = width;
  ihdr.height = height;
  ihdr.bit_depth = 8;
  ihdr.color_type = static_cast<std::uint8_t>(out_size == 4 ? SPNG_COLOR_TYPE_TRUECOLOR_ALPHA : SPNG_COLOR_TYPE_TRUECOLOR);
  check(spng_set_ihdr(ctx.get(), &ihdr));
  check(spng_encode_image(ctx.get(), nullptr, 0, SPNG_FMT_PNG, SPNG_ENCODE_PROGRESSIVE | SPNG_ENCODE_FINALIZE));

  std::vector<std::uint8_t> row(width * out_size);
  const std::uint8_t* in = pixels.data();
  for (std::uint32_t y = 0; y < height; ++y) {
    to_rgb8({in, width * in_size}, layout, meaning, row);
    in += width * in_size;
    check(spng_encode_row(ctx.get(), row.data(), row.size()));
  }
  return png;
}

}  // namespace kvz::tool
