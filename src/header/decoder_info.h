// The container header and the record it is parsed into.
//
// A container starts with a 12-, 16- or 24-byte header (little-endian):
//   0-1   magic "KV"
//   3     colour type 0..7 (bits per pixel and alpha, see below)
//   4     bit 7 animation (24-byte header), bit 6 informational, bit 5 raw
//         colour data, bits 0-4 informational
//   5     bit 7 informational, bit 6 colour plane in plane mode 2, bit 5 alpha
//         plane in plane mode 2, bits 0-2 informational
//   6-9   width, height (16-bit, never 0)
//   12-15 alpha-plane offset (16- and 24-byte headers)
//   16-22 frame count, two 16-bit values, one byte (24-byte headers)
// The header is 24 bytes with the animation bit, else 16 for colour types
// with alpha (3 to 7), else 12. The frame data follows it.
#pragma once

#include <cstdint>
#include <span>
#include <type_traits>

#include "common/fault.h"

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

// Sets BitsPerPixel, HasAlpha and ColorType for colour types 0 to 7 and
// returns 1; any other value leaves the fields 0 and returns 0.
std::int32_t TevraDecCommon_SetImageInfo(ImageInfo& info, std::uint32_t colorType);

// Fills the informational version fields from header bytes 3 to 5. Returns 1
// (0 only when `src` does not even hold those bytes).
std::int32_t TevraDecCommon_GetVDecoder_CommonVersionInfo(std::span<const std::uint8_t> src,
                                                          std::int32_t version,
                                                          std::int32_t frameCount,
                                                          VersionInfo& info);

// Checks and parses the header at the start of `src`. Returns 1 and a filled
// record, or 0 for a header that is not "KV", a colour type above 7, a width
// or height of 0, or fewer bytes than the header needs.
std::int32_t TevraDecCommon_QGetDecoderInfo(std::span<const std::uint8_t> src, DecoderInfo& info,
                                            Fault* fault = nullptr);

}  // namespace KVZns
