// SPDX-License-Identifier: MIT
#include "png_import.h"

#include <spng.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

#include "netpbm.h"

namespace kvz::tool {
namespace {

// libspng's limit on one chunk and on all the ancillary chunks it keeps,
// text counted inflated; the tool uses none of them.
constexpr std::size_t kMetadataBytes = std::size_t{64} << 20;

// Every libspng result in the import goes through here, so a failed call ends it with an
// exception. The chunk limit is tested first so that its message can name the limit instead of
// libspng's general wording.
void check(int result) {
  if (result == SPNG_ECHUNK_LIMITS) {
    throw std::runtime_error("PNG metadata past the " + std::to_string(kMetadataBytes) + "-byte limit");
  }
  if (result != 0) throw std::runtime_error(std::string("not a readable PNG: ") + spng_strerror(result));
}
// Deflate gives at most 1032 bytes for each byte of its stream.
constexpr std::uint64_t kMostInflatedPerByte = 1032;

std::string size_of(const spng_ihdr& ihdr) {
  return "PNG of " + std::to_string(ihdr.width) + " x " + std::to_string(ihdr.height);
}

// Refuses, before anything is allocated for them, pixels that the frame
// cannot hold, that need more than `max_bytes` as RGBA, or that a file of
// `file_size` bytes cannot code.
void check_size(spng_ctx* ctx, const spng_ihdr& ihdr, std::size_t file_size, std::uint64_t max_bytes) {
  // Both sides are bounded before they are multiplied. At most 65535 x 65535 x 4 = 17,179,344,900
  // bytes can result, which overflows 32 bits but not the 64-bit product below.
  if (ihdr.width > 65535 || ihdr.height > 65535) {
    throw std::runtime_error(size_of(ihdr) + ": more than 65535 pixels a side");
  }
  const std::uint64_t rgba = std::uint64_t{ihdr.width} * ihdr.height * 4;
  if (rgba > max_bytes) {
    throw std::runtime_error(size_of(ihdr) + " needs " + std::to_string(rgba) + " bytes, more than the " +
                             std::to_string(max_bytes) + "-byte memory limit");
  }
  // The size in the PNG's own format, not as RGBA, is what the file has to code. Eight 1-bit grey
  // pixels are 1 byte here but 32 as RGBA, so testing the RGBA size would refuse good files.
  std::size_t coded = 0;
  check(spng_decoded_image_size(ctx, SPNG_FMT_PNG, &coded));
  // A file of 1,000 bytes can yield at most 1,032,000 bytes of pixels, so a header that claims
  // more is refused without decoding.
  if (coded > kMostInflatedPerByte * file_size) {
    throw std::runtime_error(size_of(ihdr) + ": its " + std::to_string(coded) +
                             " bytes of pixels cannot come from a file of " + std::to_string(file_size) + " bytes");
  }
}

// A palette image as RGBA, every index checked against the palette, which
// libspng's own expansion does not do.
std::vector<std::uint8_t> expand_palette(spng_ctx* ctx, const spng_ihdr& ihdr, std::size_t rgba_size) {
  spng_plte plte{};
  check(spng_get_plte(ctx, &plte));
  spng_trns trns{};
  // A palette image need not have tRNS. Zero entries then make every pixel opaque in the loop
  // below.
  if (spng_get_trns(ctx, &trns) != 0) trns.n_type3_entries = 0;
  std::size_t size = 0;
  check(spng_decoded_image_size(ctx, SPNG_FMT_PNG, &size));
  // SPNG_FMT_PNG keeps the indices packed as in the file, so at depths under 8 one byte holds
  // several pixels.
  std::vector<std::uint8_t> indices(size);
  check(spng_decode_image(ctx, indices.data(), size, SPNG_FMT_PNG, 0));

  std::vector<std::uint8_t> rgba(rgba_size);
  const unsigned depth = ihdr.bit_depth;
  // Each row starts on a whole byte: 10 pixels at 2 bits take 20 bits, so 3 bytes, and the last 4
  // bits are padding that the loop never reads. That is why `bit` restarts at 0 for each row.
  const std::size_t row_bytes = size / ihdr.height;
  std::uint8_t* out = rgba.data();
  for (std::uint32_t y = 0; y < ihdr.height; ++y) {
    const std::uint8_t* row = &indices[y * row_bytes];
    for (std::size_t x = 0, bit = 0; x < ihdr.width; ++x, bit += depth, out += 4) {
      // The leftmost pixel is in the high bits. At depth 2, pixel 5 has bit = 10: byte 1, shifted
      // right by 8 - 2 - 2 = 4 and masked with 3. At depth 8 the shift is 0 and the mask 255.
      const unsigned index = row[bit / 8] >> (8 - depth - bit % 8) & ((1u << depth) - 1);
      // PLTE may hold fewer colours than the depth can number: with 5 colours at depth 4, indices
      // 5 to 15 fit in the bits but name no colour.
      if (index >= plte.n_entries) {
        throw std::runtime_error("pixel (" + std::to_string(x) + ", " + std::to_string(y) + ") has palette index " +
                                 std::to_string(index) + ", past the " + std::to_string(plte.n_entries) +
                                 " colours of PLTE");
      }
      const spng_plte_entry& colour = plte.entries[index];
      out[0] = colour.red;
      out[1] = colour.green;
      out[2] = colour.blue;
      // tRNS may be shorter than the palette. With 3 alphas for 5 colours, indices 3 and 4 are
      // opaque.
      out[3] = index < trns.n_type3_entries ? trns.type3_alpha[index] : 255;
    }
  }
  return rgba;
}

// The length is compared first, so a short or empty file gives false and memcmp stays inside the
// span.
bool starts_with(std::span<const std::uint8_t> file, std::string_view magic, std::size_t at = 0) {
  return file.size() >= at + magic.size() && std::memcmp(file.data() + at, magic.data(), magic.size()) == 0;
}

constexpr std::string_view kPngSignature{"\x89PNG\r\n\x1a\n", 8};

// The name of a well-known image format that the file starts as, or nullptr.
const char* known_format(std::span<const std::uint8_t> file) {
  // Used only to word the refusal in import_image(), so a short prefix such as "BM" is enough: a
  // wrong match changes the message, not whether the file is read.
  if (starts_with(file, "KV")) return "a KV container";
  if (starts_with(file, "\xFF\xD8\xFF")) return "a JPEG image";
  if (starts_with(file, "GIF8")) return "a GIF image";
  if (starts_with(file, "RIFF") && starts_with(file, "WEBP", 8)) return "a WebP image";
  if (starts_with(file, "BM")) return "a BMP image";
  if (starts_with(file, "II*") || starts_with(file, "MM")) return "a TIFF image";
  if (starts_with(file, "qoif")) return "a QOI image";
  if (starts_with(file, "P1") || starts_with(file, "P2") || starts_with(file, "P3") || starts_with(file, "P4")) {
    return "a plain-text or 1-bit netpbm image";
  }
  return nullptr;
}

}  // namespace

Rgba import_png(std::span<const std::uint8_t> png, std::uint64_t max_bytes) {
  std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> ctx(spng_ctx_new(0), spng_ctx_free);
  if (!ctx) throw std::bad_alloc();
  // The first action is for critical chunks, the second for ancillary ones, so a bad CRC in mere
  // metadata also ends the import. This and the chunk limits are set before the first chunk is
  // read.
  check(spng_set_crc_action(ctx.get(), SPNG_CRC_ERROR, SPNG_CRC_ERROR));
  check(spng_set_chunk_limits(ctx.get(), kMetadataBytes, kMetadataBytes));
  check(spng_set_png_buffer(ctx.get(), png.data(), png.size()));
  spng_ihdr ihdr{};
  check(spng_get_ihdr(ctx.get(), &ihdr));
  // Must come before the buffers below are sized, since both branches allocate from the header's
  // dimensions.
  check_size(ctx.get(), ihdr, png.size(), max_bytes);
  std::size_t size = 0;
  check(spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &size));
  Rgba image{ihdr.width, ihdr.height, {}, {}};
  if (ihdr.color_type == SPNG_COLOR_TYPE_INDEXED) {
    image.pixels = expand_palette(ctx.get(), ihdr, size);
  } else {
    image.pixels.resize(size);
    // SPNG_DECODE_TRNS applies a tRNS colour key as alpha; without it those pixels would come out
    // opaque.
    check(spng_decode_image(ctx.get(), image.pixels.data(), size, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS));
  }
  // The last image chunk's CRC, and the chunks after it, are read only here.
  check(spng_decode_chunks(ctx.get()));
  if (ihdr.bit_depth == 16) image.lost.emplace_back("16-bit channels cut to 8");
  std::string chunks;
  double gamma = 0;
  spng_chrm chrm{};
  spng_iccp iccp{};
  std::uint8_t intent = 0;
  if (spng_get_gama(ctx.get(), &gamma) == 0) chunks += " gAMA";
  if (spng_get_chrm(ctx.get(), &chrm) == 0) chunks += " cHRM";
  if (spng_get_iccp(ctx.get(), &iccp) == 0) chunks += " iCCP";
  if (spng_get_srgb(ctx.get(), &intent) == 0) chunks += " sRGB";
  // Each name brings its own leading space, so gAMA and sRGB together give "colour metadata not
  // kept: gAMA sRGB".
  if (!chunks.empty()) image.lost.push_back("colour metadata not kept:" + chunks);
  return image;
}

Rgba import_image(std::span<const std::uint8_t> file, std::uint64_t max_bytes) {
  if (starts_with(file, kPngSignature)) return import_png(file, max_bytes);
  if (is_netpbm(file)) return import_netpbm(file, max_bytes);
  const char* format = known_format(file);
  throw std::runtime_error(std::string(format ? format : "not an image it knows") +
                           "; kvz reads PNG and binary netpbm (PGM, PPM, PAM) images");
}

std::vector<std::uint8_t> pixels_of(const Rgba& image, PixelLayout layout, PixelMeaning meaning,
                                    std::vector<std::string>& lost) {
  // The image has 4 bytes a pixel: 40 bytes are 10 pixels, which take 20 bytes in a 2-byte layout.
  std::vector<std::uint8_t> out(image.pixels.size() / 4 * bytes_per_pixel(layout));
  from_rgba8(image.pixels, layout, meaning, out);
  // What the layout kept, read back the way the export reads it.
  std::vector<std::uint8_t> back(image.pixels.size());
  // Comparing after a round trip reports only real losses: an opaque image loses nothing in a
  // layout without alpha, if that reads back as 255.
  to_rgba8(out, layout, meaning, back);
  bool alpha = false, bits = false;
  // Both flags stay set once any pixel differs, so each warning is added at most once for the
  // whole image.
  for (std::size_t i = 0; i < back.size(); i += 4) {
    alpha = alpha || back[i + 3] != image.pixels[i + 3];
    bits = bits || !std::equal(&back[i], &back[i] + 3, &image.pixels[i]);
  }
  if (alpha) lost.emplace_back("alpha dropped: the colour type has none");
  if (bits) lost.emplace_back("colours cut to the colour type's 5- and 6-bit channels");
  return out;
}

}  // namespace kvz::tool
