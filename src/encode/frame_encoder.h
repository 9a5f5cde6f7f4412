// SPDX-License-Identifier: MIT
// Frame encoding: the container that TevraDecodeFrame turns back into the
// frame's pixel bytes.
//
// The header states the colour type, the size, the animation fields when
// given, the raw flag and the two plane modes; the frame data is laid out as
// the frame driver reads it: a small frame (at most 47 bytes) as it stands,
// else one plane, or for colour types 3 and 4 a colour plane (raw or coded)
// followed by the alpha plane, whose rows get a pad byte when the width is odd.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "header/layout.h"
#include "kvz/encode.h"

namespace kvz::detail {

// Encodes W x H pixels of `options.colour_type`, laid out as the decoder
// writes them. The caller has checked the arguments: W and H from 1 to 65535,
// a colour type 0 to 7, known plane modes, pixels.size() = W x H x bytes per
// pixel, and results that fit 32 bits. Returns an empty vector only when a
// plane asked for in plane mode 2 rebuilds a first-stage stream too large for
// a second-stage stream to state.
// The record that the header TevraEncodeFrame writes for these arguments
// parses to, but for the raw flag and the plane modes, which follow from the
// planes' coding: the frame's sizes as the decoder sees them (frame_output_size,
// largest_result). The arguments are as for TevraEncodeFrame.
DecoderInfo encoded_header(std::uint16_t W, std::uint16_t H, const kvz::EncodeOptions& options);

std::vector<std::uint8_t> TevraEncodeFrame(std::span<const std::uint8_t> pixels, std::uint16_t W, std::uint16_t H,
                                           const kvz::EncodeOptions& options);

}  // namespace kvz::detail
