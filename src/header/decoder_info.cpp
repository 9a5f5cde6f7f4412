#include "header/decoder_info.h"

#include <cstring>

namespace KVZns {
namespace {

using kvz::Error;

struct ColorTypeEntry {
  std::int32_t bits_per_pixel;
  std::int32_t has_alpha;
};

// Colour types 0 to 7: 0 is 16-bit; 1 and 2 are 24-bit; 3 and 4 are a
// 16-bit colour plane plus an alpha plane; 5 to 7 are 32-bit.
constexpr ColorTypeEntry kColorTypes[8] = {{16, 0}, {24, 0}, {24, 0}, {24, 1},
                                           {24, 1}, {32, 1}, {32, 1}, {32, 1}};

std::int32_t u16_at(std::span<const std::uint8_t> src, std::size_t at) {
  return src[at] | src[at + 1] << 8;
}

}  // namespace

std::int32_t TevraDecCommon_SetImageInfo(ImageInfo& info, std::uint32_t colorType) {
  info = ImageInfo{};
  if (colorType > 7) return 0;
  info.ColorType = static_cast<std::int32_t>(colorType);
  info.BitsPerPixel = kColorTypes[colorType].bits_per_pixel;
  info.HasAlpha = kColorTypes[colorType].has_alpha;
  return 1;
}

std::int32_t TevraDecCommon_GetVDecoder_CommonVersionInfo(std::span<const std::uint8_t> src,
                                                          std::int32_t version,
                                                          std::int32_t frameCount,
                                                          VersionInfo& info) {
  info = VersionInfo{};
  if (src.size() < 6) return 0;
  info.IsMultiFrame = frameCount > 1 ? 1 : 0;
  info.Version = version;
  info.VersionHeaderSize = 12;
  if (src[3] > 2) info.VersionHeaderSize = 16;
  if (info.IsMultiFrame == 1) info.VersionHeaderSize = 24;
  info.Byte5Bit7 = src[5] >> 7;
  info.Byte4Bits0to4 = src[4] & 31;
  info.Reserved9 = 2;
  return 1;
}

std::int32_t TevraDecCommon_QGetDecoderInfo(std::span<const std::uint8_t> src, DecoderInfo& info,
                                            Fault* fault) {
  info = DecoderInfo{};
  const auto size = static_cast<std::int64_t>(src.size());
  if (size < 2 || src[0] != 0x4B || src[1] != 0x56) {
    if (size < 2) {
      note(fault, Error::truncated_header, size, 12, size);
    } else {
      note(fault, Error::bad_magic, 0, src[0] | src[1] << 8);
    }
    return 0;
  }
  if (size < 4) {
    note(fault, Error::truncated_header, size, 12, size);
    return 0;
  }
  if (TevraDecCommon_SetImageInfo(info.Image, src[3]) == 0) {
    note(fault, Error::unsupported_color_type, 3, src[3]);
    return 0;
  }
  // The length is checked before any other field is taken, so the parser
  // never reads past the header that the flags call for.
  const bool animated = size > 4 && (src[4] >> 7) != 0;
  const std::int32_t header_size = animated ? 24 : info.Image.HasAlpha ? 16 : 12;
  if (size < header_size) {
    note(fault, Error::truncated_header, size, header_size, size);
    return 0;
  }

  info.AnimationBit = src[4] >> 7;
  if (info.AnimationBit == 1) {
    info.IsAnimated = 1;
    info.FrameCount = u16_at(src, 16);
    info.AnimWord18 = u16_at(src, 18);
    info.AnimWord20 = u16_at(src, 20);
    info.AnimByte22 = src[22];
  } else {
    info.FrameCount = 1;
    info.AnimWord18 = 1;
  }
  info.Byte4Bit6 = (src[4] >> 6) & 1;
  info.IsRaw = (src[4] >> 5) & 1;
  info.Byte4Bits0to4 = src[4] & 31;
  info.ColorPlaneMode = (src[5] & 0x40) ? 2 : 1;
  info.AlphaPlaneMode = (src[5] & 0x20) ? 2 : 1;
  info.Image.Width = u16_at(src, 6);
  info.Image.Height = u16_at(src, 8);
  if (info.Image.Width <= 0 || info.Image.Height <= 0) {
    note(fault, Error::zero_dimension, info.Image.Width <= 0 ? 6 : 8);
    return 0;
  }
  info.Byte5Bits0to2 = src[5] & 7;
  info.HeaderSize = header_size;
  if (info.HeaderSize == 16 || info.HeaderSize == 24) {
    const std::uint32_t offset = static_cast<std::uint32_t>(u16_at(src, 12)) |
                                 static_cast<std::uint32_t>(u16_at(src, 14)) << 16;
    info.AlphaPlaneOffset = static_cast<std::int32_t>(offset);
  }
  TevraDecCommon_GetVDecoder_CommonVersionInfo(src, 7, info.FrameCount, info.Version);
  return 1;
}

}  // namespace KVZns
