// SPDX-License-Identifier: MIT
#include "header/decoder_info.h"

#include "common/bytes.h"
#include "header/layout.h"

namespace kvz::detail {
namespace {

using kvz::Error;

// Reads a container header from untyped bytes into a DecoderInfo record, refusing input it cannot
// accept. parse_header does the work in a fixed order: magic, colour type, length, then the
// remaining fields, because the header's length depends on the colour type and the animation bit.
// TevraDecCommon_SetImageInfo and TevraDecCommon_GetVDecoder_CommonVersionInfo fill the nested
// Image and Version records for it. TevraDecCommon_QGetDecoderInfo gives the same result as 1 or
// 0.
std::int32_t u16_at(std::span<const std::uint8_t> src, std::size_t at) { return load_le16(&src[at]); }

}  // namespace

bool TevraDecCommon_SetImageInfo(ImageInfo& info, std::uint32_t colorType) {
  // Reset before the range check, so that a refused colour type leaves no values of an earlier
  // parse behind.
  info = ImageInfo{};
  if (colorType > kMaxColourType) return false;
  info.ColorType = static_cast<std::int32_t>(colorType);
  info.BitsPerPixel = kColourTypes[colorType].bits_per_pixel;
  info.HasAlpha = kColourTypes[colorType].has_alpha;
  return true;
}

bool TevraDecCommon_GetVDecoder_CommonVersionInfo(std::span<const std::uint8_t> src, std::int32_t version,
                                                  std::int32_t frameCount, VersionInfo& info) {
  info = VersionInfo{};
  if (src.size() < 6) return false;
  info.IsMultiFrame = frameCount > 1 ? 1 : 0;
  info.Version = version;
  info.VersionHeaderSize = kShortHeader;
  if (src[kColourTypeAt] > 2) info.VersionHeaderSize = kAlphaHeader;
  // The frame count overrides the alpha size here: colour type 5 with one frame gives 16, with two
  // frames 24. The animation bit itself is not consulted, so a container with that bit and a count
  // of 1 has a HeaderSize of 24 but a smaller VersionHeaderSize.
  if (info.IsMultiFrame == 1) info.VersionHeaderSize = kAnimatedHeader;
  info.Byte5Bit7 = src[kModesAt] >> 7;
  info.Byte4Bits0to4 = src[kFlagsAt] & kByte4Bits0to4;
  info.Reserved9 = 2;
  return true;
}

bool parse_header(std::span<const std::uint8_t> src, DecoderInfo& info, Fault* fault) {
  info = DecoderInfo{};
  const auto size = static_cast<std::int64_t>(src.size());
  if (size < 2 || src[0] != kMagic0 || src[1] != kMagic1) {
    if (size < 2) return refuse(fault, Error::truncated_header, size, kShortHeader, size);
    // The value reported is the two bytes found, low byte first: 0x4B 0x58 is given as 0x584B.
    return refuse(fault, Error::bad_magic, 0, src[0] | src[1] << 8);
  }
  if (size <= static_cast<std::int64_t>(kColourTypeAt)) {
    return refuse(fault, Error::truncated_header, size, kShortHeader, size);
  }
  if (!TevraDecCommon_SetImageInfo(info.Image, src[kColourTypeAt])) {
    return refuse(fault, Error::unsupported_color_type, kColourTypeAt, src[kColourTypeAt]);
  }
  // The length is checked before any other field is taken, so the parser
  // never reads past the header that the flags call for.
  const bool animated = size > static_cast<std::int64_t>(kFlagsAt) && (src[kFlagsAt] & kAnimationFlag) != 0;
  const std::int32_t header = header_size(animated, info.Image.HasAlpha != 0);
  // The shortest header is 12 bytes, so this also refuses input of 4 bytes, where the flag byte
  // could not be read and animated is merely false.
  if (size < header) return refuse(fault, Error::truncated_header, size, header, size);

  const std::uint8_t flags = src[kFlagsAt], modes = src[kModesAt];
  info.AnimationBit = animated ? 1 : 0;
  if (info.AnimationBit == 1) {
    info.IsAnimated = 1;
    info.FrameCount = u16_at(src, kFrameCountAt);
    info.AnimWord18 = u16_at(src, kAnimWord18At);
    info.AnimWord20 = u16_at(src, kAnimWord20At);
    info.AnimByte22 = src[kAnimByte22At];
  } else {
    info.FrameCount = 1;
    info.AnimWord18 = 1;
  }
  info.Byte4Bit6 = (flags & kByte4Bit6) ? 1 : 0;
  info.IsRaw = (flags & kRawFlag) ? 1 : 0;
  info.Byte4Bits0to4 = flags & kByte4Bits0to4;
  info.ColorPlaneMode = (modes & kColourModeTwo) ? 2 : 1;
  info.AlphaPlaneMode = (modes & kAlphaModeTwo) ? 2 : 1;
  info.Image.Width = u16_at(src, kWidthAt);
  info.Image.Height = u16_at(src, kHeightAt);
  // A 16-bit value is never negative, so only 0 fails; when both are 0 the width's offset is
  // reported.
  if (info.Image.Width <= 0 || info.Image.Height <= 0) {
    return refuse(fault, Error::zero_dimension, info.Image.Width <= 0 ? kWidthAt : kHeightAt);
  }
  info.Byte5Bits0to2 = modes & kByte5Bits0to2;
  info.HeaderSize = header;
  if (info.HeaderSize >= kAlphaHeader) {
    // A stored value above 0x7FFFFFFF turns negative here: 0xFFFFFFF0 becomes -16. Users of the
    // offset must check its range.
    info.AlphaPlaneOffset = static_cast<std::int32_t>(load_le32(&src[kAlphaOffsetAt]));
  }
  TevraDecCommon_GetVDecoder_CommonVersionInfo(src, 7, info.FrameCount, info.Version);
  return true;
}

std::int32_t TevraDecCommon_QGetDecoderInfo(std::span<const std::uint8_t> src, DecoderInfo& info, Fault* fault) {
  return parse_header(src, info, fault) ? 1 : 0;
}

}  // namespace kvz::detail
