// PNG import for `kvz encode`: a PNG's pixels as the decoded bytes of a colour
// type, with the meaning that the PNG export gives those bytes, so that
// exporting them again gives the same PNG pixels. Layouts with fewer bits
// keep the high bits: RGB565 and RGB555 keep 5 or 6 bits of a channel (which
// the export widens back exactly when the PNG came from it), and 3-byte and
// 16-bit layouts without alpha drop the alpha channel.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "png_export.h"

namespace kvz::tool {

struct Rgba {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // red, green, blue, alpha
};

// Any PNG as 8-bit RGBA. Throws std::runtime_error for a file that is not a
// PNG libspng can read, with a bad CRC in any chunk, a palette index past its
// palette, metadata past 64 MiB, more than 65535 pixels a side, more pixels
// than the file's bytes can code, or pixels that need more than `max_bytes`
// as RGBA. Nothing is allocated for the pixels before their size is checked.
Rgba import_png(std::span<const std::uint8_t> png, std::uint64_t max_bytes);

// The pixels of `image` in `layout`, the inverse of export_png's mapping.
std::vector<std::uint8_t> pixels_of(const Rgba& image, PixelLayout layout, PixelMeaning meaning);

}  // namespace kvz::tool
