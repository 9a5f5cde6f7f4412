// SPDX-License-Identifier: MIT
// Decodes one container through both public entries of the installed kvz
// and checks the pixels and one refusal. Exit status 0 when all is right.
#include <kvz/kvz.h>

#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

// Colour type 5, 4 x 4: the word FF 00 00 FF sixteen times.
const std::vector<std::uint8_t> kContainer = {
    0x4B, 0x56, 0x00, 0x05, 0x00, 0x00, 0x04, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00,
    0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0x00, 0x00, 0xFF, 0x01, 0x0F};

int failures = 0;

// Counts a failure and goes on, so one run reports every check that fails.
void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "FAILED: %s\n", what);
    ++failures;
  }
}

}  // namespace

int main() {
  std::printf("kvz %s, block kernel %s\n", KVZ_VERSION_STRING, kvz::block_kernel_name());

  const KVZns::Bitmap bitmap = KVZns::MyKVZ().aKVZ(kContainer);
  check(bitmap.width() == 4 && bitmap.height() == 4, "bitmap size");
  // Gathers all sixteen comparisons into one result, so a bad bitmap is reported once. The word
  // FF0000FF reads the same in either byte order, so this does not test the order.
  bool same = true;
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 4; ++x) same = same && bitmap.pixel(x, y) == 0xFF0000FFu;
  }
  check(same, "bitmap pixels");

  kvz::Image image;
  const kvz::Status status = kvz::decode(kContainer, image);
  // The message lives until the end of the full expression, so the pointer is valid throughout the
  // call.
  check(status.ok(), status.message().c_str());
  check(image.pixels.size() == 64 && image.header.decoded_size() == 64 && image.header.colour_type() == 5,
        "decoded size and colour type");
  for (std::size_t i = 0; i < image.pixels.size(); ++i) {
    if (image.pixels[i] != (i % 4 == 0 || i % 4 == 3 ? 0xFF : 0x00)) {
      check(false, "decoded bytes");
      // One wrong byte is enough; going on could print up to 64 equal lines.
      break;
    }
  }

  std::vector<std::uint8_t> swapped = kContainer;
  swapped[0] = 0x56, swapped[1] = 0x4B;
  try {
    KVZns::MyKVZ().aKVZ(swapped);
    // Reached only if the call above did not throw.
    check(false, "aKVZ refuses a wrong magic");
  } catch (const KVZns::DecodeError& e) {
    check(e.code() == kvz::Error::bad_magic, e.what());
    std::printf("refused as expected: %s\n", e.what());
  }
  // The same bytes through the other entry, which returns its refusal as a status instead of
  // throwing.
  const kvz::Status refused = kvz::decode(swapped, image);
  check(refused.code() == kvz::Error::bad_magic, "decode refuses a wrong magic");

  if (failures > 0) return 1;
  std::printf("ok\n");
  return 0;
}
