// SPDX-License-Identifier: MIT
// Writing KV containers: one frame of pixels in, the container's bytes out.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "kvz/export.h"
#include "kvz/status.h"

namespace kvz {

// How a plane is stored: as a first-stage stream, as a second-stage stream
// that rebuilds one, or whichever is smaller (for the colour plane of colour
// types 0, 3 and 4, raw bytes too when they are smaller still).
enum class PlaneMode : std::uint8_t { automatic = 0, first_stage = 1, second_stage = 2 };

// How hard the encoder searches; `default_` (the tool's "default") is the
// default level, its underscore only because `default` is a C++ keyword.
enum class Level : std::uint8_t { fast, default_, best };

// The header's animation fields; a frame with them gets the 24-byte header.
struct Animation {
  std::uint16_t FrameCount = 1;
  std::uint16_t AnimWord18 = 1;
  std::uint16_t AnimWord20 = 0;
  std::uint8_t AnimByte22 = 0;
};

struct EncodeOptions {
  std::uint32_t colour_type = 5;                  // 0 to 7
  PlaneMode colour_plane = PlaneMode::automatic;  // the only plane, except for colour types 3 and 4
  PlaneMode alpha_plane = PlaneMode::automatic;   // colour types 3 and 4
  Level level = Level::default_;
  std::optional<Animation> animation;
  // When set, called on the encoding thread after each step of the work with
  // the steps done and the steps in all (the same total on every call).
  std::function<void(std::uint32_t done, std::uint32_t total)> progress;
};

// Encodes a frame of width x height pixels. `pixels` holds the frame exactly
// as decoding the container gives it back: rows one after another, 2 bytes a
// pixel for colour type 0, 3 for types 1 to 4 (for 3: two colour bytes, then
// alpha; for 4: alpha, then two colour bytes), 4 for types 5 to 7. On success
// `container` holds the whole container, which decodes to exactly `pixels`.
// Refuses dimensions of 0 or above 65535, colour types above 7, unknown plane
// modes, a pixel buffer of the wrong size, and frames whose decoded size does
// not fit a 32-bit result; `container` is then left empty.
[[nodiscard]] KVZ_API Status encode(std::span<const std::uint8_t> pixels, std::uint32_t width, std::uint32_t height,
                                    const EncodeOptions& options, std::vector<std::uint8_t>& container);

}  // namespace kvz
