// SPDX-License-Identifier: MIT
// The record that a container header is parsed into: 28 signed 32-bit
// fields, also readable as one flat sequence in this order.
#pragma once

#include <cstdint>
#include <type_traits>

namespace KVZns {

struct ImageInfo {
  std::int32_t Width;
  std::int32_t Height;
  std::int32_t BitsPerPixel;  // 16, 24 or 32
  std::int32_t HasAlpha;
  std::int32_t ColorType;
};

// Informational fields of the header, as the format's version step fills them.
struct VersionInfo {
  std::int32_t VersionHeaderSize;
  std::int32_t Version;
  std::int32_t IsMultiFrame;
  std::int32_t Reserved4;  // always 0
  std::int32_t Reserved5;  // always 0
  std::int32_t Byte5Bit7;
  std::int32_t Byte4Bits0to4;
  std::int32_t Reserved8;  // always 0
  std::int32_t Reserved9;  // always 2
};

struct DecoderInfo {
  ImageInfo Image;
  std::int32_t HeaderSize;
  std::int32_t AlphaPlaneOffset;
  std::int32_t IsAnimated;
  std::int32_t IsRaw;
  std::int32_t Byte4Bit6;
  std::int32_t AnimationBit;
  std::int32_t Byte4Bits0to4;
  std::int32_t FrameCount;
  std::int32_t AnimWord18;
  std::int32_t AnimWord20;
  std::int32_t AnimByte22;
  std::int32_t Byte5Bits0to2;
  VersionInfo Version;
  std::int32_t ColorPlaneMode;
  std::int32_t AlphaPlaneMode;
};

// The record is also read as a flat sequence of 28 signed 32-bit fields.
static_assert(std::is_standard_layout_v<DecoderInfo>);
static_assert(sizeof(ImageInfo) == 5 * 4 && sizeof(VersionInfo) == 9 * 4);
static_assert(sizeof(DecoderInfo) == 28 * 4);

}  // namespace KVZns
