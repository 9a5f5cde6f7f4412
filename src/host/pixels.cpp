// SPDX-License-Identifier: MIT
#include "kvz/pixels.h"

#include <algorithm>

namespace kvz {
namespace {

// Bit replication: the high bits repeat in the new low bits.
std::uint8_t widen5(unsigned v) { return static_cast<std::uint8_t>(v << 3 | v >> 2); }
// Full scale stays full scale: 63 gives 252 | 3 = 255, and 32 gives 128 | 2 = 130.
std::uint8_t widen6(unsigned v) { return static_cast<std::uint8_t>(v << 2 | v >> 4); }

// The 16-bit colour of bytes lo, hi (little-endian) as red, green, blue.
void colour16_to_rgb(std::uint8_t lo, std::uint8_t hi, bool rgb555, std::uint8_t* rgb) {
  const unsigned v = lo | static_cast<unsigned>(hi) << 8;
  if (rgb555) {
    // The mask drops bit 15, which 555 leaves out of the colour.
    rgb[0] = widen5(v >> 10 & 31);
    rgb[1] = widen5(v >> 5 & 31);
  } else {
    // No mask is needed: v has 16 bits, so the shift leaves at most 31.
    rgb[0] = widen5(v >> 11);
    rgb[1] = widen6(v >> 5 & 63);
  }
  rgb[2] = widen5(v & 31);
}

// Red, green, blue as a 16-bit colour, stored little-endian at `out`.
void rgb_to_colour16(const std::uint8_t* rgb, bool rgb555, std::uint8_t* out) {
  // Low bits are cut off, not rounded, which undoes the widening exactly: 17 widens to 140, and
  // 140 >> 3 is 17 again. In the 555 form bit 15 comes out as 0.
  const unsigned v = rgb555 ? (rgb[0] >> 3) << 10 | (rgb[1] >> 3) << 5 | rgb[2] >> 3
                            : (rgb[0] >> 3) << 11 | (rgb[1] >> 2) << 5 | rgb[2] >> 3;
  out[0] = static_cast<std::uint8_t>(v);
  out[1] = static_cast<std::uint8_t>(v >> 8);
}

// Three colour bytes to red, green, blue or back: the same swap both ways.
void swap_colour_bytes(const std::uint8_t* in, bool rgb_order, std::uint8_t* out) {
  // `in` and `out` must not be the same bytes when swapping: out[0] is written before in[0] is
  // read for out[2].
  out[0] = in[rgb_order ? 0 : 2];
  out[1] = in[1];
  out[2] = in[rgb_order ? 2 : 0];
}

// One pixel of `layout` as red, green, blue, then alpha when it has one.
// Returns false when the layout has no alpha byte.
bool pixel_to_rgb8(const std::uint8_t* in, PixelLayout layout, PixelMeaning meaning, std::uint8_t* out) {
  switch (layout) {
    case PixelLayout::colour16: colour16_to_rgb(in[0], in[1], meaning.rgb555, out); return false;
    case PixelLayout::colour16_alpha:
      colour16_to_rgb(in[0], in[1], meaning.rgb555, out);
      out[3] = in[2];
      return true;
    case PixelLayout::alpha_colour16:
      colour16_to_rgb(in[1], in[2], meaning.rgb555, out);
      out[3] = in[0];
      return true;
    case PixelLayout::bytes3: swap_colour_bytes(in, meaning.rgb_order, out); return false;
    case PixelLayout::bytes4:
      swap_colour_bytes(in, meaning.rgb_order, out);
      out[3] = in[3];
      return true;
  }
  return false;
}

constexpr std::size_t size_of(PixelLayout layout) {
  return layout == PixelLayout::colour16 ? 2 : layout == PixelLayout::bytes4 ? 4 : 3;
}

// Whether the layout's colour is a 16-bit value rather than three bytes.
constexpr bool is_colour16(PixelLayout layout) {
  return layout != PixelLayout::bytes3 && layout != PixelLayout::bytes4;
}

// The loop of one layout and one choice of the meaning that it depends on
// (the byte order of 3- and 4-byte pixels, RGB555 for the others), free of
// branches, so that compilers vectorize it.
template <PixelLayout layout, std::size_t channels, bool choice>
std::size_t convert_pixels(std::span<const std::uint8_t> pixels, std::span<std::uint8_t> out) {
  constexpr std::size_t size = size_of(layout);
  constexpr PixelMeaning meaning{!is_colour16(layout) && choice, is_colour16(layout) && choice};
  const std::size_t count = std::min(pixels.size() / size, out.size() / channels);
  const std::uint8_t* in = pixels.data();
  std::uint8_t* to = out.data();
  for (std::size_t i = 0; i < count; ++i, in += size, to += channels) {
    std::uint8_t rgba[4];
    if (!pixel_to_rgb8(in, layout, meaning, rgba)) rgba[3] = 255;
    std::copy_n(rgba, channels, to);
  }
  return count;
}

template <PixelLayout layout, std::size_t channels>
std::size_t convert_pixels(std::span<const std::uint8_t> pixels, PixelMeaning meaning, std::span<std::uint8_t> out) {
  return (is_colour16(layout) ? meaning.rgb555 : meaning.rgb_order)
             ? convert_pixels<layout, channels, true>(pixels, out)
             : convert_pixels<layout, channels, false>(pixels, out);
}

template <std::size_t channels>
std::size_t convert_to_8bit(std::span<const std::uint8_t> pixels, PixelLayout layout, PixelMeaning meaning,
                            std::span<std::uint8_t> out) {
  switch (layout) {
    case PixelLayout::colour16: return convert_pixels<PixelLayout::colour16, channels>(pixels, meaning, out);
    case PixelLayout::colour16_alpha:
      return convert_pixels<PixelLayout::colour16_alpha, channels>(pixels, meaning, out);
    case PixelLayout::alpha_colour16:
      return convert_pixels<PixelLayout::alpha_colour16, channels>(pixels, meaning, out);
    case PixelLayout::bytes3: return convert_pixels<PixelLayout::bytes3, channels>(pixels, meaning, out);
    case PixelLayout::bytes4: return convert_pixels<PixelLayout::bytes4, channels>(pixels, meaning, out);
  }
  return 0;
}

}  // namespace

std::optional<PixelLayout> layout_of_colour_type(std::uint32_t colour_type) noexcept {
  switch (colour_type) {
    case 0: return PixelLayout::colour16;
    case 1:
    case 2: return PixelLayout::bytes3;
    case 3: return PixelLayout::colour16_alpha;
    case 4: return PixelLayout::alpha_colour16;
    case 5:
    case 6:
    case 7: return PixelLayout::bytes4;
  }
  return std::nullopt;
}

std::size_t bytes_per_pixel(PixelLayout layout) noexcept { return size_of(layout); }

bool has_alpha(PixelLayout layout) noexcept { return layout != PixelLayout::colour16 && layout != PixelLayout::bytes3; }

// The output step follows the layout, so `out` needs 4 bytes a pixel when has_alpha is true and 3
// otherwise.
std::size_t to_rgb8(std::span<const std::uint8_t> pixels, PixelLayout layout, PixelMeaning meaning,
                    std::span<std::uint8_t> out) noexcept {
  return has_alpha(layout) ? convert_to_8bit<4>(pixels, layout, meaning, out)
                           : convert_to_8bit<3>(pixels, layout, meaning, out);
}

std::size_t to_rgba8(std::span<const std::uint8_t> pixels, PixelLayout layout, PixelMeaning meaning,
                     std::span<std::uint8_t> out) noexcept {
  return convert_to_8bit<4>(pixels, layout, meaning, out);
}

// Alpha is dropped for colour16 and bytes3, so going there and back through to_rgba8 yields 255.
std::size_t from_rgba8(std::span<const std::uint8_t> rgba, PixelLayout layout, PixelMeaning meaning,
                       std::span<std::uint8_t> out) noexcept {
  const std::size_t size = bytes_per_pixel(layout);
  const std::size_t count = std::min(rgba.size() / 4, out.size() / size);
  const std::uint8_t* in = rgba.data();
  std::uint8_t* to = out.data();
  for (std::size_t i = 0; i < count; ++i, in += 4, to += size) {
    switch (layout) {
      case PixelLayout::colour16: rgb_to_colour16(in, meaning.rgb555, to); break;
      case PixelLayout::colour16_alpha:
        rgb_to_colour16(in, meaning.rgb555, to);
        to[2] = in[3];
        break;
      case PixelLayout::alpha_colour16:
        to[0] = in[3];
        rgb_to_colour16(in, meaning.rgb555, to + 1);
        break;
      case PixelLayout::bytes3: swap_colour_bytes(in, meaning.rgb_order, to); break;
      case PixelLayout::bytes4:
        swap_colour_bytes(in, meaning.rgb_order, to);
        to[3] = in[3];
        break;
    }
  }
  return count;
}

}  // namespace kvz
