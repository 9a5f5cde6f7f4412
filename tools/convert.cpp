#include "convert.h"

#include <stdexcept>

#include "kvz/my_kvz.h"
#include "png_import.h"
#include "report.h"

namespace kvz::tool {
namespace {

std::vector<std::uint8_t> convert_legacy(std::span<const std::uint8_t> input, kvz::LegacyLayout layout,
                                         const ConvertOptions& options) {
  kvz::LegacyImage image;
  check(kvz::decode_legacy(input, layout, image));
  if (options.format == Format::raw) return std::move(image.pixels);
  const PixelLayout pixel = image.bytes_per_pixel == 4 ? PixelLayout::bytes4 : PixelLayout::colour16;
  return export_png(image.pixels, image.width, image.height, pixel, options.meaning);
}

}  // namespace

std::vector<std::uint8_t> convert(std::span<const std::uint8_t> input, const ConvertOptions& options) {
  if (options.legacy) return convert_legacy(input, *options.legacy, options);
  if (options.format == Format::bitmap) {
    const KVZns::Bitmap bitmap = KVZns::MyKVZ().aKVZ(input);
    return export_png(bitmap.pixels(), static_cast<std::uint32_t>(bitmap.width()),
                      static_cast<std::uint32_t>(bitmap.height()), PixelLayout::bytes4, PixelMeaning{});
  }
  kvz::Image image;
  check(kvz::decode(input, image));
  if (options.format == Format::raw) return std::move(image.pixels);
  const KVZns::ImageInfo& info = image.header.info.Image;
  return export_png(image.pixels, static_cast<std::uint32_t>(info.Width), static_cast<std::uint32_t>(info.Height),
                    layout_of_color_type(info.ColorType), options.meaning);
}

namespace {

std::vector<std::uint8_t> encode_as(const Rgba& image, const kvz::EncodeOptions& options, const PixelMeaning& meaning) {
  const std::vector<std::uint8_t> pixels =
      pixels_of(image, layout_of_color_type(static_cast<std::int32_t>(options.color_type)), meaning);
  std::vector<std::uint8_t> container;
  check(kvz::encode(pixels, image.width, image.height, options, container));
  return container;
}

bool opaque(const Rgba& image) {
  for (std::size_t i = 3; i < image.pixels.size(); i += 4) {
    if (image.pixels[i] != 255) return false;
  }
  return true;
}

}  // namespace

std::vector<std::uint8_t> encode_png(std::span<const std::uint8_t> png, const EncodeOptions& options) {
  const Rgba image = import_png(png);
  kvz::EncodeOptions chosen = options.encode;
  // Three bytes a pixel line up with the 16-bit units less well than four,
  // but spend no unit on alpha: on photos either can be the smaller. The
  // sizes of the level below choose, at a fraction of this level's time.
  if (options.open_type && chosen.level != kvz::Level::fast && opaque(image)) {
    kvz::EncodeOptions four = chosen, three = chosen;
    four.level = three.level = chosen.level == kvz::Level::best ? kvz::Level::standard : kvz::Level::fast;
    three.color_type = 1;
    if (encode_as(image, three, options.meaning).size() < encode_as(image, four, options.meaning).size()) {
      chosen.color_type = 1;
    }
  }
  return encode_as(image, chosen, options.meaning);
}

}  // namespace kvz::tool
