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
// A plane stream in plane mode 1 is a first-stage stream; in plane mode 2 a
// second-stage stream that rebuilds the first-stage stream.
#pragma once

#include <cstdint>
#include <span>

#include "common/fault.h"
#include "header/decoder_info.h"
#include "kvz/status.h"

namespace KVZns {

// What a caller may pass down a decode: its limits, what it holds for the
// call beside the frame's output and the decoder's own buffers (the rest of a
// bitmap, a copy of the input), and a place for the reason when the frame is
// refused.
struct DecodeContext {
  kvz::Limits limits;
  std::uint64_t held = 0;
  Fault fault;
};

// Whether `decoded` bytes from `input` bytes of input keep to the expansion
// limit; records the refusal when they do not.
bool within_expansion(std::uint64_t decoded, std::uint64_t input, DecodeContext& context);

// Whether `bytes` held at once keep to the memory limit; records the refusal
// when they do not.
bool within_memory(std::uint64_t bytes, DecodeContext& context);

// Decodes the container in `src` into `dst`. Returns the driver's result, or
// 0 when the header or the frame is refused.
std::int32_t TevraDecodeFrame(std::span<const std::uint8_t> src, std::span<std::uint8_t> dst,
                              DecodeContext* context = nullptr);

// Decodes the frame that `info` (parsed from this same `src`) describes.
// Results: n + HeaderSize for a small frame; W x H x 2 + HeaderSize for raw
// colour type 0; the plane's result for one coded plane (-1 when its
// temporary buffer could not be had); the sum of both planes' results for
// colour types 3 and 4 (a raw colour plane counting W x H x 2 + HeaderSize);
// 0 for a refused frame.
std::int32_t Tevra_WDecodeFrame_Low(std::span<const std::uint8_t> src, std::span<std::uint8_t> dst,
                                    const DecoderInfo& info, DecodeContext* context = nullptr);

// Decodes one plane of H x W units of _2or4 bytes in plane mode `planeMode`.
// Returns the plane's bytes, kRefused for a refused stream, or -1 for an
// unknown plane mode or a temporary buffer not obtained.
std::int32_t KV_WCodec_decode(std::span<const std::uint8_t> src, std::span<std::uint8_t> dst,
                              std::int32_t H, std::int32_t W, std::int32_t _2or4,
                              std::int32_t planeMode, DecodeContext* context = nullptr);

// Plane mode 2 on a plane of HmW units of _2or4 bytes: the second stage
// rebuilds a first-stage stream in a temporary buffer of the size that `src`
// states, held against what `src` could rebuild and the memory limit, and
// the first stage decodes it into `dst`. Returns the plane's bytes, kRefused
// for a refused stream, or -1 for a temporary buffer not obtained.
std::int32_t decode_second_then_first(std::span<const std::uint8_t> src, std::span<std::uint8_t> dst,
                                      std::int32_t HmW, std::int32_t _2or4,
                                      DecodeContext* context = nullptr);

// The most bytes that the plane stream in `stream` can decode to in `planeMode`.
std::uint64_t plane_output_bound(std::span<const std::uint8_t> stream, std::int32_t planeMode);

// Checks a plane stream before anything is allocated or filled for it, as its
// stages would refuse it: that it holds its head, that a plane mode 2 stream's
// temporary buffer is one its bits could rebuild, and that a plane of `bytes`
// bytes could come from it. Records the reason, at a byte of the stream.
bool check_plane_stream(std::span<const std::uint8_t> stream, std::int32_t planeMode, std::uint64_t bytes,
                        Fault* fault);

// The temporary buffer that decoding a checked plane stream allocates.
std::uint64_t plane_work_bytes(std::span<const std::uint8_t> stream, std::int32_t planeMode);

// The frame's decoded size n = W x H x BitsPerPixel / 8.
std::int64_t frame_output_size(const DecoderInfo& info);

// Where the frame's bytes end, counted from the container's start, when the
// header fixes it: a small frame and raw colour type 0 are n bytes behind the
// header. 0 for a coded frame, whose last plane stream runs to the container's end.
std::int64_t fixed_frame_end(const DecoderInfo& info);

// Checks, without decoding, what can be known of the frame before decoding:
// that its results fit 32 bits, that its raw data and plane streams lie in the
// container, that its planes could decode from the bytes there, that n keeps
// to the expansion limit, and that n, the work buffers and `context->held`
// together keep to the memory limit. Returns n, or -1 with the reason in
// `context`.
std::int64_t check_frame(std::span<const std::uint8_t> src, const DecoderInfo& info,
                         DecodeContext* context = nullptr);

}  // namespace KVZns
