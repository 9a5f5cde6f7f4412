#include "convert.h"

#include <stdexcept>

#include "kvz/my_kvz.h"
#include "report.h"

namespace kvz::tool {
namespace {

std::vector<std::uint8_t> convert_legacy(std::span<const std::uint8_t> input, kvz::LegacyLayout layout,
                                         const ConvertOptions& options) {
  std::vector<std::uint8_t> pixels;
  check(kvz::decode_legacy(input, layout, pixels));
  if (options.format == Format::raw) return pixels;
  // decode_legacy does not report the size; it has checked that the legacy
  // header, with W and H at bytes 6 to 9, is there.
  const std::uint32_t W = input[6] | input[7] << 8;
  const std::uint32_t H = input[8] | input[9] << 8;
  const PixelLayout pixel = layout == kvz::LegacyLayout::header16 ? PixelLayout::bytes4 : PixelLayout::colour16;
  return export_png(pixels, W, H, pixel, options.meaning);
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
