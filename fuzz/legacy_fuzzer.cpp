// SPDX-License-Identifier: MIT
// Legacy buffers. Input: the form (bit 0 of the first byte: 0 = 16-byte
// header, 4 bytes a pixel; 1 = 12-byte header, 2 bytes a pixel), then the
// buffer. kvz::decode_legacy and the internal legacy_decode agree; TevraDecode
// writes nothing past W x H x _2or4 + 4096 bytes; for the selectors that name
// the current stages the pixels are the reference decoder's.
#include "common/bytes.h"
#include "fuzz_support.h"
#include "host/legacy_entries.h"
#include "kvz/decode.h"
#include "reference_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool short_form = (data[0] & 1) != 0;
  const std::span<const std::uint8_t> buffer(data + 1, size - 1);
  // Every decode fills its whole output with zeros first: outputs up to a megabyte.
  const kvz::Limits limits{std::uint64_t(kvz_fuzz::kMaxOutput)};
  kvz::LegacyImage image;
  const kvz::Status status =
      kvz::decode_legacy(buffer, short_form ? kvz::LegacyLayout::header12 : kvz::LegacyLayout::header16, image, limits);
  const std::vector<std::uint8_t>& pixels = image.pixels;
  std::vector<std::uint8_t> internal;
  kvz::detail::DecodeContext context{limits, 0, {}};
  const bool ok = kvz::detail::legacy_decode(
      buffer, short_form ? kvz::detail::LegacyForm::header12 : kvz::detail::LegacyForm::header16, internal, &context);
  KVZ_REQUIRE(ok == status.ok() && context.fault.code == status.code());
  if (!ok) {
    kvz_fuzz::require_reason(context.fault);
    KVZ_REQUIRE(pixels.empty() && !status.message().empty());
  }
  KVZ_REQUIRE(pixels == internal);

  const std::size_t plane_at = short_form ? 12 : 16;
  if (buffer.size() < plane_at) return 0;
  const std::uint32_t W = kvz::detail::load_le16(buffer.data() + 6), H = kvz::detail::load_le16(buffer.data() + 8);
  const std::uint32_t pixel_bytes = short_form ? 2 : 4;
  const std::uint64_t plane = std::uint64_t{W} * H * pixel_bytes;
  if (ok) KVZ_REQUIRE(pixels.size() == plane);

  // The entry on its own, into the output a caller provides.
  if (plane + 4096 <= std::uint64_t(kvz_fuzz::kMaxOutput)) {
    kvz_fuzz::GuardedOutput out(static_cast<std::size_t>(plane + 4096));
    kvz::detail::DecodeContext c{limits, 0, {}};
    if (short_form) {
      kvz::detail::TevraDecode16(buffer, out.span(), W, H, pixel_bytes, &c);
    } else {
      kvz::detail::TevraDecode(buffer, out.span(), W, H, pixel_bytes, &c);
    }
    KVZ_REQUIRE(out.canary_intact());
    // The same stream refused the same way. The whole-buffer decode alone
    // checks W, H and the limits on its own output; both refuse a plane that
    // their stream could not fill, the entry in the stage when the 32-bit
    // pixel count is negative.
    const kvz::Error whole = context.fault.code;
    if (whole == kvz::Error::implausible_size) {
      KVZ_REQUIRE(c.fault.code != kvz::Error::ok);
    } else if (ok || (whole != kvz::Error::zero_dimension && whole != kvz::Error::limit_exceeded &&
                      whole != kvz::Error::expansion_exceeded)) {
      KVZ_REQUIRE(c.fault.code == whole);
    }
    const std::uint8_t selector = buffer[5];
    if (ok && (selector == 1 || selector == 17 || selector == 3 || selector == 5)) {
      KVZ_REQUIRE(kvz_fuzz::same_bytes(out.written(pixels.size()), pixels));
    }
    // The byte-array entries allocate an output of that size of their own.
    if (short_form) {
      kvz::detail::ViewKV16(buffer);
    } else {
      kvz::detail::ViewKV(buffer);
    }
  }

  // Selectors 3 and 5 (a first-stage stream) and 7 (a second-stage stream of
  // the pixels): the reference stages into an output of the plane plus 4096.
  const std::uint8_t selector = buffer[5];
  if (W == 0 || H == 0 || plane + 4096 > limits.max_memory_bytes || (selector != 3 && selector != 5 && selector != 7)) {
    return 0;
  }
  const auto stream = buffer.subspan(plane_at);
  const kvz_reference::Outcome expected =
      selector == 7 ? kvz_reference::second_stage(stream, plane + 4096)
                    : kvz_reference::first_stage(stream, static_cast<std::int32_t>(W * H),
                                                 static_cast<std::int32_t>(pixel_bytes), plane + 4096);
  // A plane that its stream could not fill is refused before decoding.
  if (status.code() == kvz::Error::implausible_size) {
    KVZ_REQUIRE(expected.error != kvz::Error::ok);
  } else {
    KVZ_REQUIRE(expected.error == status.code());
  }
  if (ok) {
    const std::size_t common = std::min(expected.bytes.size(), pixels.size());
    KVZ_REQUIRE(kvz_fuzz::same_bytes(std::span(pixels).first(common), std::span(expected.bytes).first(common)));
    for (std::size_t k = common; k < pixels.size(); ++k) KVZ_REQUIRE(pixels[k] == 0);
  }
  return 0;
}
