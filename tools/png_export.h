// SPDX-License-Identifier: MIT
// PNG export: the 8-bit PNG that the kvz tool writes, of the type that fits
// the pixels.
#pragma once

#include <cstdint>
#include <vector>

#include "picture.h"

namespace kvz::tool {

struct PngOptions {
  int level = 6;         // zlib's compression level, 0 to 9
  bool palette = false;  // a palette image where that is smaller
};

// Encodes the picture as a PNG: greyscale when every pixel is grey, without
// alpha when every alpha is 255, else RGB or RGBA; with `palette`, indexed
// instead when there are at most 256 colours and that comes out smaller.
// Throws std::invalid_argument as check_size() does, std::runtime_error when
// the PNG encoder fails.
std::vector<std::uint8_t> export_png(const Picture& picture, const PngOptions& options = {});

}  // namespace kvz::tool
