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

void check(int result) {
  if (result != 0) throw std::runtime_error(std::string("not a readable PNG: ") + spng_strerror(result));
}

bool starts_with(std::span<const std::uint8_t> file, std::string_view magic, std::size_t at = 0) {
  return file.size() >= at + magic.size() && std::memcmp(file.data() + at, magic.data(), magic.size()) == 0;
}

constexpr std::string_view kPngSignature{"\x89PNG\r\n\x1a\n", 8};

// The name of a well-known image format that the file starts as, or nullptr.
const char* known_format(std::span<const std::uint8_t> file) {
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

Rgba import_png(std::span<const std::uint8_t> png) {
  std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> ctx(spng_ctx_new(0), spng_ctx_free);
  if (!ctx) throw std::bad_alloc();
  check(spng_set_png_buffer(ctx.get(), png.data(), png.size()));
  spng_ihdr ihdr{};
  check(spng_get_ihdr(ctx.get(), &ihdr));
  std::size_t size = 0;
  check(spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &size));
  Rgba image{ihdr.width, ihdr.height, std::vector<std::uint8_t>(size), {}};
  check(spng_decode_image(ctx.get(), image.pixels.data(), size, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS));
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
  if (!chunks.empty()) image.lost.push_back("colour metadata not kept:" + chunks);
  return image;
}

Rgba import_image(std::span<const std::uint8_t> file) {
  if (starts_with(file, kPngSignature)) return import_png(file);
  if (is_netpbm(file)) return import_netpbm(file);
  const char* format = known_format(file);
  throw std::runtime_error(std::string(format ? format : "not an image it knows") +
                           "; kvz reads PNG and binary netpbm (PGM, PPM, PAM) images");
}

std::vector<std::uint8_t> pixels_of(const Rgba& image, PixelLayout layout, PixelMeaning meaning,
                                    std::vector<std::string>& lost) {
  std::vector<std::uint8_t> out(image.pixels.size() / 4 * bytes_per_pixel(layout));
  from_rgba8(image.pixels, layout, meaning, out);
  // What the layout kept, read back the way the export reads it.
  std::vector<std::uint8_t> back(image.pixels.size());
  to_rgba8(out, layout, meaning, back);
  bool alpha = false, bits = false;
  for (std::size_t i = 0; i < back.size(); i += 4) {
    alpha = alpha || back[i + 3] != image.pixels[i + 3];
    bits = bits || !std::equal(&back[i], &back[i] + 3, &image.pixels[i]);
  }
  if (alpha) lost.emplace_back("alpha dropped: the colour type has none");
  if (bits) lost.emplace_back("colours cut to the colour type's 5- and 6-bit channels");
  return out;
}

}  // namespace kvz::tool
