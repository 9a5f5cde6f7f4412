// SPDX-License-Identifier: MIT
// What `kvz explain` and the web viewer show of a kvz::Anatomy: its JSON
// document and its heat map.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "kvz/anatomy.h"

namespace kvz::tool {

// file, ok, bytes, header (info --json's fields but file), bits_per_pixel,
// planes, account [{part, offset, bytes}], bytes_accounted, tiles, and after a
// refusal error {code, stage, message, offset}.
nlohmann::ordered_json explain_json(const std::string& path, const kvz::Anatomy& anatomy);

// The bits per pixel that the heat map's hottest colour stands for: those of
// the colour type stored raw.
std::uint32_t heat_scale_top(const kvz::Anatomy& anatomy);

// The heat map of a decoded frame: width x (height + kLegendRows) RGBA pixels,
// each tile coloured by its bits per pixel from cold (none: navy) through blue,
// green and yellow to hot (heat_scale_top() or more: red), and below the
// picture the scale from 0 to that figure with its two ends written.
inline constexpr std::uint32_t kLegendRows = 14;
std::vector<std::uint8_t> heatmap_rgba(const kvz::Anatomy& anatomy);

}  // namespace kvz::tool
