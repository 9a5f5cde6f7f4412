// SPDX-License-Identifier: MIT
// The header writer: the container header that the parser reads back as the
// given fields (see header/layout.h).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "kvz/encode.h"

namespace kvz::detail {

struct HeaderFields {
  std::uint16_t W = 0;
  std::uint16_t H = 0;
  std::uint32_t colour_type = 0;  // 0 to 7
  bool raw = false;               // raw colour data
  std::int32_t colour_plane_mode = 1;
  std::int32_t alpha_plane_mode = 1;
  std::uint32_t alpha_plane_offset = 0;     // 16- and 24-byte headers
  std::optional<kvz::Animation> animation;  // the 24-byte header
};

// The header's bytes: 24 with animation, else 16 for colour types with alpha,
// else 12; the informational fields 0.
std::vector<std::uint8_t> write_header(const HeaderFields& fields);

}  // namespace kvz::detail
