// The container header and the record it is parsed into.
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
#include <span>

#include "common/fault.h"
#include "kvz/decoder_info.h"

namespace KVZns {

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
