// SPDX-License-Identifier: MIT
// The legacy buffer decode entries: the selector picks the stages, which the
// plane dispatcher runs on the plane stream behind the legacy header.
#include "host/legacy_entries.h"

#include <algorithm>
#include <new>

#include "common/bytes.h"
#include "frame/plane_dispatch.h"
#include "header/layout.h"

namespace kvz::detail {
namespace {

using kvz::Error;

struct Layout {
  std::size_t plane_at;       // where the plane stream begins
  std::uint32_t pixel_bytes;  // bytes a pixel
};

constexpr Layout layout_of(LegacyForm form) { return form == LegacyForm::header16 ? Layout{16, 4} : Layout{12, 2}; }

using Coding = LegacyCoding;

// W and H lie where a container header has them (header/layout.h).
constexpr std::size_t kSelectorAt = 5;

// The coding that the buffer's selector names, or Coding::none, with the
// reason, for a buffer without its whole header or a selector that names none.
Coding header_coding(std::span<const std::uint8_t> src, std::size_t plane_at, DecodeContext& context) {
  if (src.size() < plane_at) {
    const auto size = static_cast<std::int64_t>(src.size());
    refuse(&context.fault, Error::truncated_header, size, static_cast<std::int64_t>(plane_at), size);
    return Coding::none;
  }
  const Coding coding = legacy_coding(src[kSelectorAt]);
  if (coding == Coding::none) refuse(&context.fault, Error::unknown_selector, kSelectorAt, src[kSelectorAt]);
  return coding;
}

// Checks the plane stream at `plane_at` before anything is allocated or
// filled for a plane of `plane` bytes: a stage that fills the whole plane
// must be able to fill it from the stream.
bool check_stream(Coding coding, std::span<const std::uint8_t> src, std::uint64_t plane, std::size_t plane_at,
                  DecodeContext& context) {
  const std::int32_t mode = filling_mode(coding);
  if (mode == 0 || check_plane_stream(src.subspan(plane_at), mode, plane, &context.fault)) return true;
  relocate(context.fault, Region::legacy_buffer, static_cast<std::int64_t>(plane_at));
  return false;
}

// Whether the work memory of the checked stream, with the `held` bytes
// of the call, keeps to the memory limit.
bool within_memory(Coding coding, std::span<const std::uint8_t> src, std::size_t plane_at, std::uint64_t held,
                   DecodeContext& context) {
  const std::int32_t mode = filling_mode(coding);
  return within_memory(held + (mode != 0 ? plane_work_bytes(src.subspan(plane_at), mode) : 0), context);
}

// Runs the stages of `coding` on the plane stream at `plane_at` and places a
// refusal in the buffer.
bool decode_plane_stream(Coding coding, std::span<const std::uint8_t> src, std::span<std::uint8_t> dst,
                         std::uint32_t HmW, std::uint32_t _2or4, std::size_t plane_at, DecodeContext& context) {
  if (decode_legacy_plane(coding, src.subspan(plane_at), dst, HmW, _2or4, context)) return true;
  relocate(context.fault, Region::legacy_buffer, static_cast<std::int64_t>(plane_at));
  return false;
}

bool tevra_decode(std::span<const std::uint8_t> src, std::span<std::uint8_t> dst, std::uint32_t W, std::uint32_t H,
                  std::uint32_t _2or4, LegacyForm form, DecodeContext* context) {
  DecodeContext local;
  DecodeContext& c = context ? *context : local;
  const std::size_t plane_at = layout_of(form).plane_at;
  const Coding coding = header_coding(src, plane_at, c);
  if (coding == Coding::none) return false;
  // The pixel count is the 32-bit product, as the stages take it; they refuse
  // a plane that is negative as a signed count.
  const std::uint32_t HmW = W * H;
  const std::int64_t plane = std::int64_t{static_cast<std::int32_t>(HmW)} * static_cast<std::int32_t>(_2or4);
  if (plane >= 0 && !check_stream(coding, src, static_cast<std::uint64_t>(plane), plane_at, c)) return false;
  return within_memory(coding, src, plane_at, 0, c) && decode_plane_stream(coding, src, dst, HmW, _2or4, plane_at, c);
}

// Checks a whole buffer before anything is allocated or written for it: its
// header, W and H, its stream, and an output of W x H pixels and the slack
// against the limits; the call holds `held` bytes beside them.
bool check_whole(std::span<const std::uint8_t> buffer, LegacyForm form, std::uint64_t held, LegacyPlane& checked,
                 DecodeContext& context) {
  const Layout layout = layout_of(form);
  const Coding coding = header_coding(buffer, layout.plane_at, context);
  if (coding == Coding::none) return false;
  const std::uint32_t W = load_le16(buffer.data() + kWidthAt);
  const std::uint32_t H = load_le16(buffer.data() + kHeightAt);
  if (W == 0) return refuse(&context.fault, Error::zero_dimension, kWidthAt);
  if (H == 0) return refuse(&context.fault, Error::zero_dimension, kHeightAt);
  // Up to 17 GB for 16-bit W and H, which a stream that stops early leaves
  // zeros: held against the stream and the limits before allocating.
  const LegacyPlane plane{W, H, layout.pixel_bytes};
  if (!check_stream(coding, buffer, plane.bytes(), layout.plane_at, context) ||
      !within_expansion(plane.bytes(), buffer.size(), context) ||
      !within_memory(coding, buffer, layout.plane_at, held + plane.output_bytes(), context)) {
    return false;
  }
  checked = plane;
  return true;
}

// Decodes a checked buffer into `dst`, zero-filled, which holds the plane's
// output bytes.
bool decode_checked(std::span<const std::uint8_t> buffer, LegacyForm form, const LegacyPlane& plane,
                    std::span<std::uint8_t> dst, DecodeContext& context) {
  const Layout layout = layout_of(form);
  return decode_plane_stream(legacy_coding(buffer[kSelectorAt]), buffer, dst, plane.width * plane.height,
                             layout.pixel_bytes, layout.plane_at, context);
}

// Decodes a whole buffer into an output of its own; the call holds `held`
// bytes beside it (a copy of the buffer).
bool decode_whole(std::span<const std::uint8_t> buffer, LegacyForm form, std::vector<std::uint8_t>& pixels,
                  std::uint64_t held, DecodeContext& context) {
  LegacyPlane plane;
  if (!check_whole(buffer, form, held, plane, context)) return false;
  const std::uint64_t size = plane.output_bytes();
  try {
    pixels.assign(static_cast<std::size_t>(size), 0);
  } catch (const std::bad_alloc&) {
    return refuse(&context.fault, Error::out_of_memory, 0, static_cast<std::int64_t>(size));
  }
  if (!decode_checked(buffer, form, plane, pixels, context)) return false;
  pixels.resize(static_cast<std::size_t>(plane.bytes()));
  return true;
}

bool whole(std::span<const std::uint8_t> buffer, LegacyForm form, std::vector<std::uint8_t>& pixels, std::uint64_t held,
           DecodeContext* context) {
  DecodeContext local;
  const bool ok = decode_whole(buffer, form, pixels, held, context ? *context : local);
  if (!ok) pixels.clear();
  return ok;
}

void view_kv(std::span<const std::uint8_t> buffer, LegacyForm form) {
  std::vector<std::uint8_t> copy;
  std::vector<std::uint8_t> pixels;
  try {
    copy.assign(buffer.begin(), buffer.end());
  } catch (const std::bad_alloc&) {
    return;
  }
  whole(copy, form, pixels, copy.size(), nullptr);
}

}  // namespace

void TevraDecode(std::span<const std::uint8_t> src, std::span<std::uint8_t> dst, std::uint32_t W, std::uint32_t H,
                 std::uint32_t _2or4, DecodeContext* context) {
  tevra_decode(src, dst, W, H, _2or4, LegacyForm::header16, context);
}

void TevraDecode16(std::span<const std::uint8_t> src, std::span<std::uint8_t> dst, std::uint32_t W, std::uint32_t H,
                   std::uint32_t _2or4, DecodeContext* context) {
  tevra_decode(src, dst, W, H, _2or4, LegacyForm::header12, context);
}

void ViewKV(std::span<const std::uint8_t> buffer) { view_kv(buffer, LegacyForm::header16); }

void ViewKV16(std::span<const std::uint8_t> buffer) { view_kv(buffer, LegacyForm::header12); }

bool legacy_decode(std::span<const std::uint8_t> buffer, LegacyForm form, std::vector<std::uint8_t>& pixels,
                   DecodeContext* context) {
  return whole(buffer, form, pixels, 0, context);
}

bool legacy_probe(std::span<const std::uint8_t> buffer, LegacyForm form, LegacyPlane& plane, DecodeContext& context) {
  return check_whole(buffer, form, 0, plane, context);
}

bool legacy_decode_into(std::span<const std::uint8_t> buffer, LegacyForm form, std::span<std::uint8_t> dst,
                        DecodeContext& context) {
  LegacyPlane plane;
  if (!check_whole(buffer, form, 0, plane, context)) return false;
  if (dst.size() < plane.output_bytes()) {
    return refuse(&context.fault, Error::output_too_small, 0, static_cast<std::int64_t>(plane.output_bytes()),
                  static_cast<std::int64_t>(dst.size()));
  }
  const std::span<std::uint8_t> output = dst.first(static_cast<std::size_t>(plane.output_bytes()));
  std::fill(output.begin(), output.end(), std::uint8_t{0});
  return decode_checked(buffer, form, plane, output, context);
}

}  // namespace kvz::detail
