// SPDX-License-Identifier: MIT
// Decoding KV containers into raw pixel bytes.
//
// A container holds one frame of W x H pixels. Decoding gives its
// n = W x H x BitsPerPixel / 8 bytes: rows top-down with no gap, pixels in
// order, and the colour type says what one pixel is:
//   0        2 bytes
//   1, 2     3 bytes
//   3        3 bytes: two colour bytes, then the alpha byte
//   4        3 bytes: the alpha byte, then two colour bytes
//   5, 6, 7  4 bytes (which MyKVZ's bitmap shows as blue, green, red, alpha)
// The bytes carry no colour meaning beyond that.
//
// Every call stands alone: it keeps no state and shares nothing mutable, so
// any number of calls may run at once on different threads. A call refuses
// what it cannot decode with a Status (code, byte offset, message) and leaves
// its output arguments as they were, except the pixel bytes of decode_into
// (see there); it throws nothing of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kvz/decoder_info.h"
#include "kvz/export.h"
#include "kvz/pixels.h"
#include "kvz/status.h"

namespace kvz {

struct Header {
  KVZns::DecoderInfo info{};  // every field of the container header, under the format's own names
  // Where the frame ends in the container when its layout fixes that (a
  // frame of at most 47 bytes, raw colour type 0: the header, then n bytes),
  // so that bytes past it are extra; 0 for a coded frame, whose last plane
  // stream runs to the container's end.
  std::uint64_t frame_end = 0;

  std::uint32_t width() const noexcept { return static_cast<std::uint32_t>(info.Image.Width); }
  std::uint32_t height() const noexcept { return static_cast<std::uint32_t>(info.Image.Height); }
  std::uint32_t colour_type() const noexcept { return static_cast<std::uint32_t>(info.Image.ColorType); }
  std::uint32_t bytes_per_pixel() const noexcept { return static_cast<std::uint32_t>(info.Image.BitsPerPixel / 8); }
  // n = width x height x bytes per pixel, the bytes that a decode writes.
  std::uint64_t decoded_size() const noexcept { return std::uint64_t{width()} * height() * bytes_per_pixel(); }
  // What a pixel's bytes are, for reading them as colours (kvz/pixels.h).
  PixelLayout pixel_layout() const noexcept {
    return layout_of_colour_type(colour_type()).value_or(PixelLayout::bytes4);
  }
};

// Reads the header and checks, without decoding, that the container's bytes
// hold the frame it describes and could decode to its size; refuses a frame
// whose n exceeds the expansion limit (Error::expansion_exceeded), or whose n
// and work buffers together exceed limits.max_memory_bytes
// (Error::limit_exceeded). decode and decode_into refuse the same frames.
[[nodiscard]] KVZ_API Status probe(std::span<const std::uint8_t> container, Header& header, const Limits& limits = {});

// The most bytes a container header takes: 24 with the animation fields.
inline constexpr std::size_t kMaxHeaderBytes = 24;

// For a caller that reads a container into memory (from a file or in
// pieces): reads the header from `head`, the container's first bytes (its
// whole header; kMaxHeaderBytes are always enough), of a container of
// `container_size` bytes in all, and checks what needs no frame data: that
// the container holds its header, that n keeps to the expansion limit, and
// that the container and n together, which such a caller holds at once, keep
// to the memory limit (Error::limit_exceeded). probe and decode check the rest
// once the whole container is read.
[[nodiscard]] KVZ_API Status probe_header(std::span<const std::uint8_t> head, std::uint64_t container_size,
                                          Header& header, const Limits& limits = {});

struct Image {
  Header header;
  std::vector<std::uint8_t> pixels;  // header.decoded_size() bytes
};

// Decodes the frame into a new buffer of exactly n bytes.
[[nodiscard]] KVZ_API Status decode(std::span<const std::uint8_t> container, Image& image, const Limits& limits = {});

// What a salvage kept of a frame.
struct SalvageReport {
  // The rows kept from the top: every byte of each, in every plane, decoded
  // before the first refusal. All rows for a frame that decodes whole.
  std::uint32_t rows_salvaged = 0;
  std::uint32_t rows = 0;        // the frame's height; 0 when the header is refused
  std::uint64_t bytes_used = 0;  // where decoding stopped: the refusal's offset, else the container's size
  Status refusal;                // the first refusal; ok for a frame that decodes whole
};

// Salvages a damaged container: decodes each plane as far as its bytes allow
// (also where a stored size says more bytes follow than there are), and
// gives in `image` the frame with the rows kept and the rest zero
// (transparent black), when at least one row is kept; else `image` stays as
// it was. Returns report.refusal: ok only for a frame that decodes whole,
// which then gives what decode gives. The limits hold as for decode, and the
// work memory stays within what the bytes present could rebuild. The format
// has no checksum: an altered byte may decode to other pixels unnoticed, so
// the kept rows are what the bytes up to the refusal decode to.
[[nodiscard]] KVZ_API Status decode(std::span<const std::uint8_t> container, Image& image, SalvageReport& report,
                                    const Limits& limits = {});

// Decodes the frame into the first n bytes of `pixels` (probe tells n) and
// leaves the bytes past n as they were. Refuses a `pixels` shorter than n
// with Error::output_too_small. The decode goes straight into `pixels`, with
// no copy of the frame beside it: what a refusal found before decoding (every
// refusal of probe, and a short `pixels`) leaves `pixels` as it was, but a
// plane stream found corrupt part-way may leave some of the first n bytes
// written, and their content is then unspecified.
[[nodiscard]] KVZ_API Status decode_into(std::span<const std::uint8_t> container, std::span<std::uint8_t> pixels,
                                         const Limits& limits = {});

// The older buffer layout: a legacy header, whose byte 5 says how the plane is
// coded and bytes 6 to 9 give W and H, then one plane stream.
enum class LegacyLayout : std::uint8_t {
  header16,  // 16-byte legacy header, 4 bytes a pixel
  header12,  // 12-byte legacy header, 2 bytes a pixel
};

struct LegacyImage {
  std::uint32_t width = 0;            // W, from bytes 6 and 7
  std::uint32_t height = 0;           // H, from bytes 8 and 9
  std::uint32_t bytes_per_pixel = 0;  // 4 for header16, 2 for header12
  std::vector<std::uint8_t> pixels;   // W x H x bytes_per_pixel
  // 4-byte pixels read as colour types 5 to 7 do, 2-byte ones as colour type 0.
  PixelLayout pixel_layout() const noexcept {
    return bytes_per_pixel == 4 ? PixelLayout::bytes4 : PixelLayout::colour16;
  }
};

// Decodes a legacy buffer into W x H x 4 or W x H x 2 bytes; bytes that the
// stream does not reach are 0. The output, held against the expansion limit,
// and the call's buffers, against the memory limit, are checked before
// anything is allocated. A `layout` that is neither of the two is refused
// with Error::unknown_legacy_layout.
[[nodiscard]] KVZ_API Status decode_legacy(std::span<const std::uint8_t> buffer, LegacyLayout layout,
                                           LegacyImage& image, const Limits& limits = {});

// Bytes past the W x H x bytes a pixel that a legacy stream may write; they
// are not part of the image.
inline constexpr std::size_t kLegacySlackBytes = 4096;

// Checks a legacy buffer as decode_legacy does before it allocates, and gives
// its width, height and bytes a pixel in `image` (its pixels untouched).
[[nodiscard]] KVZ_API Status probe_legacy(std::span<const std::uint8_t> buffer, LegacyLayout layout, LegacyImage& image,
                                          const Limits& limits = {});

// Decodes a legacy buffer as decode_legacy does, straight into the caller's
// `pixels`, which hold W x H x bytes a pixel + kLegacySlackBytes (else
// Error::output_too_small) and count against the memory limit as
// decode_legacy's own output does; the image is their first W x H x bytes a
// pixel. A refusal found before decoding leaves `pixels` as they were; a
// stream found corrupt part-way leaves them unspecified.
[[nodiscard]] KVZ_API Status decode_legacy_into(std::span<const std::uint8_t> buffer, LegacyLayout layout,
                                                std::span<std::uint8_t> pixels, const Limits& limits = {});

// The name of the block kernel that coded planes are decoded with on this
// processor, chosen once at first use: "x86-64-v3" or "baseline". The string
// is static. Every kernel gives the same bytes and the same refusals.
[[nodiscard]] KVZ_API const char* block_kernel_name() noexcept;

}  // namespace kvz
