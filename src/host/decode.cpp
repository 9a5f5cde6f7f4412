// SPDX-License-Identifier: MIT
// The public decode calls: each one a header probe, then the frame decoder
// (or the legacy buffer decoder) under the caller's limits.
#include "kvz/decode.h"
#include "kvz/decoder.h"

#include <new>
#include <optional>
#include <utility>

#include "codec/plane_codec.h"
#include "common/bytes.h"
#include "frame/frame_decode.h"
#include "frame/side_thread.h"
#include "host/frame_probe.h"
#include "host/legacy_entries.h"

namespace kvz {
namespace {

using kvz::detail::DecodeContext;

// Builds a DecodeContext from the caller's limits, hands it to a detail function that probes or
// decodes, and turns the fault left there into a Status. The container decodes that do not salvage
// probe first and then decode under a second context. One-shot and Decoder calls share
// decode_image and decode_pixels and differ in the Keeps they pass. Images are filled in a local
// and moved out late, so a failed decode leaves the caller's image alone; salvage can return an
// image together with a refusal.
DecodeContext context_for(const Limits& limits) { return DecodeContext{limits, 0, {}}; }

// The work memory and the side thread of a Decoder; none for the one-shot calls.
struct Keeps {
  kvz::detail::Scratch* scratch = nullptr;
  kvz::detail::SideThread* side = nullptr;
};

DecodeContext context_for(const Limits& limits, Keeps keeps) {
  DecodeContext context = context_for(limits);
  context.scratch = keeps.scratch;
  context.side = keeps.side;
  return context;
}

// A Decoder's keeps, once what the frame in `container` will not reuse under
// `limits` has gone: at the call's start, before anything is allocated.
Keeps fitted(Keeps keeps, std::span<const std::uint8_t> container, const Limits& limits) {
  // This context just carries the limits and the keeps to fit_kept_work. It is dropped with
  // whatever fault it may hold, since the probe that follows reports on the container itself. The
  // same pointers are returned so that the call can stand in an argument list.
  DecodeContext context = context_for(limits, keeps);
  kvz::detail::fit_kept_work(container, context);
  return keeps;
}

Status decode_frame(std::span<const std::uint8_t> container, std::span<std::uint8_t> pixels, const Limits& limits,
                    Keeps keeps) {
  DecodeContext context = context_for(limits, keeps);
  if (!kvz::detail::decode_container(container, pixels, &context)) return kvz::detail::status_of(context.fault);
  return {};
}

// A refusal that concerns no byte of the input: memory not had, an argument.
Status refusal(Error code, std::int64_t value) {
  return kvz::detail::status_of(kvz::detail::Fault{code, kvz::detail::Region::container, -1, false, value});
}

}  // namespace

Status probe(std::span<const std::uint8_t> container, Header& header, const Limits& limits) {
  DecodeContext context = context_for(limits);
  KVZns::DecoderInfo info;
  // The caller's header is written after the probe passes, so a refusal leaves it as it was.
  if (!kvz::detail::probe_frame(container, info, context)) return kvz::detail::status_of(context.fault);
  header = Header{info, static_cast<std::uint64_t>(kvz::detail::fixed_frame_end(info))};
  return {};
}

Status probe_header(std::span<const std::uint8_t> head, std::uint64_t container_size, Header& header,
                    const Limits& limits) {
  DecodeContext context = context_for(limits);
  KVZns::DecoderInfo info;
  if (!kvz::detail::probe_header(head, container_size, info, context)) return kvz::detail::status_of(context.fault);
  header = Header{info, static_cast<std::uint64_t>(kvz::detail::fixed_frame_end(info))};
  return {};
}

namespace {

Status decode_image(std::span<const std::uint8_t> container, Image& image, const Limits& limits, Keeps keeps) {
  Image decoded;
  if (Status status = probe(container, decoded.header, limits); !status) return status;
  try {
    decoded.pixels.resize(decoded.header.decoded_size());
  } catch (const std::bad_alloc&) {
    return refusal(Error::out_of_memory, static_cast<std::int64_t>(decoded.header.decoded_size()));
  }
  if (Status status = decode_frame(container, decoded.pixels, limits, keeps); !status) return status;
  image = std::move(decoded);
  return {};
}

Status decode_pixels(std::span<const std::uint8_t> container, std::span<std::uint8_t> pixels, const Limits& limits,
                     Keeps keeps) {
  Header header;
  // Probing first means that a frame refused here leaves pixels untouched. The header is then
  // dropped, and the length of pixels is left to decode_container, which gets the span whole.
  if (Status status = probe(container, header, limits); !status) return status;
  return decode_frame(container, pixels, limits, keeps);
}

}  // namespace

Status decode(std::span<const std::uint8_t> container, Image& image, const Limits& limits) {
  return decode_image(container, image, limits, {});
}

Status decode_into(std::span<const std::uint8_t> container, std::span<std::uint8_t> pixels, const Limits& limits) {
  return decode_pixels(container, pixels, limits, {});
}

Status decode(std::span<const std::uint8_t> container, Image& image, SalvageReport& report, const Limits& limits) {
  DecodeContext context = context_for(limits);
  Image salvaged;
  const std::int64_t rows = kvz::detail::salvage_frame(container, salvaged.pixels, context);
  KVZns::DecoderInfo info;
  report = SalvageReport{};
  // The header is parsed again without a fault argument, so context.fault keeps the reason that
  // salvage left. If the parse fails, report.rows stays at its reset value.
  if (kvz::detail::parse_header(container, info)) {
    salvaged.header = Header{info, static_cast<std::uint64_t>(kvz::detail::fixed_frame_end(info))};
    report.rows = salvaged.header.height();
  }
  report.rows_salvaged = static_cast<std::uint32_t>(rows);
  if (context.fault.code != Error::ok) report.refusal = kvz::detail::status_of(context.fault);
  const std::int64_t stop = report.refusal.offset();
  // Bytes count as used up to the refusal's offset if that lies inside the container, else the
  // whole container counts. In 1000 bytes, a refusal at 640 gives 640, while one at -1, as for a
  // fault in a rebuilt stream, gives 1000.
  report.bytes_used = stop >= 0 && static_cast<std::uint64_t>(stop) < container.size()
                          ? static_cast<std::uint64_t>(stop)
                          : container.size();
  // With at least one row saved the image is replaced even when a refusal is returned below; with
  // none the caller's image stays as it was.
  if (rows > 0) image = std::move(salvaged);
  return report.refusal;
}

Decoder::Decoder() : Decoder(1) {}
// A count of 2 or more gives one SideThread, so 8 acts like 2; 0 and 1 give none and leave side_
// null.
Decoder::Decoder(unsigned threads)
    : scratch_(std::make_unique<kvz::detail::Scratch>()),
      side_(threads >= 2 ? std::make_unique<kvz::detail::SideThread>() : nullptr) {}
Decoder::~Decoder() = default;
Decoder::Decoder(Decoder&&) noexcept = default;
Decoder& Decoder::operator=(Decoder&&) noexcept = default;

Status Decoder::decode(std::span<const std::uint8_t> container, Image& image, const Limits& limits) {
  // fitted is an argument and so runs before decode_image starts, even for a container that the
  // probe then refuses.
  return decode_image(container, image, limits, fitted({scratch_.get(), side_.get()}, container, limits));
}

Status Decoder::decode_into(std::span<const std::uint8_t> container, std::span<std::uint8_t> pixels,
                            const Limits& limits) {
  return decode_pixels(container, pixels, limits, fitted({scratch_.get(), side_.get()}, container, limits));
}

namespace {

// The form that `layout` names; nothing for a value that is neither.
std::optional<kvz::detail::LegacyForm> form_of(LegacyLayout layout) {
  switch (layout) {
    case LegacyLayout::header16: return kvz::detail::LegacyForm::header16;
    case LegacyLayout::header12: return kvz::detail::LegacyForm::header12;
  }
  return std::nullopt;
}

Status unknown_layout(LegacyLayout layout) {
  return refusal(Error::unknown_legacy_layout, static_cast<std::int64_t>(layout));
}

}  // namespace

Status decode_legacy(std::span<const std::uint8_t> buffer, LegacyLayout layout, LegacyImage& image,
                     const Limits& limits) {
  const auto form = form_of(layout);
  if (!form) return unknown_layout(layout);
  DecodeContext context = context_for(limits);
  std::vector<std::uint8_t> decoded;
  if (!kvz::detail::legacy_decode(buffer, *form, decoded, &context)) {
    return kvz::detail::status_of(context.fault);
  }
  // The decode has checked that the legacy header, with W and H, is there.
  image.width = kvz::detail::load_le16(&buffer[6]);
  image.height = kvz::detail::load_le16(&buffer[8]);
  image.bytes_per_pixel = layout == LegacyLayout::header16 ? 4 : 2;
  // legacy_decode has cut the slack off again: 320 x 200 pixels at 4 bytes are decoded into 260096
  // bytes and leave 256000 here.
  image.pixels = std::move(decoded);
  return {};
}

Status probe_legacy(std::span<const std::uint8_t> buffer, LegacyLayout layout, LegacyImage& image,
                    const Limits& limits) {
  const auto form = form_of(layout);
  if (!form) return unknown_layout(layout);
  DecodeContext context = context_for(limits);
  kvz::detail::LegacyPlane plane;
  // Runs the checks of legacy_decode without decoding; image.pixels is not touched and may still
  // hold an earlier result.
  if (!kvz::detail::legacy_probe(buffer, *form, plane, context)) return kvz::detail::status_of(context.fault);
  image.width = plane.width;
  image.height = plane.height;
  image.bytes_per_pixel = plane.pixel_bytes;
  return {};
}

Status decode_legacy_into(std::span<const std::uint8_t> buffer, LegacyLayout layout, std::span<std::uint8_t> pixels,
                          const Limits& limits) {
  const auto form = form_of(layout);
  if (!form) return unknown_layout(layout);
  DecodeContext context = context_for(limits);
  // pixels must hold the slack as well as the plane: 320 x 200 in the 12-byte form needs 128000 +
  // 4096 = 132096 bytes, or the call is refused before a byte is written.
  if (!kvz::detail::legacy_decode_into(buffer, *form, pixels, context)) {
    return kvz::detail::status_of(context.fault);
  }
  return {};
}

const char* block_kernel_name() noexcept { return kvz::detail::block_kernel_name(kvz::detail::best_block_kernel()); }

}  // namespace kvz
