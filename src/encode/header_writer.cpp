// SPDX-License-Identifier: MIT
#include "encode/header_writer.h"

#include "common/bytes.h"
#include "header/layout.h"

namespace kvz::detail {

// Sizes a zero-filled header from the animation and the colour type's alpha, then stores each
// field at its own offset, so bytes that no store reaches stay 0. The colour type must be 0 to 7,
// as it indexes kColourTypes.
std::vector<std::uint8_t> write_header(const HeaderFields& fields) {
  const bool animated = fields.animation.has_value();
  std::vector<std::uint8_t> out(
      static_cast<std::size_t>(header_size(animated, kColourTypes[fields.colour_type].has_alpha != 0)), 0);
  out[0] = kMagic0;
  out[1] = kMagic1;
  out[kColourTypeAt] = static_cast<std::uint8_t>(fields.colour_type);
  out[kFlagsAt] = static_cast<std::uint8_t>((animated ? kAnimationFlag : 0) | (fields.raw ? kRawFlag : 0));
  out[kModesAt] = static_cast<std::uint8_t>((fields.colour_plane_mode == 2 ? kColourModeTwo : 0) |
                                            (fields.alpha_plane_mode == 2 ? kAlphaModeTwo : 0));
  store_le16(&out[kWidthAt], fields.W);
  store_le16(&out[kHeightAt], fields.H);
  // The test is on size, not alpha: an animated header has this field even for a colour type
  // without alpha, and then holds the caller's offset, 0 by default.
  if (out.size() >= kAlphaHeader) store_le32(&out[kAlphaOffsetAt], fields.alpha_plane_offset);
  if (animated) {
    store_le16(&out[kFrameCountAt], fields.animation->FrameCount);
    store_le16(&out[kAnimWord18At], fields.animation->AnimWord18);
    store_le16(&out[kAnimWord20At], fields.animation->AnimWord20);
    out[kAnimByte22At] = fields.animation->AnimByte22;
  }
  return out;
}

}  // namespace kvz::detail
