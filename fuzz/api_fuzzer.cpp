// The public API on a whole container: kvz::probe, kvz::decode,
// kvz::decode_into and MyKVZ::aKVZ agree with each other and with the
// reference decoder, and every refusal is a Status with a code and a message.
#include "fuzz_support.h"
#include "kvz/kvz.h"
#include "reference_decoder.h"

using kvz_fuzz::require;

namespace {

void require_refusal(const kvz::Status& status) {
  require(!status.ok() && status.offset() >= -1 && !status.message().empty());
  require(std::strcmp(kvz::error_name(status.code()), "unknown") != 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> src(data, size);
  const kvz::Limits limits{kvz_fuzz::kMaxAllocation};
  kvz::Header header;
  const kvz::Status probed = kvz::probe(src, header, limits);
  kvz::Image image;
  const kvz::Status decoded = kvz::decode(src, image, limits);
  if (!probed.ok()) {
    require_refusal(probed);
    require(decoded.code() == probed.code() && decoded.offset() == probed.offset());
  }
  if (!decoded.ok()) {
    require_refusal(decoded);
    require(image.pixels.empty());
  } else {
    require(probed.ok() && image.header.decoded_size == header.decoded_size);
    require(image.pixels.size() == header.decoded_size && header.decoded_size <= limits.max_output_bytes);
    const auto& i = header.info.Image;
    require(header.decoded_size == std::uint64_t(i.Width) * std::uint64_t(i.Height) * std::uint64_t(i.BitsPerPixel / 8));
  }

  // The reference, given room for any frame within the limit, decodes what the
  // library decodes and refuses what it refuses, with the same code.
  const kvz_reference::Outcome expected = kvz_reference::frame(src, limits.max_output_bytes, limits.max_output_bytes);
  require((decoded.code() == kvz::Error::empty_input) == src.empty());
  if (!src.empty() && decoded.code() != kvz::Error::limit_exceeded) {
    require(expected.error == decoded.code());
    if (decoded.ok()) require(kvz_fuzz::same_bytes(image.pixels, expected.bytes));
  }

  if (probed.ok()) {
    kvz_fuzz::GuardedOutput out(static_cast<std::size_t>(header.decoded_size));
    const kvz::Status into = kvz::decode_into(src, out.span(), limits);
    require(out.canary_intact() && into.code() == decoded.code());
    if (into.ok()) require(kvz_fuzz::same_bytes(out.written(image.pixels.size()), image.pixels));
  }

  // MyKVZ: the decoded bytes from the bitmap's first byte, zeros after them.
  try {
    const KVZns::Bitmap bitmap = KVZns::MyKVZ(limits).aKVZ(src);
    require(decoded.ok());
    require(bitmap.width() == header.info.Image.Width && bitmap.height() == header.info.Image.Height);
    const auto pixels = bitmap.pixels();
    require(pixels.size() == std::size_t(bitmap.width()) * std::size_t(bitmap.height()) * 4);
    require(kvz_fuzz::same_bytes(pixels.first(image.pixels.size()), image.pixels));
    for (std::size_t k = image.pixels.size(); k < pixels.size(); ++k) require(pixels[k] == 0);
  } catch (const KVZns::DecodeError& e) {
    // A frame within the decode limit can still be refused for its bitmap.
    require(decoded.ok() ? e.code() == kvz::Error::limit_exceeded : e.code() == decoded.code());
  } catch (const std::invalid_argument&) {
    require(decoded.code() == kvz::Error::zero_dimension);
  }
  return 0;
}
