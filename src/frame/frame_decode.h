// SPDX-License-Identifier: MIT
// Frame decoding: from a parsed header to the frame's raw pixel bytes.
//
// Behind the header the frame data is one of:
//   - a small frame (n <= 47 decoded bytes): the n bytes themselves;
//   - colour type 0 with the raw flag: W x H x 2 bytes as they are;
//   - colour types 0 (coded), 1, 2, 5, 6, 7: one plane stream;
//   - colour types 3 and 4: a colour plane (raw or coded, 2 bytes a pixel) at
//     the data start and a coded alpha plane at data start + AlphaPlaneOffset
//     (rows of W bytes, padded to an even length), interleaved three bytes a
//     pixel: colour, colour, alpha for type 3; alpha, colour, colour for type 4.
// Each plane stream goes through the plane dispatcher (frame/plane_dispatch.h).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "frame/decode_context.h"
#include "header/decoder_info.h"
#include "header/layout.h"

namespace kvz::detail {

// Whether `decoded` bytes from `input` bytes of input keep to the expansion
// limit; records the refusal when they do not.
bool within_expansion(std::uint64_t decoded, std::uint64_t input, DecodeContext& context);

// Whether `bytes` held at once keep to the memory limit; records the refusal
// when they do not.
bool within_memory(std::uint64_t bytes, DecodeContext& context);

// Rows first to last - 1 of a two-plane frame into `out`, its n bytes, from
// the colour and alpha planes.
void interleave_rows(const DecoderInfo& info, const std::uint8_t* colour, const std::uint8_t* alpha, std::uint8_t* out,
                     std::int32_t first, std::int32_t last);

// Decodes the container in `src`, its header then its frame, into `dst`.
// Returns false, with the reason in `context`, when either is refused.
bool decode_container(std::span<const std::uint8_t> src, std::span<std::uint8_t> dst, DecodeContext* context = nullptr);

// decode_container with the format's result: the driver's, or 0 when the
// header or the frame is refused.
std::int32_t TevraDecodeFrame(std::span<const std::uint8_t> src, std::span<std::uint8_t> dst,
                              DecodeContext* context = nullptr);

// The frame driver: decodes the frame that `info` (parsed from this same
// `src`) describes into its n bytes at the start of `dst`. Returns false,
// with the reason in `context`, for a refused frame.
bool decode_frame(std::span<const std::uint8_t> src, std::span<std::uint8_t> dst, const DecoderInfo& info,
                  DecodeContext* context = nullptr);

// decode_frame with the format's result: n + HeaderSize for a small frame;
// W x H x 2 + HeaderSize for raw colour type 0; the plane's result for one
// coded plane (-1 when its work memory could not be had); the sum of both
// planes' results for colour types 3 and 4 (a raw colour plane counting
// W x H x 2 + HeaderSize); 0 for a refused frame.
std::int32_t Tevra_WDecodeFrame_Low(std::span<const std::uint8_t> src, std::span<std::uint8_t> dst,
                                    const DecoderInfo& info, DecodeContext* context = nullptr);

// Checks, without decoding, what can be known of the frame before decoding:
// that its results fit 32 bits, that its raw data and plane streams lie in the
// container, that its planes could decode from the bytes there, that n keeps
// to the expansion limit, and that n, the work buffers and `context->held`
// together keep to the memory limit. Returns false with the reason in
// `context` for a frame it refuses; n is frame_output_size(info).
bool check_frame(std::span<const std::uint8_t> src, const DecoderInfo& info, DecodeContext* context = nullptr);

// Gives back the work memory that `context` keeps from earlier frames and
// that the frame in `src` will not reuse under its limits (all of it for a
// frame that check_frame refuses), so that a call holds no more than its
// limit from before it allocates anything, its output too. The decode then
// sets out the same.
void fit_kept_work(std::span<const std::uint8_t> src, DecodeContext& context);

// Salvages what the container in `src` still holds: each plane decoded as
// far as its bytes allow, whatever sizes its heads state, under the limits of
// a decode. Returns the rows whose every byte, in every plane, both stages
// wrote before the first refusal; when there is at least one, `pixels` holds
// the n bytes of the frame with the rows after them zero, else it is left
// empty. The first refusal is in `context.fault` (Error::ok for a frame that
// decodes whole).
std::int64_t salvage_frame(std::span<const std::uint8_t> src, std::vector<std::uint8_t>& pixels,
                           DecodeContext& context);

}  // namespace kvz::detail
