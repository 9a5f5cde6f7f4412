// SPDX-License-Identifier: MIT
// What decoded pixel bytes mean as colours.
//
// The format gives decoded bytes no colour meaning. kvz reads them one way
// everywhere it shows pixels (the tool's PNG output, the bindings, the viewers):
//   4-byte pixels (colour types 5 to 7)   blue, green, red, alpha (the bitmap's order)
//   3-byte pixels (colour types 1 and 2)  blue, green, red
//   2-byte pixels (colour type 0) and the two colour bytes of types 3 and 4:
//                                         a little-endian 16-bit RGB565 value
//   the alpha byte of types 3 and 4       alpha
// PixelMeaning chooses red, green, blue byte order, or RGB555, instead. 5- and
// 6-bit channels widen to 8 bits by bit replication, so 0 stays 0 and the
// largest value becomes 255; the way back keeps a channel's high bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "kvz/export.h"

namespace kvz {

// What one pixel's bytes are, in their order.
enum class PixelLayout : std::uint8_t {
  colour16,        // a 16-bit colour (colour type 0; 2-byte legacy pixels)
  colour16_alpha,  // a 16-bit colour, then alpha (colour type 3)
  alpha_colour16,  // alpha, then a 16-bit colour (colour type 4)
  bytes3,          // three colour bytes (colour types 1 and 2)
  bytes4,          // three colour bytes, then alpha (colour types 5 to 7; 4-byte legacy pixels; the bitmap)
};

// The layout of colour types 0 to 7; nothing for any other value.
KVZ_API std::optional<PixelLayout> layout_of_colour_type(std::uint32_t colour_type) noexcept;

KVZ_API std::size_t bytes_per_pixel(PixelLayout layout) noexcept;  // 2, 3 or 4
KVZ_API bool has_alpha(PixelLayout layout) noexcept;

struct PixelMeaning {
  bool rgb_order = false;  // colour bytes as red, green, blue instead of blue, green, red
  bool rgb555 = false;     // 16-bit colours as RGB555 (bit 15 unused) instead of RGB565
};

// Each converts as many whole pixels as both spans hold and returns that count.

// Pixels of `layout` as 8-bit red, green, blue and, where the layout has alpha, alpha.
KVZ_API std::size_t to_rgb8(std::span<const std::uint8_t> pixels, PixelLayout layout, PixelMeaning meaning,
                            std::span<std::uint8_t> out) noexcept;
// The same, always with alpha: 255 where the layout has none.
KVZ_API std::size_t to_rgba8(std::span<const std::uint8_t> pixels, PixelLayout layout, PixelMeaning meaning,
                             std::span<std::uint8_t> out) noexcept;
// The way back: 8-bit red, green, blue, alpha as pixels of `layout`.
KVZ_API std::size_t from_rgba8(std::span<const std::uint8_t> rgba, PixelLayout layout, PixelMeaning meaning,
                               std::span<std::uint8_t> out) noexcept;

}  // namespace kvz
