// SPDX-License-Identifier: MIT
// The colour meaning of decoded bytes, both ways.
#include "kvz/pixels.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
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

TEST(Pixels, LayoutOfEachColourType) {
  const std::array<PixelLayout, 8> expected{
      PixelLayout::colour16,       PixelLayout::bytes3, PixelLayout::bytes3, PixelLayout::colour16_alpha,
      PixelLayout::alpha_colour16, PixelLayout::bytes4, PixelLayout::bytes4, PixelLayout::bytes4};
  for (std::uint32_t type = 0; type < 8; ++type) EXPECT_EQ(kvz::layout_of_colour_type(type), expected[type]);
  EXPECT_FALSE(kvz::layout_of_colour_type(8).has_value());
}

}  // namespace
