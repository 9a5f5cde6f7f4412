// SPDX-License-Identifier: MIT
// The public API on a whole container: kvz::probe, kvz::decode,
// kvz::decode_into, kvz::explain and MyKVZ::aKVZ agree with each other and
// with the reference decoder, and every refusal is a Status with a code and a
// message.
#include "fuzz_support.h"
#include "kvz/kvz.h"
#include "reference_decoder.h"

namespace {

// A refusal has a code, a message and an offset in the container (or -1).
void require_refusal(const kvz::Status& status, std::size_t size) {
  KVZ_REQUIRE(!status.ok() && !status.message().empty());
  KVZ_REQUIRE(status.offset() >= -1 && status.offset() <= static_cast<std::int64_t>(size));
  KVZ_REQUIRE(std::strcmp(kvz::error_name(status.code()), "unknown") != 0);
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
    require_refusal(probed, size);
    KVZ_REQUIRE(decoded.code() == probed.code() && decoded.offset() == probed.offset());
  }
  if (!decoded.ok()) {
    require_refusal(decoded, size);
    KVZ_REQUIRE(image.pixels.empty());
  } else {
    KVZ_REQUIRE(probed.ok() && image.header.decoded_size() == header.decoded_size());
    KVZ_REQUIRE(image.pixels.size() == header.decoded_size() && header.decoded_size() <= limits.max_memory_bytes);
    const auto& i = header.info.Image;
    KVZ_REQUIRE(header.decoded_size() ==
                std::uint64_t(i.Width) * std::uint64_t(i.Height) * std::uint64_t(i.BitsPerPixel / 8));
  }

  // The reference, given room for any frame within the limit, decodes what the
  // library decodes and refuses what it refuses, with the same code.
  const kvz_reference::Outcome expected = kvz_reference::frame(src, limits.max_memory_bytes, limits);
  KVZ_REQUIRE((decoded.code() == kvz::Error::empty_input) == src.empty());
  if (!src.empty() && decoded.code() != kvz::Error::limit_exceeded) {
    KVZ_REQUIRE(expected.error == decoded.code());
    if (decoded.ok()) KVZ_REQUIRE(kvz_fuzz::same_bytes(image.pixels, expected.bytes));
  }

  if (probed.ok()) {
    kvz_fuzz::GuardedOutput out(static_cast<std::size_t>(header.decoded_size()));
    const kvz::Status into = kvz::decode_into(src, out.span(), limits);
    KVZ_REQUIRE(out.canary_intact() && into.code() == decoded.code());
    if (into.ok()) KVZ_REQUIRE(kvz_fuzz::same_bytes(out.written(image.pixels.size()), image.pixels));
  }

  // explain: decode's outcome, where a limit allows both, and an account of
  // every byte once, in file order.
  kvz::Anatomy anatomy;
  const kvz::Status explained = kvz::explain(src, anatomy, limits);
  if (decoded.code() != kvz::Error::limit_exceeded && explained.code() != kvz::Error::limit_exceeded) {
    KVZ_REQUIRE(explained.code() == decoded.code() && explained.offset() == decoded.offset());
  }
  std::uint64_t accounted = 0;
  for (const kvz::AccountPart& part : anatomy.account) {
    KVZ_REQUIRE(part.offset == accounted && part.bytes > 0);
    accounted += part.bytes;
  }
  KVZ_REQUIRE(accounted == size && anatomy.file_bytes == size);

  // MyKVZ: the decoded bytes from the bitmap's first byte, zeros after them.
  try {
    const KVZns::Bitmap bitmap = KVZns::MyKVZ(limits).aKVZ(src);
    KVZ_REQUIRE(decoded.ok());
    KVZ_REQUIRE(bitmap.width() == header.info.Image.Width && bitmap.height() == header.info.Image.Height);
    const auto pixels = bitmap.pixels();
    KVZ_REQUIRE(pixels.size() == std::size_t(bitmap.width()) * std::size_t(bitmap.height()) * 4);
    KVZ_REQUIRE(kvz_fuzz::same_bytes(pixels.first(image.pixels.size()), image.pixels));
    for (std::size_t k = image.pixels.size(); k < pixels.size(); ++k) KVZ_REQUIRE(pixels[k] == 0);
  } catch (const KVZns::DecodeError& e) {
    // Its bitmap (4 bytes a pixel) can exceed the memory limit where the
    // frame's n does not, and that is checked before the frame is decoded.
    KVZ_REQUIRE(e.code() == decoded.code() || e.code() == kvz::Error::limit_exceeded);
    KVZ_REQUIRE(!decoded.ok() || e.code() == kvz::Error::limit_exceeded);
  } catch (const std::invalid_argument&) {
    KVZ_REQUIRE(decoded.code() == kvz::Error::zero_dimension);
  }
  return 0;
}
