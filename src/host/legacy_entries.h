// SPDX-License-Identifier: MIT
// Legacy buffers: a short legacy header, then one coded plane.
//
// Legacy header (little-endian):
//   5     selector: how the plane stream is coded
//   6-9   width W, height H (16-bit)
//   12    the plane stream, in the 12-byte form (2 bytes a pixel)
//   16    the plane stream, in the 16-byte form (4 bytes a pixel)
// What each selector names is the plane dispatcher's (frame/plane_dispatch.h).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "frame/frame_decode.h"
#include "kvz/decode.h"

namespace kvz::detail {

// Decodes the plane stream of the 16-byte form (TevraDecode) or of the
// 12-byte form (TevraDecode16) into `dst`, as the selector says, for a plane of
// the 32-bit pixel count W x H and _2or4 bytes a pixel. A buffer shorter than
// its header, a selector that names no coding, or a refused stream leave the
// reason in `context`; `dst` keeps what was written before the refusal.
void TevraDecode(std::span<const std::uint8_t> src, std::span<std::uint8_t> dst, std::uint32_t W, std::uint32_t H,
                 std::uint32_t _2or4, DecodeContext* context = nullptr);
void TevraDecode16(std::span<const std::uint8_t> src, std::span<std::uint8_t> dst, std::uint32_t W, std::uint32_t H,
                   std::uint32_t _2or4, DecodeContext* context = nullptr);

// Decode a whole legacy buffer of the 16-byte (ViewKV) or 12-byte (ViewKV16)
// form into an output of their own, and release it: nothing leaves them.
void ViewKV(std::span<const std::uint8_t> buffer);
void ViewKV16(std::span<const std::uint8_t> buffer);

enum class LegacyForm : std::uint8_t { header16, header12 };

// Decodes a whole legacy buffer into `pixels`: the first W x H x 4 (16-byte
// form) or W x H x 2 (12-byte form) bytes of an output of that size plus 4096,
// zero-filled, so bytes that the stream does not reach are 0. Returns false,
// with `pixels` empty and the reason in `context`, for a buffer shorter than
// its header, a width or height of 0, a selector that names no coding, a
// plane that its stream could not fill (selectors 1, 3, 5, 17), an output
// above the expansion or memory limit, or a refused stream.
bool legacy_decode(std::span<const std::uint8_t> buffer, LegacyForm form, std::vector<std::uint8_t>& pixels,
                   DecodeContext* context);

// A checked legacy buffer's plane: W x H pixels of `pixel_bytes`, whose
// output holds kvz::kLegacySlackBytes more.
struct LegacyPlane {
  std::uint32_t width = 0, height = 0, pixel_bytes = 0;

  std::uint64_t bytes() const { return std::uint64_t{width} * height * pixel_bytes; }
  std::uint64_t output_bytes() const { return bytes() + kvz::kLegacySlackBytes; }
};

// What legacy_decode checks before it allocates; `plane` filled when it passes.
bool legacy_probe(std::span<const std::uint8_t> buffer, LegacyForm form, LegacyPlane& plane, DecodeContext& context);

// As legacy_decode, into `dst`, which holds the plane's output bytes (else
// Error::output_too_small, `dst` untouched) and of which the output's are
// zero-filled before the decode.
bool legacy_decode_into(std::span<const std::uint8_t> buffer, LegacyForm form, std::span<std::uint8_t> dst,
                        DecodeContext& context);

}  // namespace kvz::detail
