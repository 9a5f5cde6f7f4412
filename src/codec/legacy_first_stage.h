// SPDX-License-Identifier: MIT
// The legacy first stage: the older layout of a first-stage stream, found
// only in legacy buffers.
#pragma once

#include <cstdint>
#include <span>

#include "common/fault.h"

namespace kvz::detail {

// Decodes a legacy first-stage stream into `dst`: 4-byte words, then the
// (HmW x _2or4) mod 4 trailing bytes of the plane. HmW and _2or4 size only
// those trailing bytes; the stream's end opcode ends the output. A stream that
// would leave `src` or `dst`, or breaks the format's limits, stops decoding
// and returns false, with the reason in `fault`; what was written until then
// stays in `dst`.
bool decode_legacy_first_stage(std::span<const std::uint8_t> src, std::span<std::uint8_t> dst, std::uint32_t HmW,
                               std::uint32_t _2or4, Fault* fault = nullptr);

// decode_legacy_first_stage with the format's result: none, the reason in
// `fault` alone (which the caller clears beforehand).
void KV_WCodec_1st_decode_old(std::span<const std::uint8_t> src, std::span<std::uint8_t> dst, std::uint32_t HmW,
                              std::uint32_t _2or4, Fault* fault = nullptr);

}  // namespace kvz::detail
