// SPDX-License-Identifier: MIT
// The pixels that the tool writes out: a frame's decoded bytes with their
// colour meaning (kvz/pixels.h), or 8-bit RGBA read from an image file; and
// what the writers ask of them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kvz/pixels.h"

namespace kvz::tool {

// Rows top-down, no gap.
struct Picture {
  std::span<const std::uint8_t> pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::optional<PixelLayout> layout;  // none: red, green, blue, alpha, one byte each
  PixelMeaning meaning;
  // Rows from this one on are transparent black (what a salvage lost).
  std::uint32_t kept_rows = UINT32_MAX;

  std::size_t pixel_bytes() const { return layout ? bytes_per_pixel(*layout) : 4; }
  // Row `y` as 8-bit red, green, blue, alpha; `out` holds width x 4 bytes.
  void rgba_row(std::uint32_t y, std::span<std::uint8_t> out) const;
};

// An image file's pixels as 8-bit red, green, blue, alpha.
struct Rgba {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
  std::vector<std::string> lost;  // what reading the file left out: "16-bit channels cut to 8"

  Picture picture() const { return {pixels, width, height, std::nullopt, {}}; }
};

// Throws std::invalid_argument when `picture.pixels` is not exactly its
// width x height pixels or a dimension is 0.
void check_size(const Picture& picture);

// What the writers choose their output by.
struct Traits {
  bool grey = true;    // every pixel's red, green and blue are equal
  bool opaque = true;  // every alpha is 255
  // The distinct RGBA colours (as red << 24 | green << 16 | blue << 8 | alpha),
  // sorted, when asked for and there are at most 256; else empty.
  std::vector<std::uint32_t> palette;
};
Traits traits_of(const Picture& picture, bool want_palette);

}  // namespace kvz::tool
