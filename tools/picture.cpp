// SPDX-License-Identifier: MIT
#include "picture.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

namespace kvz::tool {

// Gives the writers one view of differing pixel formats: rgba_row() yields a row as 8-bit RGBA,
// and traits_of() reads the whole picture through it once to learn what a smaller format could
// hold. Neither checks the size of the pixel buffer, so check_size() has to pass first.
void Picture::rgba_row(std::uint32_t y, std::span<std::uint8_t> out) const {
  const std::size_t row = std::size_t{width} * pixel_bytes();
  const std::span<const std::uint8_t> in = pixels.subspan(y * row, row);
  // Lost rows must still take up their place in `pixels`, as the row is cut out before this test.
  if (y >= kept_rows) {
    std::fill(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(std::size_t{width} * 4), std::uint8_t{0});
  } else if (layout) {
    to_rgba8(in, *layout, meaning, out);
  } else {
    std::memcpy(out.data(), in.data(), row);
  }
}

void check_size(const Picture& picture) {
  // This is 0 for a width of 0, so the width is tested before anything is divided by it.
  const std::size_t row = std::size_t{picture.width} * picture.pixel_bytes();
  // Divisions, not a product that could overflow.
  if (picture.width == 0 || picture.height == 0 || picture.pixels.size() % row != 0 ||
      picture.pixels.size() / row != picture.height) {
    throw std::invalid_argument(std::to_string(picture.pixels.size()) + " bytes are not " +
                                std::to_string(picture.width) + " x " + std::to_string(picture.height) + " pixels of " +
                                std::to_string(picture.pixel_bytes()) + " bytes");
  }
}

Traits traits_of(const Picture& picture, bool want_palette) {
  Traits traits;
  std::vector<std::uint8_t> row(std::size_t{picture.width} * 4);
  std::vector<std::uint32_t> colours;
  bool few = want_palette;
  for (std::uint32_t y = 0; y < picture.height; ++y) {
    picture.rgba_row(y, row);
    for (std::size_t x = 0; x < row.size(); x += 4) {
      const std::uint8_t* p = &row[x];
      traits.grey = traits.grey && p[0] == p[1] && p[1] == p[2];
      traits.opaque = traits.opaque && p[3] == 255;
      if (!few) continue;
      const std::uint32_t c = std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
      const auto at = std::lower_bound(colours.begin(), colours.end(), c);
      if (at != colours.end() && *at == c) continue;
      // The 257th distinct colour ends the search: the list is emptied, and later pixels are
      // tested only for grey and opaque.
      if (colours.size() == 256) {
        few = false;
        colours.clear();
      } else {
        colours.insert(at, c);
      }
    }
  }
  if (few) traits.palette = std::move(colours);
  return traits;
}

}  // namespace kvz::tool
