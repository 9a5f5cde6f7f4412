// SPDX-License-Identifier: MIT
// PNG export with libspng, one row at a time: a row of pixels becomes a row
// of the PNG's type, so the export holds only one such row besides the PNG.
#include "png_export.h"

#include <spng.h>

#include <algorithm>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

namespace kvz::tool {
namespace {

// Chooses the narrowest of four direct colour types that holds the picture without loss, encodes
// it, and where a palette is available encodes it again as indexed and keeps the shorter result.
// Each encode() run drives one libspng context in a fixed order: output stream and options,
// header, palette, start, then the rows from top to bottom. The library passes its output to
// append_to(), which gathers it in a vector, and check() turns error codes into exceptions.
int append_to(spng_ctx*, void* user, void* data, std::size_t length) {
  auto& png = *static_cast<std::vector<std::uint8_t>*>(user);
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  // An exception must not unwind through the C library that calls this, so running out of memory
  // becomes an error code, which check() throws as a std::runtime_error.
  try {
    png.insert(png.end(), bytes, bytes + length);
  } catch (const std::bad_alloc&) {
    return SPNG_IO_ERROR;
  }
  return 0;
}

void check(int result) {
  // SPNG_EOI is no failure: libspng returns it once the last row has been taken.
  if (result != 0 && result != SPNG_EOI) {
    throw std::runtime_error(std::string("PNG encoder: ") + spng_strerror(result));
  }
}

std::size_t channels_of(spng_color_type type) {
  switch (type) {
    case SPNG_COLOR_TYPE_GRAYSCALE:
    case SPNG_COLOR_TYPE_INDEXED: return 1;
    case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA: return 2;
    case SPNG_COLOR_TYPE_TRUECOLOR: return 3;
    default: return 4;
  }
}

// `palette` is used for the indexed type only, and must then be sorted and hold every colour of
// the picture, 256 at most, as traits_of() delivers it.
std::vector<std::uint8_t> encode(const Picture& picture, spng_color_type type,
                                 const std::vector<std::uint32_t>& palette, int level) {
  std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> ctx(spng_ctx_new(SPNG_CTX_ENCODER), spng_ctx_free);
  if (!ctx) throw std::bad_alloc();
  std::vector<std::uint8_t> png;
  check(spng_set_png_stream(ctx.get(), append_to, &png));
  check(spng_set_option(ctx.get(), SPNG_IMG_COMPRESSION_LEVEL, level));
  spng_ihdr ihdr{};
  ihdr.width = picture.width;
  ihdr.height = picture.height;
  ihdr.bit_depth = 8;
  ihdr.color_type = static_cast<std::uint8_t>(type);
  check(spng_set_ihdr(ctx.get(), &ihdr));
  if (type == SPNG_COLOR_TYPE_INDEXED) {
    spng_plte plte{};
    spng_trns trns{};
    plte.n_entries = static_cast<std::uint32_t>(palette.size());
    for (std::size_t i = 0; i < palette.size(); ++i) {
      const std::uint32_t c = palette[i];
      plte.entries[i] = {static_cast<std::uint8_t>(c >> 24), static_cast<std::uint8_t>(c >> 16),
                         static_cast<std::uint8_t>(c >> 8), 255};
      trns.type3_alpha[i] = static_cast<std::uint8_t>(c);
      // The count ends at the last entry that is not opaque, because PNG takes entries without a
      // stored alpha as opaque. Alphas 0, 255, 128, 255 give 3 entries; all 255 gives 0, and no
      // transparency chunk is set.
      if (trns.type3_alpha[i] != 255) trns.n_type3_entries = static_cast<std::uint32_t>(i + 1);
    }
    check(spng_set_plte(ctx.get(), &plte));
    if (trns.n_type3_entries != 0) check(spng_set_trns(ctx.get(), &trns));
  }
  // Only starts the encoding: no pixels are passed, and the rows follow through spng_encode_row().
  // SPNG_FMT_PNG means they arrive in the PNG's own channel layout, so the loop below has to build
  // it.
  check(spng_encode_image(ctx.get(), nullptr, 0, SPNG_FMT_PNG, SPNG_ENCODE_PROGRESSIVE | SPNG_ENCODE_FINALIZE));

  const std::size_t channels = channels_of(type);
  std::vector<std::uint8_t> rgba(std::size_t{picture.width} * 4), row(std::size_t{picture.width} * channels);
  for (std::uint32_t y = 0; y < picture.height; ++y) {
    picture.rgba_row(y, rgba);
    for (std::size_t x = 0; x < picture.width; ++x) {
      const std::uint8_t* p = &rgba[4 * x];
      std::uint8_t* out = &row[channels * x];
      switch (type) {
        case SPNG_COLOR_TYPE_INDEXED: {
          const std::uint32_t c =
              std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
          // The colour is packed as in traits_of(), and since the palette holds it, the lower
          // bound is its exact position, from 0 to 255.
          out[0] = static_cast<std::uint8_t>(std::lower_bound(palette.begin(), palette.end(), c) - palette.begin());
          break;
        }
        case SPNG_COLOR_TYPE_GRAYSCALE: out[0] = p[0]; break;
        case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA: out[0] = p[0], out[1] = p[3]; break;
        default: std::copy(p, p + channels, out);
      }
    }
    check(spng_encode_row(ctx.get(), row.data(), row.size()));
  }
  return png;
}

}  // namespace

std::vector<std::uint8_t> export_png(const Picture& picture, const PngOptions& options) {
  check_size(picture);
  const Traits traits = traits_of(picture, options.palette);
  const spng_color_type type = traits.grey
                                   ? (traits.opaque ? SPNG_COLOR_TYPE_GRAYSCALE : SPNG_COLOR_TYPE_GRAYSCALE_ALPHA)
                               : traits.opaque ? SPNG_COLOR_TYPE_TRUECOLOR
                                               : SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  std::vector<std::uint8_t> png = encode(picture, type, {}, options.level);
  if (!traits.palette.empty()) {
    // Tried even for grey pictures, since a palette with its indices can turn out larger or
    // smaller than the direct form. A tie keeps the direct one; both are in memory until the
    // choice is made.
    std::vector<std::uint8_t> indexed = encode(picture, SPNG_COLOR_TYPE_INDEXED, traits.palette, options.level);
    if (indexed.size() < png.size()) png = std::move(indexed);
  }
  return png;
}

}  // namespace kvz::tool
