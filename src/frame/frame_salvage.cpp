// SPDX-License-Identifier: MIT
// Salvage: the rows of a damaged frame that its bytes still decode to.
//
// A row counts only when every one of its bytes, in every plane it draws on,
// was written by both stages before the first refusal; what a decoder wrote
// past the items it had taken (wide stores running ahead) does not. An
// altered byte may still decode to other pixels, which nothing can tell: the
// kept rows are what the bytes up to the refusal decode to.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "codec/plane_codec.h"
#include "frame/frame_decode.h"
#include "frame/plane_dispatch.h"

namespace kvz::detail {
namespace {

using kvz::Error;

// One plane of the frame: where its bytes lie in the container and how its
// rows are laid out.
struct FramePlane {
  std::int64_t at;          // container offset of its stream or raw bytes
  bool raw;                 // stored as its bytes
  std::int32_t mode;        // plane mode of a coded plane
  std::int32_t units;       // HmW
  std::int32_t unit_bytes;  // _2or4
  std::int64_t row_bytes;   // a row's own bytes
  std::int64_t pad;         // bytes after each row's own
  Region region;
};

// The container's bytes from `at` on; none for an offset outside it.
bool inside(std::span<const std::uint8_t> src, std::int64_t at) {
  return at >= 0 && at < static_cast<std::int64_t>(src.size());
}

std::span<const std::uint8_t> stream_at(std::span<const std::uint8_t> src, std::int64_t at) {
  return inside(src, at) ? src.subspan(static_cast<std::size_t>(at)) : std::span<const std::uint8_t>{};
}

// The rows whose own bytes lie in the plane's first `verified` bytes.
std::int64_t whole_rows(const FramePlane& p, std::int64_t verified, std::int64_t rows) {
  return std::min(rows, (verified + p.pad) / (p.row_bytes + p.pad));
}

// Salvages one plane into `plane`: its rows kept, with a refusal placed in the container.
std::int64_t salvage_rows(std::span<const std::uint8_t> src, const FramePlane& p, std::span<std::uint8_t> plane,
                          std::int64_t rows, DecodeContext& context) {
  const auto size = static_cast<std::int64_t>(src.size());
  if (p.raw) {
    const std::int64_t have = std::clamp<std::int64_t>(size - p.at, 0, static_cast<std::int64_t>(plane.size()));
    std::memcpy(plane.data(), src.data() + p.at, static_cast<std::size_t>(have));
    if (have < static_cast<std::int64_t>(plane.size())) {
      refuse(&context.fault, Error::truncated_data, size, p.at + static_cast<std::int64_t>(plane.size()), size,
             Region::frame_data);
    }
    return whole_rows(p, have, rows);
  }
  std::int64_t verified = 0;
  if (!salvage_plane(stream_at(src, p.at), plane, p.units, p.unit_bytes, p.mode, context, verified)) {
    relocate(context.fault, p.region, p.at);
  }
  return whole_rows(p, verified, rows);
}

}  // namespace

std::int64_t salvage_frame(std::span<const std::uint8_t> src, std::vector<std::uint8_t>& pixels,
                           DecodeContext& context) {
  pixels.clear();
  Fault& fault = context.fault;
  fault = Fault{};
  DecoderInfo info;
  if (src.empty()) return refuse(&fault, Error::empty_input, 0);
  if (!parse_header(src, info, &fault)) return 0;
  const std::int64_t n = frame_output_size(info);
  const std::int64_t W = info.Image.Width, H = info.Image.Height;
  const bool small = n <= kSmallFrameBytes;
  const bool two_plane = !small && is_two_plane(info);
  if (!small && largest_result(info) > kMaxResult) {
    return refuse(&fault, Error::frame_too_large, kWidthAt, n, kMaxResult);
  }
  // The frame's one plane, or its colour and alpha planes; each fits 32 bits.
  const std::int64_t pixel_bytes = two_plane ? 2 : info.Image.BitsPerPixel / 8;
  const FramePlane colour{info.HeaderSize,
                          small || (info.IsRaw == 1 && (two_plane || info.Image.ColorType == 0)),
                          info.ColorPlaneMode,
                          static_cast<std::int32_t>(W * H),
                          static_cast<std::int32_t>(pixel_bytes),
                          W * pixel_bytes,
                          0,
                          two_plane ? Region::colour_plane : Region::plane};
  const FramePlane alpha{info.HeaderSize + std::int64_t{info.AlphaPlaneOffset},
                         false,
                         info.AlphaPlaneMode,
                         static_cast<std::int32_t>(((W + 1) >> 1) * H),
                         2,
                         W,
                         W & 1,
                         Region::alpha_plane};
  const auto work_of = [&](const FramePlane& p) {
    return p.raw ? 0 : salvage_plane_work_bytes(stream_at(src, p.at), p.mode);
  };
  const auto planes = static_cast<std::uint64_t>(two_plane ? colour_plane_bytes(info) + alpha_plane_bytes(info) : 0);
  const std::uint64_t work = two_plane ? std::max(work_of(colour), work_of(alpha)) : work_of(colour);
  if (!within_expansion(static_cast<std::uint64_t>(n), src.size(), context) ||
      !within_memory(static_cast<std::uint64_t>(n) + planes + work + context.held, context)) {
    return 0;
  }
  std::vector<std::uint8_t> out;
  try {
    out.resize(static_cast<std::size_t>(n));
  } catch (const std::bad_alloc&) {
    return refuse(&fault, Error::out_of_memory, 0, n);
  }
  std::int64_t rows = 0;
  if (!two_plane) {
    rows = salvage_rows(src, colour, out, H, context);
  } else {
    const auto colour_bytes = static_cast<std::size_t>(colour_plane_bytes(info));
    const auto alpha_bytes = static_cast<std::size_t>(alpha_plane_bytes(info));
    std::unique_ptr<std::uint8_t[]> c(new (std::nothrow) std::uint8_t[colour_bytes]);
    std::unique_ptr<std::uint8_t[]> a(new (std::nothrow) std::uint8_t[alpha_bytes]);
    if (!c || !a) return refuse(&fault, Error::out_of_memory, 0, static_cast<std::int64_t>(colour_bytes));
    rows = salvage_rows(src, colour, {c.get(), colour_bytes}, H, context);
    // The alpha plane only matters for rows that the colour plane kept, and
    // its refusal stands only when the colour plane was not refused.
    if (rows > 0) {
      const Fault colour_fault = fault;
      fault = Fault{};
      if (!inside(src, alpha.at)) {
        refuse(&fault, Error::alpha_offset_outside, kAlphaOffsetAt, info.AlphaPlaneOffset,
               static_cast<std::int64_t>(src.size()) - info.HeaderSize, Region::alpha_plane);
        rows = 0;
      } else {
        rows = std::min(rows, salvage_rows(src, alpha, {a.get(), alpha_bytes}, H, context));
      }
      if (colour_fault.code != Error::ok) fault = colour_fault;
    }
    interleave_rows(info, c.get(), a.get(), out.data(), 0, static_cast<std::int32_t>(rows));
  }
  if (rows == 0) return 0;
  // Past the kept rows: transparent black, whatever the decoders left there.
  const auto kept = static_cast<std::size_t>(rows * (n / H));
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(kept), out.end(), std::uint8_t{0});
  pixels = std::move(out);
  return rows;
}

}  // namespace kvz::detail
