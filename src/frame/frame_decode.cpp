// SPDX-License-Identifier: MIT
// The frame entry and the frame driver.
#include "frame/frame_decode.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "codec/inspect.h"
#include "codec/plane_codec.h"
#include "common/lanes.h"
#include "frame/plane_dispatch.h"
#include "frame/side_thread.h"

namespace kvz::detail {
namespace {

using kvz::Error;

// Checks the plane stream at container offset `at`, and places a refusal in the container.
bool check_plane(std::span<const std::uint8_t> src, std::int64_t at, std::int32_t mode,
                 std::int64_t bytes, Region region, DecodeContext* context) {
  Fault fault;
  if (check_plane_stream(src.subspan(static_cast<std::size_t>(at)), mode, static_cast<std::uint64_t>(bytes),
                         &fault)) {
    return true;
  }
  relocate(fault, region, at);
  if (context != nullptr) context->fault = fault;
  return false;
}

// Runs the dispatcher on the plane stream at container offset `at`, and
// places a refusal in the container.
bool decode_plane(std::span<const std::uint8_t> src, std::int64_t at,
                  std::span<std::uint8_t> plane, std::int32_t rows, std::int32_t units_per_row,
                  std::int32_t unit_bytes, std::int32_t mode, Region region, DecodeContext* context) {
  if (context != nullptr && context->tally != nullptr) {
    // Alpha rows hold a byte a pixel in units of two.
    const std::int64_t row_bytes = std::int64_t{units_per_row} * unit_bytes;
    context->tally->begin_plane(region, at, mode, row_bytes, region == Region::alpha_plane ? 1 : unit_bytes,
                                static_cast<std::int64_t>(plane.size()));
  }
  if (dispatch_plane(src.subspan(static_cast<std::size_t>(at)), plane, rows, units_per_row, unit_bytes, mode,
                     context)) {
    return true;
  }
  if (context != nullptr) relocate(context->fault, region, at);
  return false;
}

// Tells the tally, if any, of raw frame data at container offset `at`.
void tally_raw(DecodeContext* context, Region region, std::int64_t at, std::size_t bytes, std::int64_t row_bytes,
               std::int64_t pixel_bytes) {
  if (context != nullptr && context->tally != nullptr) {
    context->tally->raw(region, at, static_cast<std::int64_t>(bytes), row_bytes, pixel_bytes);
  }
}

// Three bytes a pixel for `count` pixels from two colour bytes and one alpha
// byte each: eight pixels at a time while one more follows (the wide stores
// run two bytes into it), then one at a time.
template <bool AlphaFirst>
void interleave_pixels(const std::uint8_t* colour, const std::uint8_t* alpha, std::uint8_t* out, std::size_t count) {
  std::size_t x = 0;
  for (; x + kLanes < count; x += kLanes, colour += 2 * kLanes, alpha += kLanes, out += 3 * kLanes) {
    const Vec c = load_pairs(colour);
    const Vec a = widen(load_bytes(alpha));
    if constexpr (AlphaFirst) {
      // Pairs of lanes 0, alpha, colour, colour: bytes 1 to 3 of each.
      store_triples<1>(out, zip_low(a << 8, c));
      store_triples<1>(out + 12, zip_high(a << 8, c));
    } else {
      store_triples<0>(out, zip_low(c, a));
      store_triples<0>(out + 12, zip_high(c, a));
    }
  }
  for (; x < count; ++x, colour += 2, ++alpha, out += 3) {
    if constexpr (AlphaFirst) {
      out[0] = *alpha;
      out[1] = colour[0];
      out[2] = colour[1];
    } else {
      out[0] = colour[0];
      out[1] = colour[1];
      out[2] = *alpha;
    }
  }
}

// The pixels of `height` rows; alpha rows carry a pad byte when the width is
// odd, and without it the rows run on as one.
template <bool AlphaFirst>
void interleave(const std::uint8_t* colour, const std::uint8_t* alpha, std::uint8_t* out,
                std::int32_t width, std::int32_t height) {
  const auto w = static_cast<std::size_t>(width), pad = w & 1;
  const std::size_t run = pad != 0 ? w : w * static_cast<std::size_t>(height);
  const std::size_t runs = pad != 0 ? static_cast<std::size_t>(height) : 1;
  for (std::size_t r = 0; r < runs; ++r) {
    interleave_pixels<AlphaFirst>(colour + 2 * run * r, alpha + (run + pad) * r, out + 3 * run * r, run);
  }
}

// Whether the frame's colour data is stored raw: colour type 0 or a two-plane
// frame with the raw flag.
bool raw_colour(const DecoderInfo& info) {
  return info.IsRaw == 1 && (is_two_plane(info) || info.Image.ColorType == 0);
}

// What check_frame knows from the container's bytes: the results fit 32
// bits, the raw data and plane streams lie in the container, the planes could
// decode from them. Returns false with the reason in `context`.
bool check_frame_data(std::span<const std::uint8_t> src, const DecoderInfo& info, DecodeContext* context) {
  Fault* fault = fault_of(context);
  const std::int64_t n = frame_output_size(info);
  const std::int64_t header = info.HeaderSize;
  const auto size = static_cast<std::int64_t>(src.size());
  if (n <= kSmallFrameBytes) {
    if (header + n > size) return refuse(fault, Error::truncated_data, size, header + n, size, Region::frame_data);
    return true;
  }
  const std::int64_t colour_bytes = colour_plane_bytes(info);
  const bool two_plane = is_two_plane(info);
  if (largest_result(info) > kMaxResult) {
    return refuse(fault, Error::frame_too_large, kWidthAt, n, kMaxResult);
  }
  if (raw_colour(info) && header + colour_bytes > size) {
    return refuse(fault, Error::truncated_data, size, header + colour_bytes, size, Region::frame_data);
  }
  const Region colour_region = two_plane ? Region::colour_plane : Region::plane;
  if (!raw_colour(info) && !check_plane(src, header, info.ColorPlaneMode, two_plane ? colour_bytes : n,
                                        colour_region, context)) {
    return false;
  }
  if (!two_plane) return true;

  const std::int64_t alpha_at = header + info.AlphaPlaneOffset;
  if (alpha_at < 0 || alpha_at >= size) {
    return refuse(fault, Error::alpha_offset_outside, kAlphaOffsetAt, info.AlphaPlaneOffset, size - header,
                  Region::alpha_plane);
  }
  return check_plane(src, alpha_at, info.AlphaPlaneMode, alpha_plane_bytes(info), Region::alpha_plane, context);
}

// What a decode of the checked frame allocates beside its output: for two
// planes, the colour and alpha planes; and the work memory of each plane in
// plane mode 2.
struct FrameWork {
  std::uint64_t planes = 0, colour = 0, alpha = 0;

  // One plane's work memory at a time, or both at once when the planes
  // decode side by side.
  std::uint64_t bytes(bool side_by_side) const {
    return planes + (side_by_side ? colour + alpha : std::max(colour, alpha));
  }
};

FrameWork frame_work(std::span<const std::uint8_t> src, const DecoderInfo& info) {
  if (frame_output_size(info) <= kSmallFrameBytes) return {};
  const auto stream_at = [&](std::int64_t at) { return src.subspan(static_cast<std::size_t>(at)); };
  FrameWork w;
  w.colour = raw_colour(info) ? 0 : plane_work_bytes(stream_at(info.HeaderSize), info.ColorPlaneMode);
  if (!is_two_plane(info)) return w;
  w.alpha = plane_work_bytes(stream_at(info.HeaderSize + std::int64_t{info.AlphaPlaneOffset}), info.AlphaPlaneMode);
  w.planes = static_cast<std::uint64_t>(colour_plane_bytes(info) + alpha_plane_bytes(info));
  return w;
}

// What the checked frame holds with its planes' work memory one at a time or
// side by side.
std::uint64_t frame_holds(const DecoderInfo& info, const FrameWork& work, bool side_by_side,
                          const DecodeContext& context) {
  return static_cast<std::uint64_t>(frame_output_size(info)) + work.bytes(side_by_side) + context.held;
}

// Sets out the checked frame's work memory under the memory limit: whether
// its alpha plane decodes on the side thread (when there is one, and both
// planes' work memory at once keeps to the limit; else the planes go one
// after the other, as the limit was checked for), how far each kept block may
// exceed what its plane needs (`spare`, split between the threads), and the
// kept blocks that this frame will not reuse go now, before anything is
// allocated for it, so that the call holds no more than its limit allows.
// Returns whether the planes decode side by side.
bool plan_work(std::span<const std::uint8_t> src, const DecoderInfo& info, DecodeContext* context) {
  if (context == nullptr) return false;
  const FrameWork work = frame_work(src, info);
  const std::uint64_t limit = context->limits.max_memory_bytes;
  const bool side = context->side != nullptr && is_two_plane(info) && frame_holds(info, work, true, *context) <= limit;
  const std::uint64_t spare = (limit - frame_holds(info, work, side, *context)) / (side ? 2 : 1);
  context->spare = spare;
  const auto keep_for = [spare](Scratch& scratch, std::uint64_t bytes) {
    const auto most = std::min<std::uint64_t>(bytes + spare, SIZE_MAX);
    scratch.keep_for(static_cast<std::size_t>(bytes), static_cast<std::size_t>(most));
  };
  // The calling thread's block serves the colour plane first, when it has work memory.
  if (context->scratch != nullptr) keep_for(*context->scratch, side || work.colour != 0 ? work.colour : work.alpha);
  if (context->side != nullptr) keep_for(context->side->scratch(), side ? work.alpha : 0);
  return side;
}

}  // namespace

void interleave_rows(const DecoderInfo& info, const std::uint8_t* colour, const std::uint8_t* alpha, std::uint8_t* out,
                     std::int32_t first, std::int32_t last) {
  const std::size_t y = static_cast<std::size_t>(first), w = static_cast<std::size_t>(info.Image.Width);
  const std::uint8_t* c = colour + 2 * w * y;
  const std::uint8_t* a = alpha + (w + (w & 1)) * y;
  std::uint8_t* o = out + 3 * w * y;
  if (info.Image.ColorType == 3) {
    interleave<false>(c, a, o, info.Image.Width, last - first);
  } else {
    interleave<true>(c, a, o, info.Image.Width, last - first);
  }
}

bool within_expansion(std::uint64_t decoded, std::uint64_t input, DecodeContext& context) {
  const kvz::Limits& limits = context.limits;
  const std::uint64_t by_ratio = limits.max_expansion != 0 && input > UINT64_MAX / limits.max_expansion
                                     ? UINT64_MAX
                                     : limits.max_expansion * input;
  const std::uint64_t allowed = std::max(limits.expansion_floor, by_ratio);
  if (decoded <= allowed) return true;
  // The decoded size follows from the width and height (bytes 6 to 9).
  context.fault = Fault{Error::expansion_exceeded, Region::container, 6, false, static_cast<std::int64_t>(decoded),
                        static_cast<std::int64_t>(allowed),
                        static_cast<std::int64_t>(input),
                        static_cast<std::int64_t>(limits.max_expansion)};
  return false;
}

bool within_memory(std::uint64_t bytes, DecodeContext& context) {
  if (bytes <= context.limits.max_memory_bytes) return true;
  // Every size a frame needs follows from its width and height (bytes 6 to 9).
  return refuse(&context.fault, Error::limit_exceeded, kWidthAt, static_cast<std::int64_t>(bytes),
                static_cast<std::int64_t>(context.limits.max_memory_bytes));
}

void fit_kept_work(std::span<const std::uint8_t> src, DecodeContext& context) {
  DecodeContext checked = context;  // a refusal is the decode's own to report
  DecoderInfo info;
  if (parse_header(src, info) && check_frame(src, info, &checked)) {
    plan_work(src, info, &context);
    return;
  }
  if (context.scratch != nullptr) context.scratch->release();
  if (context.side != nullptr) context.side->scratch().release();
}

bool check_frame(std::span<const std::uint8_t> src, const DecoderInfo& info, DecodeContext* context) {
  DecodeContext local;
  DecodeContext& c = context ? *context : local;
  const auto n = static_cast<std::uint64_t>(frame_output_size(info));
  return check_frame_data(src, info, &c) && within_expansion(n, src.size(), c) &&
         within_memory(frame_holds(info, frame_work(src, info), false, c), c);
}

bool decode_frame(std::span<const std::uint8_t> src, std::span<std::uint8_t> dst, const DecoderInfo& info,
                  DecodeContext* context) {
  if (!check_frame(src, info, context)) return false;
  const bool side = plan_work(src, info, context);
  const std::int64_t n = frame_output_size(info);
  if (static_cast<std::uint64_t>(n) > dst.size()) {
    return refuse(fault_of(context), Error::output_too_small, 0, n, static_cast<std::int64_t>(dst.size()));
  }
  const std::int32_t header = info.HeaderSize;
  const std::int32_t W = info.Image.Width;
  const std::int32_t H = info.Image.Height;
  const std::uint8_t* data = src.data() + header;
  const std::span<std::uint8_t> out = dst.first(static_cast<std::size_t>(n));

  const std::int32_t pixel_bytes = info.Image.BitsPerPixel / 8;
  if (n <= kSmallFrameBytes) {
    std::memcpy(out.data(), data, out.size());
    tally_raw(context, Region::frame_data, header, out.size(), std::int64_t{W} * pixel_bytes, pixel_bytes);
    return true;
  }
  if (!is_two_plane(info)) {
    if (info.Image.ColorType == 0 && info.IsRaw == 1) {
      std::memcpy(out.data(), data, out.size());
      tally_raw(context, Region::frame_data, header, out.size(), std::int64_t{W} * pixel_bytes, pixel_bytes);
      return true;
    }
    return decode_plane(src, header, out, H, W, pixel_bytes, info.ColorPlaneMode, Region::plane, context);
  }

  const auto colour_bytes = static_cast<std::size_t>(colour_plane_bytes(info));
  const auto alpha_bytes = static_cast<std::size_t>(alpha_plane_bytes(info));
  std::unique_ptr<std::uint8_t[]> colour(new (std::nothrow) std::uint8_t[colour_bytes]);
  std::unique_ptr<std::uint8_t[]> alpha(new (std::nothrow) std::uint8_t[alpha_bytes]);
  if (!colour || !alpha) {
    return refuse(fault_of(context), Error::out_of_memory, 0, static_cast<std::int64_t>(colour_bytes));
  }
  // The alpha plane, on the side thread when there is one: with its own
  // refusal and work memory there, and after the colour plane's refusal,
  // which a decode of one plane after the other would meet first.
  DecodeContext alpha_context;
  if (side) {
    alpha_context = DecodeContext{context->limits, context->held, {}, &context->side->scratch(), nullptr,
                                  context->spare, nullptr, context->kernel};
  }
  bool alpha_decoded = false;
  auto decode_alpha = [&] {
    alpha_decoded = decode_plane(src, header + std::int64_t{info.AlphaPlaneOffset}, {alpha.get(), alpha_bytes}, H,
                                 (W + 1) >> 1, 2, info.AlphaPlaneMode, Region::alpha_plane,
                                 side ? &alpha_context : context);
  };
  SideTask alpha_task(side ? context->side : nullptr, decode_alpha);
  bool colour_decoded = true;
  if (info.IsRaw == 1) {
    std::memcpy(colour.get(), data, colour_bytes);
    tally_raw(context, Region::colour_plane, header, colour_bytes, 2 * std::int64_t{W}, 2);
  } else {
    colour_decoded = decode_plane(src, header, {colour.get(), colour_bytes}, H, W, 2, info.ColorPlaneMode,
                                  Region::colour_plane, context);
  }
  // A plane that was refused, or never decoded for want of memory, fails the
  // frame (and an alpha plane that the side thread has not begun is dropped).
  if (!colour_decoded) return false;
  alpha_task.wait();
  if (!alpha_task.started()) decode_alpha();
  if (!alpha_decoded) {
    if (side) context->fault = alpha_context.fault;
    return false;
  }
  // On two threads the side thread interleaves the lower half of the rows.
  const std::int32_t half = H / 2;
  auto lower_half = [&] { interleave_rows(info, colour.get(), alpha.get(), out.data(), half, H); };
  SideTask lower_task(alpha_task.started() ? context->side : nullptr, lower_half);
  interleave_rows(info, colour.get(), alpha.get(), out.data(), 0, lower_task.started() ? half : H);
  lower_task.wait();
  return true;
}

std::int32_t Tevra_WDecodeFrame_Low(std::span<const std::uint8_t> src, std::span<std::uint8_t> dst,
                                    const DecoderInfo& info, DecodeContext* context) {
  DecodeContext local;
  DecodeContext& c = context != nullptr ? *context : local;
  const std::int64_t n = frame_output_size(info);
  const bool one_coded_plane = n > kSmallFrameBytes && !is_two_plane(info) && !raw_colour(info);
  if (!decode_frame(src, dst, info, &c)) {
    // The dispatcher's -1 for work memory not had comes through for one plane.
    return one_coded_plane && c.fault.code == Error::out_of_memory ? -1 : 0;
  }
  // The bytes decoded, with the header for data stored as it is; check_frame
  // held the largest of these to 32 bits.
  if (n <= kSmallFrameBytes) return static_cast<std::int32_t>(n + info.HeaderSize);
  const std::int64_t raw_header = raw_colour(info) ? info.HeaderSize : 0;
  if (!is_two_plane(info)) return static_cast<std::int32_t>(n + raw_header);
  return static_cast<std::int32_t>(colour_plane_bytes(info) + raw_header + alpha_plane_bytes(info));
}

bool decode_container(std::span<const std::uint8_t> src, std::span<std::uint8_t> dst, DecodeContext* context) {
  DecoderInfo info;
  return parse_header(src, info, fault_of(context)) && decode_frame(src, dst, info, context);
}

std::int32_t TevraDecodeFrame(std::span<const std::uint8_t> src, std::span<std::uint8_t> dst,
                              DecodeContext* context) {
  DecoderInfo info;
  if (!parse_header(src, info, fault_of(context))) return 0;
  return Tevra_WDecodeFrame_Low(src, dst, info, context);
}

}  // namespace kvz::detail
