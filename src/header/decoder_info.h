// SPDX-License-Identifier: MIT
// The header parser: the container header (laid out in header/layout.h)
// checked and parsed into the decoder-info record.
#pragma once

#include <cstdint>
#include <span>

#include "common/fault.h"
#include "header/layout.h"
#include "kvz/decoder_info.h"

namespace kvz::detail {

// Sets BitsPerPixel, HasAlpha and ColorType for colour types 0 to 7 and
// returns true; any other value leaves the fields 0 and returns false.
bool TevraDecCommon_SetImageInfo(ImageInfo& info, std::uint32_t colorType);

// Fills the informational version fields from header bytes 3 to 5. Returns
// true (false only when `src` does not even hold those bytes).
bool TevraDecCommon_GetVDecoder_CommonVersionInfo(std::span<const std::uint8_t> src, std::int32_t version,
                                                  std::int32_t frameCount, VersionInfo& info);

// Checks and parses the header at the start of `src`. Returns true and a
// filled record, or false, with the reason, for a header that is not "KV", a
// colour type above 7, a width or height of 0, or fewer bytes than the header
// needs.
bool parse_header(std::span<const std::uint8_t> src, DecoderInfo& info, Fault* fault = nullptr);

// parse_header with the format's result: 1 for a parsed header, else 0.
std::int32_t TevraDecCommon_QGetDecoderInfo(std::span<const std::uint8_t> src, DecoderInfo& info,
                                            Fault* fault = nullptr);

}  // namespace kvz::detail
