// SPDX-License-Identifier: MIT
// Netpbm images: binary PGM (P5), PPM (P6) and PAM (P7), the uncompressed
// formats that other tools read from a pipe.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "picture.h"

namespace kvz::tool {

enum class Netpbm : std::uint8_t {
  pam,  // greyscale, greyscale with alpha, RGB or RGB with alpha: what fits the pixels
  ppm,  // RGB
  pgm,  // greyscale
};

// The picture as a file of `format`, 8 bits a sample. Adds to `lost` what the
// format cannot hold (alpha for PPM and PGM). Throws std::runtime_error for a
// PGM of pixels that are not all grey, and as check_size() does.
std::vector<std::uint8_t> export_netpbm(const Picture& picture, Netpbm format, std::vector<std::string>& lost);

// Whether the bytes start as a binary PGM, PPM or PAM does.
bool is_netpbm(std::span<const std::uint8_t> file);

// A binary PGM, PPM or PAM (1 to 4 channels, any MAXVAL up to 65535) as 8-bit
// RGBA; samples above 8 bits are scaled to 8. Throws std::runtime_error for a
// header it cannot read, a size of 0 or above 65535, fewer bytes than the
// pixels need, or pixels that need more than `max_bytes` as RGBA.
Rgba import_netpbm(std::span<const std::uint8_t> file, std::uint64_t max_bytes);

}  // namespace kvz::tool
