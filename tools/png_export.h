// PNG export: the 8-bit RGB or RGBA PNG that the kvz tool writes from decoded
// pixels, with the colour meaning of kvz/pixels.h.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "kvz/pixels.h"

namespace kvz::tool {

// The layout of a colour type, 0 to 7; throws std::invalid_argument otherwise.
PixelLayout layout_of_color_type(std::int32_t color_type);

// Encodes width x height pixels of `layout` (rows top-down, no gap) as a PNG:
// RGBA when the layout has alpha, else RGB. Throws std::invalid_argument when
// `pixels` does not hold exactly that many pixels or a dimension is 0,
// std::runtime_error when the PNG encoder fails.
std::vector<std::uint8_t> export_png(std::span<const std::uint8_t> pixels, std::uint32_t width,
                                     std::uint32_t height, PixelLayout layout, PixelMeaning meaning);

}  // namespace kvz::tool
