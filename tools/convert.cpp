#include "convert.h"

#include <stdexcept>

#include "kvz/my_kvz.h"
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

}  // namespace kvz::tool
