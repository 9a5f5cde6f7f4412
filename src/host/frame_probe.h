// SPDX-License-Identifier: MIT
// What the host entries share before they decode: the header parsed, the
// frame checked against the container's bytes and the caller's limit, and a
// refusal put into the form a caller sees.
#pragma once

#include <cstdint>
#include <span>

#include "frame/frame_decode.h"
#include "kvz/status.h"

namespace kvz::detail {

// Where a decode of the frame puts its output: a buffer of n bytes, or a
// bitmap of 4 bytes a pixel whose first n bytes it fills.
enum class Output : std::uint8_t { pixels, bitmap };

// Parses the header of `src` into `info` and checks its frame without decoding
// it, counting in the memory it holds the output's bytes beyond n. Returns
// false with the reason in `context.fault` for a frame it refuses.
bool probe_frame(std::span<const std::uint8_t> src, DecoderInfo& info, DecodeContext& context,
                 Output output = Output::pixels);

// Parses the header from `head`, the first bytes of a container of
// `container_size` bytes, and checks n against the expansion limit and the
// container with n against the memory limit (kvz::probe_header).
bool probe_header(std::span<const std::uint8_t> head, std::uint64_t container_size, DecoderInfo& info,
                  DecodeContext& context);

// A refusal as a caller sees it: code, byte offset in the input (-1 when the
// fault lies in a rebuilt stream, which the input does not hold) and message.
kvz::Status status_of(const Fault& fault);

}  // namespace kvz::detail
