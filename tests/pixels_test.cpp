// SPDX-License-Identifier: MIT
// The colour meaning of decoded bytes, both ways.
#include "kvz/pixels.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace {

using kvz::PixelLayout;
using Bytes = std::vector<std::uint8_t>;

struct Case {
  PixelLayout layout;
  kvz::PixelMeaning meaning;
  Bytes pixel;  // one pixel's decoded bytes
  Bytes rgb8;   // what to_rgb8 makes of it
};

TEST(Pixels, EachLayoutReadsAsDocumented) {
  const std::array cases{
      // RGB565 0xF81F: red 31 and blue 31 widen to 255, green 0 stays 0.
      Case{PixelLayout::colour16, {}, {0x1F, 0xF8}, {255, 0, 255}},
      // RGB565 0x07E0: all green; RGB555 reads the same bits as green 31, red 1.
      Case{PixelLayout::colour16, {}, {0xE0, 0x07}, {0, 255, 0}},
      Case{PixelLayout::colour16, {false, true}, {0xE0, 0x07}, {8, 255, 0}},
      Case{PixelLayout::colour16_alpha, {}, {0x1F, 0x00, 0x80}, {0, 0, 255, 0x80}},
      Case{PixelLayout::alpha_colour16, {}, {0x80, 0x1F, 0x00}, {0, 0, 255, 0x80}},
      Case{PixelLayout::bytes3, {}, {1, 2, 3}, {3, 2, 1}},
      Case{PixelLayout::bytes3, {true, false}, {1, 2, 3}, {1, 2, 3}},
      Case{PixelLayout::bytes4, {}, {1, 2, 3, 4}, {3, 2, 1, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.layout));
    Bytes out(c.rgb8.size());
    ASSERT_EQ(kvz::to_rgb8(c.pixel, c.layout, c.meaning, out), 1u);
    EXPECT_EQ(out, c.rgb8);

    Bytes rgba(4);
    ASSERT_EQ(kvz::to_rgba8(c.pixel, c.layout, c.meaning, rgba), 1u);
    EXPECT_EQ(Bytes(rgba.begin(), rgba.begin() + 3), Bytes(c.rgb8.begin(), c.rgb8.begin() + 3));
    EXPECT_EQ(rgba[3], kvz::has_alpha(c.layout) ? c.rgb8[3] : 255);

    // Bytes that came from a decode go back to the same bytes.
    Bytes back(kvz::bytes_per_pixel(c.layout));
    ASSERT_EQ(kvz::from_rgba8(rgba, c.layout, c.meaning, back), 1u);
    EXPECT_EQ(back, c.pixel);
  }
}

TEST(Pixels, ConvertsOnlyWholePixelsBothSpansHold) {
  const Bytes pixels{1, 2, 3, 4, 5, 6, 7};  // two 3-byte pixels and a stray byte
  Bytes out(5, 0xEE);                       // room for one RGB pixel and a part
  EXPECT_EQ(kvz::to_rgb8(pixels, PixelLayout::bytes3, {}, out), 1u);
  EXPECT_EQ(out, (Bytes{3, 2, 1, 0xEE, 0xEE}));
  Bytes wide(12);
  EXPECT_EQ(kvz::to_rgba8(pixels, PixelLayout::bytes3, {}, wide), 2u);
  Bytes narrow(7);
  EXPECT_EQ(kvz::from_rgba8(wide, PixelLayout::bytes4, {}, narrow), 1u);
}

// Each layout's loop is built to be vectorized: a run long enough for the
// vector body and a tail converts as each of its pixels does alone.
TEST(Pixels, RunsConvertAsTheirPixelsDo) {
  constexpr std::size_t count = 67;
  Bytes pixels(4 * count);
  std::uint32_t state = 12345;
  for (std::uint8_t& b : pixels) b = static_cast<std::uint8_t>((state = state * 1103515245u + 12345u) >> 24);
  for (const PixelLayout layout : {PixelLayout::colour16, PixelLayout::colour16_alpha, PixelLayout::alpha_colour16,
                                   PixelLayout::bytes3, PixelLayout::bytes4}) {
    for (const kvz::PixelMeaning meaning : {kvz::PixelMeaning{}, {true, false}, {false, true}}) {
      SCOPED_TRACE(static_cast<int>(layout) * 10 + meaning.rgb_order * 2 + meaning.rgb555);
      const std::size_t size = kvz::bytes_per_pixel(layout);
      const std::size_t channels = kvz::has_alpha(layout) ? 4 : 3;
      Bytes rgb(channels * count), rgba(4 * count), one_rgb(channels * count), one_rgba(4 * count);
      ASSERT_EQ(kvz::to_rgb8({pixels.data(), size * count}, layout, meaning, rgb), count);
      ASSERT_EQ(kvz::to_rgba8({pixels.data(), size * count}, layout, meaning, rgba), count);
      for (std::size_t i = 0; i < count; ++i) {
        const std::span<const std::uint8_t> pixel{pixels.data() + size * i, size};
        ASSERT_EQ(kvz::to_rgb8(pixel, layout, meaning, {one_rgb.data() + channels * i, channels}), 1u);
        ASSERT_EQ(kvz::to_rgba8(pixel, layout, meaning, {one_rgba.data() + 4 * i, 4}), 1u);
      }
      EXPECT_EQ(rgb, one_rgb);
      EXPECT_EQ(rgba, one_rgba);
    }
  }
}

TEST(Pixels, LayoutOfEachColourType) {
  const std::array<PixelLayout, 8> expected{
      PixelLayout::colour16,       PixelLayout::bytes3, PixelLayout::bytes3, PixelLayout::colour16_alpha,
      PixelLayout::alpha_colour16, PixelLayout::bytes4, PixelLayout::bytes4, PixelLayout::bytes4};
  for (std::uint32_t type = 0; type < 8; ++type) EXPECT_EQ(kvz::layout_of_colour_type(type), expected[type]);
  EXPECT_FALSE(kvz::layout_of_colour_type(8).has_value());
}

}  // namespace
