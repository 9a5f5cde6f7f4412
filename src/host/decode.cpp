// The public decode calls: each one a header probe, then the frame decoder
// (or the legacy buffer decoder) under the caller's limits.
#include "kvz/decode.h"

#include <new>
#include <utility>

#include "host/frame_probe.h"
#include "host/legacy_entries.h"

namespace kvz {
namespace {

using KVZns::DecodeContext;

DecodeContext context_for(const Limits& limits) { return DecodeContext{limits, 0, {}}; }

Status decode_frame(std::span<const std::uint8_t> container, std::span<std::uint8_t> pixels,
                    const Limits& limits) {
  DecodeContext context = context_for(limits);
  if (KVZns::TevraDecodeFrame(container, pixels, &context) <= 0) return KVZns::status_of(context.fault);
  return {};
}

Status out_of_memory(std::uint64_t bytes) {
  return KVZns::status_of(KVZns::Fault{Error::out_of_memory, KVZns::Region::container, -1, false,
                                       static_cast<std::int64_t>(bytes)});
}

}  // namespace

Status probe(std::span<const std::uint8_t> container, Header& header, const Limits& limits) {
  DecodeContext context = context_for(limits);
  KVZns::DecoderInfo info;
  const std::int64_t n = KVZns::probe_frame(container, info, context);
  if (n < 0) return KVZns::status_of(context.fault);
  header = Header{info, static_cast<std::uint64_t>(n), static_cast<std::uint64_t>(KVZns::fixed_frame_end(info))};
  return {};
}

Status decode(std::span<const std::uint8_t> container, Image& image, const Limits& limits) {
  Image decoded;
  if (Status status = probe(container, decoded.header, limits); !status) return status;
  try {
    decoded.pixels.resize(decoded.header.decoded_size);
  } catch (const std::bad_alloc&) {
    return out_of_memory(decoded.header.decoded_size);
  }
  if (Status status = decode_frame(container, decoded.pixels, limits); !status) return status;
  image = std::move(decoded);
  return {};
}

Status decode_into(std::span<const std::uint8_t> container, std::span<std::uint8_t> pixels,
                   const Limits& limits) {
  Header header;
  if (Status status = probe(container, header, limits); !status) return status;
  return decode_frame(container, pixels, limits);
}

Status decode_legacy(std::span<const std::uint8_t> buffer, LegacyLayout layout, LegacyImage& image,
                     const Limits& limits) {
  DecodeContext context = context_for(limits);
  const bool wide = layout == LegacyLayout::header16;
  std::vector<std::uint8_t> decoded;
  if (!KVZns::legacy_decode(buffer, wide ? KVZns::LegacyForm::header16 : KVZns::LegacyForm::header12, decoded,
                            &context)) {
    return KVZns::status_of(context.fault);
  }
  // The decode has checked that the legacy header, with W and H, is there.
  image.width = buffer[6] | buffer[7] << 8;
  image.height = buffer[8] | buffer[9] << 8;
  image.bytes_per_pixel = wide ? 4 : 2;
  image.pixels = std::move(decoded);
  return {};
}

}  // namespace kvz
