#include "png_import.h"

#include <spng.h>

#include <memory>
#include <new>
#include <stdexcept>
#include <string>

namespace kvz::tool {
namespace {

// libspng's limit on one chunk and on all the ancillary chunks it keeps,
// text counted inflated; the tool uses none of them.
constexpr std::size_t kMetadataBytes = std::size_t{64} << 20;

void check(int result) {
  if (result == SPNG_ECHUNK_LIMITS) {
    throw std::runtime_error("PNG metadata past the " + std::to_string(kMetadataBytes) + "-byte limit");
  }
  if (result != 0) throw std::runtime_error(std::string("not a readable PNG: ") + spng_strerror(result));
}
// Deflate gives at most 1032 bytes for each byte of its stream.
constexpr std::uint64_t kMostInflatedPerByte = 1032;

std::string size_of(const spng_ihdr& ihdr) {
  return "PNG of " + std::to_string(ihdr.width) + " x " + std::to_string(ihdr.height);
}

// Refuses, before anything is allocated for them, pixels that the frame
// cannot hold, that need more than `max_bytes` as RGBA, or that a file of
// `file_size` bytes cannot code.
void check_size(spng_ctx* ctx, const spng_ihdr& ihdr, std::size_t file_size, std::uint64_t max_bytes) {
  if (ihdr.width > 65535 || ihdr.height > 65535) {
    throw std::runtime_error(size_of(ihdr) + ": more than 65535 pixels a side");
  }
  const std::uint64_t rgba = std::uint64_t{ihdr.width} * ihdr.height * 4;
  if (rgba > max_bytes) {
    throw std::runtime_error(size_of(ihdr) + " needs " + std::to_string(rgba) + " bytes, more than the " +
                             std::to_string(max_bytes) + "-byte memory limit");
  }
  std::size_t coded = 0;
  check(spng_decoded_image_size(ctx, SPNG_FMT_PNG, &coded));
  if (coded > kMostInflatedPerByte * file_size) {
    throw std::runtime_error(size_of(ihdr) + ": its " + std::to_string(coded) +
                             " bytes of pixels cannot come from a file of " + std::to_string(file_size) + " bytes");
  }
}

// A palette image as RGBA, every index checked against the palette, which
// libspng's own expansion does not do.
std::vector<std::uint8_t> expand_palette(spng_ctx* ctx, const spng_ihdr& ihdr, std::size_t rgba_size) {
  spng_plte plte{};
  check(spng_get_plte(ctx, &plte));
  spng_trns trns{};
  if (spng_get_trns(ctx, &trns) != 0) trns.n_type3_entries = 0;
  std::size_t size = 0;
  check(spng_decoded_image_size(ctx, SPNG_FMT_PNG, &size));
  std::vector<std::uint8_t> indices(size);
  check(spng_decode_image(ctx, indices.data(), size, SPNG_FMT_PNG, 0));

  std::vector<std::uint8_t> rgba(rgba_size);
  const unsigned depth = ihdr.bit_depth;
  const std::size_t row_bytes = size / ihdr.height;
  std::uint8_t* out = rgba.data();
  for (std::uint32_t y = 0; y < ihdr.height; ++y) {
    const std::uint8_t* row = &indices[y * row_bytes];
    for (std::size_t x = 0, bit = 0; x < ihdr.width; ++x, bit += depth, out += 4) {
      const unsigned index = row[bit / 8] >> (8 - depth - bit % 8) & ((1u << depth) - 1);
      if (index >= plte.n_entries) {
        throw std::runtime_error("pixel (" + std::to_string(x) + ", " + std::to_string(y) + ") has palette index " +
                                 std::to_string(index) + ", past the " + std::to_string(plte.n_entries) +
                                 " colours of PLTE");
      }
      const spng_plte_entry& colour = plte.entries[index];
      out[0] = colour.red;
      out[1] = colour.green;
      out[2] = colour.blue;
      out[3] = index < trns.n_type3_entries ? trns.type3_alpha[index] : 255;
    }
  }
  return rgba;
}

}  // namespace

Rgba import_png(std::span<const std::uint8_t> png, std::uint64_t max_bytes) {
  std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> ctx(spng_ctx_new(0), spng_ctx_free);
  if (!ctx) throw std::bad_alloc();
  check(spng_set_crc_action(ctx.get(), SPNG_CRC_ERROR, SPNG_CRC_ERROR));
  check(spng_set_chunk_limits(ctx.get(), kMetadataBytes, kMetadataBytes));
  check(spng_set_png_buffer(ctx.get(), png.data(), png.size()));
  spng_ihdr ihdr{};
  check(spng_get_ihdr(ctx.get(), &ihdr));
  check_size(ctx.get(), ihdr, png.size(), max_bytes);
  std::size_t size = 0;
  check(spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &size));
  Rgba image{ihdr.width, ihdr.height, {}};
  if (ihdr.color_type == SPNG_COLOR_TYPE_INDEXED) {
    image.pixels = expand_palette(ctx.get(), ihdr, size);
  } else {
    image.pixels.resize(size);
    check(spng_decode_image(ctx.get(), image.pixels.data(), size, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS));
  }
  // The last image chunk's CRC, and the chunks after it, are read only here.
  check(spng_decode_chunks(ctx.get()));
  return image;
}

std::vector<std::uint8_t> pixels_of(const Rgba& image, PixelLayout layout, PixelMeaning meaning) {
  std::vector<std::uint8_t> out(image.pixels.size() / 4 * bytes_per_pixel(layout));
  from_rgba8(image.pixels, layout, meaning, out);
  return out;
}

}  // namespace kvz::tool
