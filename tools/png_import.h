// SPDX-License-Identifier: MIT
// Image files in for `kvz encode` and `kvz compare`: PNG and netpbm as 8-bit
// RGBA, and their pixels as the decoded bytes of a colour type, with the
// meaning that the export gives those bytes, so that exporting them again
// gives the same pixels. Layouts with fewer bits keep the high bits: RGB565
// and RGB555 keep 5 or 6 bits of a channel (which the export widens back
// exactly when the image came from it), and 3-byte and 16-bit layouts without
// alpha drop the alpha channel.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "png_export.h"

namespace kvz::tool {

// Any PNG as 8-bit RGBA; `lost` names 16-bit channels and colour metadata
// (gAMA, cHRM, iCCP, sRGB), which the pixels do not keep. Throws
// std::runtime_error for a file that is not a PNG libspng can read, with a
// bad CRC in any chunk, a palette index past its palette, metadata past
// 64 MiB, more than 65535 pixels a side, more pixels than the file's bytes
// can code, or pixels that need more than `max_bytes` as RGBA. Nothing is
// allocated for the pixels before their size is checked.
Rgba import_png(std::span<const std::uint8_t> png, std::uint64_t max_bytes);

// A PNG or netpbm file, told by its first bytes, as import_png() and
// import_netpbm() give it. Throws std::runtime_error for another kind of
// file, naming it when it is a well-known one.
Rgba import_image(std::span<const std::uint8_t> file, std::uint64_t max_bytes);

// The pixels of `image` in `layout`, the inverse of export_png's mapping.
// Adds to `lost` what the layout cannot hold: alpha, or the low bits of
// 5- and 6-bit channels, when the pixels have any.
std::vector<std::uint8_t> pixels_of(const Rgba& image, PixelLayout layout, PixelMeaning meaning,
                                    std::vector<std::string>& lost);

}  // namespace kvz::tool
