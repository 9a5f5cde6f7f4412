// SPDX-License-Identifier: MIT
// The container layout, for both directions: what the header parser reads and
// the header writer writes, and the sizes of a frame that follow from a header.
//
// A container starts with a 12-, 16- or 24-byte header (little-endian):
//   0-1   magic "KV"
//   3     colour type 0..7: 0 is 16-bit, 1-2 24-bit, 3-4 a 16-bit colour plane
//         plus an alpha plane, 5-7 32-bit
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
#include <limits>

#include "kvz/decoder_info.h"

namespace kvz::detail {

// The record's types are public, in the namespace of the public class.
using KVZns::DecoderInfo;
using KVZns::ImageInfo;
using KVZns::VersionInfo;

inline constexpr std::uint8_t kMagic0 = 0x4B, kMagic1 = 0x56;  // "KV"

// Where the fields lie.
inline constexpr std::size_t kColourTypeAt = 3, kFlagsAt = 4, kModesAt = 5, kWidthAt = 6, kHeightAt = 8,
                             kAlphaOffsetAt = 12, kFrameCountAt = 16, kAnimWord18At = 18, kAnimWord20At = 20,
                             kAnimByte22At = 22;

// Bits of byte 4 (kFlagsAt) and byte 5 (kModesAt).
inline constexpr std::uint8_t kAnimationFlag = 0x80, kByte4Bit6 = 0x40, kRawFlag = 0x20, kByte4Bits0to4 = 0x1F;
inline constexpr std::uint8_t kByte5Bit7 = 0x80, kColourModeTwo = 0x40, kAlphaModeTwo = 0x20, kByte5Bits0to2 = 0x07;

inline constexpr std::uint32_t kMaxColourType = 7;
inline constexpr std::int32_t kShortHeader = 12, kAlphaHeader = 16, kAnimatedHeader = 24;

// Bits per pixel and alpha of colour types 0 to 7: 0 is 16-bit; 1 and 2 are
// 24-bit; 3 and 4 are a 16-bit colour plane plus an alpha plane; 5 to 7 are 32-bit.
struct ColourTypeEntry {
  std::int32_t bits_per_pixel;
  std::int32_t has_alpha;
};
inline constexpr ColourTypeEntry kColourTypes[kMaxColourType + 1] = {{16, 0}, {24, 0}, {24, 0}, {24, 1},
                                                                     {24, 1}, {32, 1}, {32, 1}, {32, 1}};

inline constexpr std::int32_t header_size(bool animated, bool has_alpha) {
  return animated ? kAnimatedHeader : has_alpha ? kAlphaHeader : kShortHeader;
}

// A frame of at most this many decoded bytes is stored as its bytes.
inline constexpr std::int64_t kSmallFrameBytes = 47;
// The decoder's results, and the alpha-plane offset, are signed 32-bit values.
inline constexpr std::int64_t kMaxResult = std::numeric_limits<std::int32_t>::max();

inline bool is_two_plane(const DecoderInfo& info) { return info.Image.ColorType == 3 || info.Image.ColorType == 4; }

// The frame's decoded size n = W x H x BitsPerPixel / 8.
inline std::int64_t frame_output_size(const DecoderInfo& info) {
  return static_cast<std::int64_t>(info.Image.Width) * info.Image.Height * (info.Image.BitsPerPixel / 8);
}

// The colour plane of a two-plane frame: two bytes a pixel.
inline std::int64_t colour_plane_bytes(const DecoderInfo& info) {
  return 2 * static_cast<std::int64_t>(info.Image.Width) * info.Image.Height;
}

// A row of the alpha plane: one byte a pixel, padded to whole 16-bit units.
inline constexpr std::int64_t alpha_row_bytes(std::int64_t width) { return width + (width & 1); }

inline std::int64_t alpha_plane_bytes(const DecoderInfo& info) {
  return alpha_row_bytes(info.Image.Width) * info.Image.Height;
}

// Where the frame's bytes end, counted from the container's start, when the
// header fixes it: a small frame and raw colour type 0 are n bytes behind the
// header. 0 for a coded frame, whose last plane stream runs to the container's end.
inline std::int64_t fixed_frame_end(const DecoderInfo& info) {
  const std::int64_t n = frame_output_size(info);
  if (n <= kSmallFrameBytes || (info.IsRaw == 1 && info.Image.ColorType == 0)) return info.HeaderSize + n;
  return 0;
}

// The largest result that the frame driver can give for the frame: n plus the
// header, or for two planes a raw colour plane with the header plus the alpha
// plane. A frame whose bound exceeds kMaxResult is refused both ways.
inline std::int64_t largest_result(const DecoderInfo& info) {
  if (is_two_plane(info)) return colour_plane_bytes(info) + info.HeaderSize + alpha_plane_bytes(info);
  return frame_output_size(info) + info.HeaderSize;
}

}  // namespace kvz::detail
