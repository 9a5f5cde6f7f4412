// PNG export: the meaning that the kvz tool gives decoded pixel bytes, and the
// 8-bit RGB or RGBA PNG it writes from them.
//
// The format leaves the bytes without colour meaning; the tool reads them as:
//   4-byte pixels (colour types 5 to 7)   blue, green, red, alpha (the bitmap's order)
//   3-byte pixels (colour types 1 and 2)  blue, green, red
//   2-byte pixels (colour type 0) and the two colour bytes of types 3 and 4:
//                                         a little-endian 16-bit RGB565 value
//   the alpha byte of types 3 and 4       alpha
// PixelMeaning chooses red, green, blue byte order, or RGB555, instead. 5- and
// 6-bit channels widen to 8 bits by bit replication, so 0 stays 0 and the
// largest value becomes 255.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace kvz::tool {

// What one pixel's bytes are, in their order.
enum class PixelLayout : std::uint8_t {
  colour16,        // a 16-bit colour (colour type 0; 2-byte legacy pixels)
  colour16_alpha,  // a 16-bit colour, then alpha (colour type 3)
  alpha_colour16,  // alpha, then a 16-bit colour (colour type 4)
  bytes3,          // three colour bytes (colour types 1 and 2)
  bytes4,          // three colour bytes, then alpha (colour types 5 to 7; 4-byte legacy pixels; the bitmap)
};

// The layout of a colour type, 0 to 7.
PixelLayout layout_of_color_type(std::int32_t color_type);

struct PixelMeaning {
  bool rgb_order = false;  // colour bytes as red, green, blue instead of blue, green, red
  bool rgb555 = false;     // 16-bit colours as RGB555 (bit 15 unused) instead of RGB565
};

// Encodes width x height pixels of `layout` (rows top-down, no gap) as a PNG:
// RGBA when the layout has alpha, else RGB. Throws std::invalid_argument when
// `pixels` does not hold exactly that many pixels or a dimension is 0,
// std::runtime_error when the PNG encoder fails.
std::vector<std::uint8_t> export_png(std::span<const std::uint8_t> pixels, std::uint32_t width,
                                     std::uint32_t height, PixelLayout layout, PixelMeaning meaning);

}  // namespace kvz::tool
