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

std::size_t bytes_per_pixel(PixelLayout layout) {
  switch (layout) {
    case PixelLayout::colour16: return 2;
    case PixelLayout::colour16_alpha:
    case PixelLayout::alpha_colour16:
    case PixelLayout::bytes3: return 3;
    case PixelLayout::bytes4: return 4;
  }
  throw std::invalid_argument("unknown pixel layout");
}

bool has_alpha(PixelLayout layout) {
  return layout == PixelLayout::colour16_alpha || layout == PixelLayout::alpha_colour16 ||
         layout == PixelLayout::bytes4;
}

// Bit replication: the high bits repeat in the new low bits.
std::uint8_t widen5(unsigned v) { return static_cast<std::uint8_t>(v << 3 | v >> 2); }
std::uint8_t widen6(unsigned v) { return static_cast<std::uint8_t>(v << 2 | v >> 4); }

// The 16-bit colour of bytes lo, hi (little-endian) as red, green, blue.
void colour16(std::uint8_t lo, std::uint8_t hi, bool rgb555, std::uint8_t* rgb) {
  const unsigned v = lo | static_cast<unsigned>(hi) << 8;
  if (rgb555) {
    rgb[0] = widen5(v >> 10 & 31);
    rgb[1] = widen5(v >> 5 & 31);
  } else {
    rgb[0] = widen5(v >> 11);
    rgb[1] = widen6(v >> 5 & 63);
  }
  rgb[2] = widen5(v & 31);
}

void colour_bytes(const std::uint8_t* in, bool rgb_order, std::uint8_t* rgb) {
  rgb[0] = in[rgb_order ? 0 : 2];
  rgb[1] = in[1];
  rgb[2] = in[rgb_order ? 2 : 0];
}

// One pixel of `layout` as red, green, blue and, when the layout has it, alpha.
void convert_pixel(const std::uint8_t* in, PixelLayout layout, PixelMeaning meaning, std::uint8_t* out) {
  switch (layout) {
    case PixelLayout::colour16: colour16(in[0], in[1], meaning.rgb555, out); break;
    case PixelLayout::colour16_alpha:
      colour16(in[0], in[1], meaning.rgb555, out);
      out[3] = in[2];
      break;
    case PixelLayout::alpha_colour16:
      colour16(in[1], in[2], meaning.rgb555, out);
      out[3] = in[0];
      break;
    case PixelLayout::bytes3: colour_bytes(in, meaning.rgb_order, out); break;
    case PixelLayout::bytes4:
      colour_bytes(in, meaning.rgb_order, out);
      out[3] = in[3];
      break;
  }
}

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
  switch (color_type) {
    case 0: return PixelLayout::colour16;
    case 1:
    case 2: return PixelLayout::bytes3;
    case 3: return PixelLayout::colour16_alpha;
    case 4: return PixelLayout::alpha_colour16;
    case 5:
    case 6:
    case 7: return PixelLayout::bytes4;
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
    for (std::size_t x = 0; x < width; ++x, in += in_size) convert_pixel(in, layout, meaning, &row[x * out_size]);
    check(spng_encode_row(ctx.get(), row.data(), row.size()));
  }
  return png;
}

}  // namespace kvz::tool
