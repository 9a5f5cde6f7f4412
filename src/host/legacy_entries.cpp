// The legacy buffer decode entries: the selector picks the stages, which
// decode the plane stream behind the legacy header.
#include "host/legacy_entries.h"

#include <new>

#include "codec/bytes.h"
#include "codec/legacy_first_stage.h"
#include "codec/plane_codec.h"

namespace KVZns {
namespace {

using kvz::Error;

// A whole-buffer decode gives its output this many bytes beyond the plane.
constexpr std::uint64_t kOutputSlack = 4096;

struct Layout {
  std::size_t plane_at;       // where the plane stream begins
  std::uint32_t pixel_bytes;  // bytes a pixel
};

constexpr Layout layout_of(LegacyForm form) {
  return form == LegacyForm::header16 ? Layout{16, 4} : Layout{12, 2};
}

// The stages a selector names.
enum class Coding : std::uint8_t { none, second_then_first, first, second, legacy_first };

Coding coding_of(std::uint8_t selector) {
  switch (selector) {
    case 1:
    case 17: return Coding::second_then_first;
    case 3:
    case 5: return Coding::first;
    case 7: return Coding::second;
    case 9:
    case 25: return Coding::legacy_first;
    default: return Coding::none;
  }
}

bool refuse(DecodeContext& context, Error code, std::int64_t offset, std::int64_t value = 0,
            std::int64_t bound = 0) {
  context.fault = Fault{code, Region::container, offset, false, value, bound};
  return false;
}

// The coding that the buffer's selector names, or Coding::none, with the
// reason, for a buffer without its whole header or a selector that names none.
Coding header_coding(std::span<const std::uint8_t> src, std::size_t plane_at,
                     DecodeContext& context) {
  if (src.size() < plane_at) {
    const auto size = static_cast<std::int64_t>(src.size());
    refuse(context, Error::truncated_header, size, static_cast<std::int64_t>(plane_at), size);
    return Coding::none;
  }
  const Coding coding = coding_of(src[5]);
  if (coding == Coding::none) refuse(context, Error::unknown_selector, 5, src[5]);
  return coding;
}

// The plane mode of the stages that fill the whole plane from a plane
// stream, or 0 for those that may stop early and leave zeros.
std::int32_t filling_mode(Coding coding) {
  return coding == Coding::first ? 1 : coding == Coding::second_then_first ? 2 : 0;
}

// Checks the plane stream at `plane_at` before anything is allocated or
// filled for a plane of `plane` bytes: a stage that fills the whole plane
// must be able to fill it from the stream.
bool check_stream(Coding coding, std::span<const std::uint8_t> src, std::uint64_t plane, std::size_t plane_at,
                  DecodeContext& context) {
  const std::int32_t mode = filling_mode(coding);
  if (mode == 0 || check_plane_stream(src.subspan(plane_at), mode, plane, &context.fault)) return true;
  context.fault.region = Region::legacy_buffer;
  context.fault.offset += static_cast<std::int64_t>(plane_at);
  return false;
}

// Whether the temporary buffer of the checked stream, with the `held` bytes
// of the call, keeps to the memory limit.
bool within_memory(Coding coding, std::span<const std::uint8_t> src, std::size_t plane_at, std::uint64_t held,
                   DecodeContext& context) {
  const std::int32_t mode = filling_mode(coding);
  return within_memory(held + (mode != 0 ? plane_work_bytes(src.subspan(plane_at), mode) : 0), context);
}

// Runs the stages of `coding` on the plane stream at `plane_at` and places a
// refusal in the buffer.
bool decode_plane(Coding coding, std::span<const std::uint8_t> src, std::span<std::uint8_t> dst,
                  std::uint32_t HmW, std::uint32_t _2or4, std::size_t plane_at, DecodeContext& context) {
  const auto stream = src.subspan(plane_at);
  const auto count = static_cast<std::int32_t>(HmW);
  const auto bytes = static_cast<std::int32_t>(_2or4);
  Fault& fault = context.fault;
  fault = Fault{};
  bool ok = false;
  switch (coding) {
    case Coding::second_then_first:
      ok = decode_second_then_first(stream, dst, count, bytes, &context) >= 0;
      break;
    case Coding::first: ok = KV_WCodec_1st_decode(stream, dst, count, bytes, &fault) >= 0; break;
    case Coding::second: ok = KV_WCodec_2nd_decode(stream, dst, &fault) >= 0; break;
    case Coding::legacy_first:
      KV_WCodec_1st_decode_old(stream, dst, HmW, _2or4, &fault);
      ok = fault.code == Error::ok;
      break;
    case Coding::none: return false;  // refused by header_coding
  }
  if (!ok) {
    fault.region = Region::legacy_buffer;
    if (!fault.in_rebuilt_stream) fault.offset += static_cast<std::int64_t>(plane_at);
  }
  return ok;
}

void tevra_decode(std::span<const std::uint8_t> src, std::span<std::uint8_t> dst, std::uint32_t W,
                  std::uint32_t H, std::uint32_t _2or4, LegacyForm form, DecodeContext* context) {
  DecodeContext local;
  DecodeContext& c = context ? *context : local;
  const std::size_t plane_at = layout_of(form).plane_at;
  const Coding coding = header_coding(src, plane_at, c);
  if (coding == Coding::none) return;
  // The pixel count is the 32-bit product, as the stages take it; they refuse
  // a plane that is negative as a signed count.
  const std::uint32_t HmW = W * H;
  const std::int64_t plane = std::int64_t{static_cast<std::int32_t>(HmW)} * static_cast<std::int32_t>(_2or4);
  if (plane >= 0 && !check_stream(coding, src, static_cast<std::uint64_t>(plane), plane_at, c)) return;
  if (!within_memory(coding, src, plane_at, 0, c)) return;
  decode_plane(coding, src, dst, HmW, _2or4, plane_at, c);
}

// Decodes a whole buffer into an output of its own; the call holds `held`
// bytes beside it (a copy of the buffer).
bool decode_whole(std::span<const std::uint8_t> buffer, LegacyForm form, std::vector<std::uint8_t>& pixels,
                  std::uint64_t held, DecodeContext& context) {
  const Layout layout = layout_of(form);
  const Coding coding = header_coding(buffer, layout.plane_at, context);
  if (coding == Coding::none) return false;
  const std::uint32_t W = load_le16(buffer.data() + 6);
  const std::uint32_t H = load_le16(buffer.data() + 8);
  if (W == 0) return refuse(context, Error::zero_dimension, 6);
  if (H == 0) return refuse(context, Error::zero_dimension, 8);
  // Up to 17 GB for 16-bit W and H, which a stream that stops early leaves
  // zeros: held against the stream and the limits before allocating.
  const std::uint64_t plane = std::uint64_t{W} * H * layout.pixel_bytes;
  const std::uint64_t size = plane + kOutputSlack;
  if (!check_stream(coding, buffer, plane, layout.plane_at, context) ||
      !within_expansion(plane, buffer.size(), context) ||
      !within_memory(coding, buffer, layout.plane_at, held + size, context)) {
    return false;
  }
  try {
    pixels.assign(static_cast<std::size_t>(size), 0);
  } catch (const std::bad_alloc&) {
    return refuse(context, Error::out_of_memory, 0, static_cast<std::int64_t>(size));
  }
  if (!decode_plane(coding, buffer, pixels, W * H, layout.pixel_bytes, layout.plane_at, context)) return false;
  pixels.resize(static_cast<std::size_t>(plane));
  return true;
}

bool whole(std::span<const std::uint8_t> buffer, LegacyForm form, std::vector<std::uint8_t>& pixels,
           std::uint64_t held, DecodeContext* context) {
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

void TevraDecode(std::span<const std::uint8_t> src, std::span<std::uint8_t> dst, std::uint32_t W,
                 std::uint32_t H, std::uint32_t _2or4, DecodeContext* context) {
  tevra_decode(src, dst, W, H, _2or4, LegacyForm::header16, context);
}

void TevraDecode16(std::span<const std::uint8_t> src, std::span<std::uint8_t> dst, std::uint32_t W,
                   std::uint32_t H, std::uint32_t _2or4, DecodeContext* context) {
  tevra_decode(src, dst, W, H, _2or4, LegacyForm::header12, context);
}

void ViewKV(std::span<const std::uint8_t> buffer) { view_kv(buffer, LegacyForm::header16); }

void ViewKV16(std::span<const std::uint8_t> buffer) { view_kv(buffer, LegacyForm::header12); }

bool legacy_decode(std::span<const std::uint8_t> buffer, LegacyForm form,
                   std::vector<std::uint8_t>& pixels, DecodeContext* context) {
  return whole(buffer, form, pixels, 0, context);
}

}  // namespace KVZns
