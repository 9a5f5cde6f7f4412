// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "encode/header_writer.h"
#include "header/decoder_info.h"
#include "test_support.h"

namespace {

using namespace KVZns;
using namespace kvz::detail;
using kvz::Error;
using kvz_test::Bytes;
using kvz_test::first;
using kvz_test::header;

// Copies the record as raw memory, so DecoderInfo must be trivially copyable and hold exactly 28
// packed 32-bit integers. A larger record would overrun flat; a smaller one would leave its tail
// unset. Elements come out in declaration order, so reordering members breaks the expected list in
// the first test.
std::array<std::int32_t, 28> fields(const DecoderInfo& info) {
  std::array<std::int32_t, 28> flat;
  std::memcpy(flat.data(), &info, sizeof info);
  return flat;
}

bool all_zero(const DecoderInfo& info) {
  for (std::int32_t f : fields(info)) {
    if (f != 0) return false;
  }
  return true;
}

TEST(Header, FillsEveryFieldOfAnAnimatedHeader) {
  Bytes c = header(4, 0x0102, 0x0304, 0xFF, 0xFF, 0x80000010);
  c[16] = 2, c[17] = 1;     // frame count 258
  c[18] = 3, c[19] = 0;     // 3
  c[20] = 0, c[21] = 0x80;  // 32768
  c[22] = 0x99;
  DecoderInfo info;
  ASSERT_EQ(TevraDecCommon_QGetDecoderInfo(c, info), 1);
  const std::array<std::int32_t, 28> expected = {
      0x0102, 0x0304,
      24,     1,
      4,                                              // ImageInfo
      24,     static_cast<std::int32_t>(0x80000010),  // HeaderSize, AlphaPlaneOffset (signed)
      1,      1,
      1,      1,
      31,  // IsAnimated, IsRaw, Byte4Bit6, AnimationBit, Byte4Bits0to4
      258,    3,
      32768,  0x99,
      7,  // FrameCount, AnimWord18, AnimWord20, AnimByte22, Byte5Bits0to2
      24,     7,
      1,      0,
      0,      1,
      31,     0,
      2,           // VersionInfo
      2,      2};  // ColorPlaneMode, AlphaPlaneMode
  EXPECT_EQ(fields(info), expected);
}

// What the writer writes, the parser reads back, and both agree on the size.
TEST(Header, TheWrittenHeaderParsesBackToItsFields) {
  const kvz::Animation animation{258, 3, 32768, 0x99};
  const HeaderFields cases[] = {
      {1, 1, 0, false, 1, 1, 0, {}},         {0x0102, 0x0304, 0, true, 2, 1, 0, {}},
      {7, 9, 2, false, 1, 1, 0, {}},         {65535, 65535, 3, true, 1, 2, 0x80000010, {}},
      {5, 3, 4, false, 2, 2, 77, animation}, {2, 2, 7, false, 2, 1, 0, animation},
  };
  for (const HeaderFields& f : cases) {
    const Bytes h = write_header(f);
    DecoderInfo info;
    ASSERT_EQ(TevraDecCommon_QGetDecoderInfo(h, info), 1) << f.colour_type;
    EXPECT_EQ(static_cast<std::size_t>(info.HeaderSize), h.size()) << f.colour_type;
    EXPECT_EQ(
        (std::array<std::int64_t, 9>{
            info.Image.Width, info.Image.Height, info.Image.ColorType, info.IsRaw, info.ColorPlaneMode,
            info.AlphaPlaneMode, static_cast<std::uint32_t>(info.AlphaPlaneOffset), info.IsAnimated, info.FrameCount}),
        (std::array<std::int64_t, 9>{f.W, f.H, f.colour_type, f.raw, f.colour_plane_mode, f.alpha_plane_mode,
                                     h.size() >= 16 ? f.alpha_plane_offset : 0, f.animation.has_value(),
                                     f.animation ? f.animation->FrameCount : 1}))
        << f.colour_type;
    if (f.animation) {
      EXPECT_EQ(
          (std::array<std::int32_t, 3>{info.AnimWord18, info.AnimWord20, info.AnimByte22}),
          (std::array<std::int32_t, 3>{f.animation->AnimWord18, f.animation->AnimWord20, f.animation->AnimByte22}));
    }
    // The informational bits are 0.
    EXPECT_EQ(info.Byte4Bit6 | info.Byte4Bits0to4 | info.Byte5Bits0to2 | info.Version.Byte5Bit7, 0);
  }
}

TEST(Header, ColourTypesGiveBitsPerPixelAlphaAndHeaderSize) {
  const struct {
    int type, bpp, alpha, header_size;
  } cases[] = {{0, 16, 0, 12}, {1, 24, 0, 12}, {2, 24, 0, 12}, {3, 24, 1, 16},
               {4, 24, 1, 16}, {5, 32, 1, 16}, {6, 32, 1, 16}, {7, 32, 1, 16}};
  for (const auto& c : cases) {
    DecoderInfo info;
    Bytes h = header(static_cast<std::uint8_t>(c.type), 2, 2);
    h.resize(16);
    std::fill(h.begin() + 12, h.end(), 0xAB);  // the alpha offset only with a 16-byte header
    ASSERT_EQ(TevraDecCommon_QGetDecoderInfo(h, info), 1) << c.type;
    EXPECT_EQ(info.Image.BitsPerPixel, c.bpp) << c.type;
    EXPECT_EQ(info.Image.HasAlpha, c.alpha) << c.type;
    EXPECT_EQ(info.HeaderSize, c.header_size) << c.type;
    EXPECT_EQ(info.AlphaPlaneOffset, c.alpha ? static_cast<std::int32_t>(0xABABABAB) : 0) << c.type;
    EXPECT_EQ(info.Version.VersionHeaderSize, c.type > 2 ? 16 : 12) << c.type;
    // Not animated: the defaults of a single frame.
    EXPECT_EQ(info.FrameCount, 1);
    EXPECT_EQ(info.AnimWord18, 1);
    EXPECT_EQ(info.AnimWord20 | info.AnimByte22 | info.IsAnimated | info.Version.IsMultiFrame, 0);
  }
}

TEST(Header, FrameCountDecidesMultiFrameButNotTheHeaderSize) {
  // The animation bit alone fixes HeaderSize at 24, while VersionHeaderSize is 24 only for more
  // than one frame. With a count of 0 or 1 it falls back to the colour type: 12 for types 0 and 2,
  // 16 for type 5.
  for (const auto& [count, type, version_size, multi] :
       {std::array{1, 2, 12, 0}, std::array{1, 5, 16, 0}, std::array{2, 2, 24, 1}, std::array{0, 0, 12, 0}}) {
    Bytes c = header(static_cast<std::uint8_t>(type), 1, 1, 0x80);
    c[16] = static_cast<std::uint8_t>(count);
    DecoderInfo info;
    ASSERT_EQ(TevraDecCommon_QGetDecoderInfo(c, info), 1);
    EXPECT_EQ(info.HeaderSize, 24);
    EXPECT_EQ(info.Version.VersionHeaderSize, version_size) << count << " " << type;
    EXPECT_EQ(info.Version.IsMultiFrame, multi);
  }
}

TEST(Header, PlaneModesComeFromBits6And5OfByte5) {
  // 0x9F sets every bit except 6 and 5, so the other bits must not influence either mode.
  for (const auto& [byte5, colour, alpha] :
       {std::array{0x60, 2, 2}, std::array{0x40, 2, 1}, std::array{0x20, 1, 2}, std::array{0x9F, 1, 1}}) {
    DecoderInfo info;
    ASSERT_EQ(TevraDecCommon_QGetDecoderInfo(header(5, 1, 1, 0, static_cast<std::uint8_t>(byte5)), info), 1);
    EXPECT_EQ(info.ColorPlaneMode, colour) << byte5;
    EXPECT_EQ(info.AlphaPlaneMode, alpha) << byte5;
  }
}

TEST(Header, UninterpretedBytesChangeNothing) {
  // The animation bit makes the header 24 bytes long, so that byte 23 lies inside it.
  Bytes base = header(6, 300, 200, 0x80);
  DecoderInfo expected;
  ASSERT_EQ(TevraDecCommon_QGetDecoderInfo(base, expected), 1);
  for (std::size_t at : {2u, 10u, 11u, 23u}) {
    Bytes changed = base;
    changed[at] = 0x5A;
    DecoderInfo info;
    ASSERT_EQ(TevraDecCommon_QGetDecoderInfo(changed, info), 1);
    EXPECT_EQ(fields(info), fields(expected)) << at;
  }
}

TEST(Header, WidthIsUnsigned) {
  DecoderInfo info;
  ASSERT_EQ(TevraDecCommon_QGetDecoderInfo(header(0, 0xFFFF, 1), info), 1);
  EXPECT_EQ(info.Image.Width, 65535);
}

TEST(Header, ReadsNoMoreThanTheHeaderNeeds) {
  // A 12-byte header alone: a 1 x 1 frame of colour type 0 without its data.
  DecoderInfo info;
  EXPECT_EQ(TevraDecCommon_QGetDecoderInfo(header(0, 1, 1), info), 1);
}

TEST(Header, Rejections) {
  const struct {
    const char* what;
    Bytes bytes;
    Error code;
    bool record_zero;  // else: the fields parsed before the failing test remain
  } cases[] = {
      {"swapped magic", {0x56, 0x4B, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0}, Error::bad_magic, true},
      {"colour type 8", header(8, 1, 1), Error::unsupported_color_type, true},
      {"colour type 255", header(255, 1, 1), Error::unsupported_color_type, true},
      {"width 0", header(5, 0, 7, 0, 0x40), Error::zero_dimension, false},
      {"height 0", header(5, 7, 0, 0, 0x40), Error::zero_dimension, false},
      {"one byte", {0x4B}, Error::truncated_header, true},
      {"alpha type in 12 bytes", first(header(3, 1, 1), 12), Error::truncated_header, false},
      {"animated in 16 bytes", first(header(0, 1, 1, 0x80), 16), Error::truncated_header, false},
  };
  for (const auto& c : cases) {
    DecoderInfo info;
    Fault fault;
    EXPECT_EQ(TevraDecCommon_QGetDecoderInfo(c.bytes, info, &fault), 0) << c.what;
    EXPECT_EQ(fault.code, c.code) << c.what;
    EXPECT_EQ(all_zero(info), c.record_zero) << c.what;
  }
}

TEST(Header, ZeroSizeKeepsTheFieldsParsedBeforeIt) {
  DecoderInfo info;
  // Bit 0x20 of byte 4 is the raw flag and 0x60 in byte 5 selects mode 2 for both planes, so the
  // kept values differ from their defaults.
  ASSERT_EQ(TevraDecCommon_QGetDecoderInfo(header(5, 9, 0, 0x20, 0x60), info), 0);
  EXPECT_EQ(info.Image.Width, 9);
  EXPECT_EQ(info.Image.ColorType, 5);
  EXPECT_EQ(info.IsRaw, 1);
  EXPECT_EQ(info.ColorPlaneMode, 2);
  EXPECT_EQ(info.FrameCount, 1);
  EXPECT_EQ(info.HeaderSize, 0);  // set only after the size test
  EXPECT_EQ(info.Version.Reserved9, 0);
}

TEST(Header, MessagesSayWhatIsWrong) {
  const struct {
    Bytes bytes;
    const char* message;
  } cases[] = {
      {{0x56, 0x4B, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0}, "not a KV container (magic 56 4B)"},
      {header(9, 1, 1), "colour type 9 is not supported"},
      {first(header(5, 1, 1), 12), "truncated: the header needs 16 bytes, the data has 12"},
      {header(1, 0, 1), "the width is 0"},
  };
  for (const auto& c : cases) {
    DecoderInfo info;
    Fault fault;
    TevraDecCommon_QGetDecoderInfo(c.bytes, info, &fault);
    EXPECT_EQ(describe(fault), c.message);
  }
}

TEST(Header, ColourTypeLookupAndVersionStepStandAlone) {
  ImageInfo image{9, 9, 9, 9, 9};
  EXPECT_FALSE(TevraDecCommon_SetImageInfo(image, 256));
  EXPECT_EQ(image.ColorType | image.BitsPerPixel | image.Width, 0);
  VersionInfo version{};
  EXPECT_TRUE(TevraDecCommon_GetVDecoder_CommonVersionInfo(header(3, 1, 1, 0x1F, 0x80), 5, 3, version));
  EXPECT_EQ(version.Version, 5);
  EXPECT_EQ(version.VersionHeaderSize, 24);
  EXPECT_EQ(version.Byte5Bit7, 1);
  EXPECT_EQ(version.Byte4Bits0to4, 31);
}

}  // namespace
