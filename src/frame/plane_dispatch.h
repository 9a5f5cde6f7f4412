// SPDX-License-Identifier: MIT
// The plane dispatcher: one plane stream through the stages that its coding
// names, for a container's planes (a plane mode) and a legacy buffer's plane
// (a selector) alike, and the checks of a plane stream that come before
// anything is allocated for it.
//
// A plane stream in plane mode 1 is a first-stage stream; in plane mode 2 a
// second-stage stream that rebuilds the first-stage stream, which the first
// stage decodes as it comes, in work memory of the rebuilt stream's
// non-literal part and a window.
#pragma once

#include <cstdint>
#include <span>

#include "frame/decode_context.h"

namespace kvz::detail {

// Decodes one plane of H x W units of _2or4 bytes in plane mode `planeMode`.
// Returns false, with the reason in the context's fault, for a refused
// stream, an unknown plane mode or work memory not obtained
// (Error::out_of_memory).
bool dispatch_plane(std::span<const std::uint8_t> src, std::span<std::uint8_t> dst, std::int32_t H, std::int32_t W,
                    std::int32_t _2or4, std::int32_t planeMode, DecodeContext* context = nullptr);

// dispatch_plane with the format's result: the plane's bytes, kRefused for a
// refused stream, or -1 for an unknown plane mode or work memory not obtained.
std::int32_t KV_WCodec_decode(std::span<const std::uint8_t> src, std::span<std::uint8_t> dst, std::int32_t H,
                              std::int32_t W, std::int32_t _2or4, std::int32_t planeMode,
                              DecodeContext* context = nullptr);

// The most bytes that the plane stream in `stream` can decode to in `planeMode`.
std::uint64_t plane_output_bound(std::span<const std::uint8_t> stream, std::int32_t planeMode);

// Checks a plane stream before anything is allocated or filled for it, as its
// stages would refuse it: that it holds its head, that a plane mode 2 stream's
// rebuilt stream is one its bits could rebuild, and that a plane of `bytes`
// bytes could come from it. Records the reason, at a byte of the stream.
bool check_plane_stream(std::span<const std::uint8_t> stream, std::int32_t planeMode, std::uint64_t bytes,
                        Fault* fault);

// The work memory that decoding a checked plane stream allocates.
std::uint64_t plane_work_bytes(std::span<const std::uint8_t> stream, std::int32_t planeMode);

// A salvage of one plane of HmW units of _2or4 bytes (plane mode 1 or 2),
// as far as the bytes of `src` allow, whatever sizes its heads state: fills
// `verified` with how many of the plane's first bytes hold what a decode of
// the whole stream gives, also when the stream is refused (false, with the
// reason in `context.fault`). Its work memory is salvage_plane_work_bytes.
bool salvage_plane(std::span<const std::uint8_t> src, std::span<std::uint8_t> dst, std::int32_t HmW, std::int32_t _2or4,
                   std::int32_t planeMode, DecodeContext& context, std::int64_t& verified);

// The work memory of a salvage of the plane stream in `stream`: no more
// than its bits could rebuild.
std::uint64_t salvage_plane_work_bytes(std::span<const std::uint8_t> stream, std::int32_t planeMode);

// The stages that a legacy buffer's selector names: 1 and 17 a second-stage
// stream that rebuilds a first-stage stream; 3 and 5 a first-stage stream; 7
// a second-stage stream of the pixels themselves; 9 and 25 a legacy
// first-stage stream; every other value none.
enum class LegacyCoding : std::uint8_t { none, second_then_first, first, second, legacy_first };

LegacyCoding legacy_coding(std::uint8_t selector);

// The plane mode of a coding whose stages fill the whole plane from its
// stream, or 0 for those that may stop early and leave bytes unwritten.
std::int32_t filling_mode(LegacyCoding coding);

// Decodes a legacy plane stream into `dst` as `coding` says, for a plane of
// the 32-bit pixel count HmW and _2or4 bytes a pixel. Returns false, with the
// reason at a byte of `stream` in `context.fault`, for a refused stream;
// `dst` keeps what was written before the refusal.
bool decode_legacy_plane(LegacyCoding coding, std::span<const std::uint8_t> stream, std::span<std::uint8_t> dst,
                         std::uint32_t HmW, std::uint32_t _2or4, DecodeContext& context);

}  // namespace kvz::detail
