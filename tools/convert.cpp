#include "convert.h"

#include <stdexcept>

#include "kvz/decoder.h"
#include "kvz/my_kvz.h"
#include "png_import.h"
#include "report.h"

namespace kvz::tool {
namespace {

std::vector<std::uint8_t> convert_legacy(std::span<const std::uint8_t> input, kvz::LegacyLayout layout,
                                         const ConvertOptions& options) {
  kvz::LegacyImage image;
  check(kvz::decode_legacy(input, layout, image, options.limits));
  if (options.format == Format::raw) return std::move(image.pixels);
  const PixelLayout pixel = image.bytes_per_pixel == 4 ? PixelLayout::bytes4 : PixelLayout::colour16;
  return export_png(image.pixels, image.width, image.height, pixel, options.meaning);
}

}  // namespace

std::vector<std::uint8_t> convert(std::span<const std::uint8_t> input, const ConvertOptions& options) {
  if (options.legacy) return convert_legacy(input, *options.legacy, options);
  if (options.format == Format::bitmap) {
    const KVZns::Bitmap bitmap = KVZns::MyKVZ(options.limits).aKVZ(input);
    return export_png(bitmap.pixels(), static_cast<std::uint32_t>(bitmap.width()),
                      static_cast<std::uint32_t>(bitmap.height()), PixelLayout::bytes4, PixelMeaning{});
  }
  // One decoder a thread: a batch's workers each keep their work memory from file to file.
  thread_local kvz::Decoder decoder;
  kvz::Image image;
  check(decoder.decode(input, image, options.limits));
  if (options.format == Format::raw) return std::move(image.pixels);
  const KVZns::ImageInfo& info = image.header.info.Image;
  return export_png(image.pixels, static_cast<std::uint32_t>(info.Width), static_cast<std::uint32_t>(info.Height),
                    layout_of_color_type(info.ColorType), options.meaning);
}

std::vector<std::uint8_t> encode_png(std::span<const std::uint8_t> png, const EncodeOptions& options) {
  const Rgba image = import_png(png, options.max_memory_bytes);
  const std::vector<std::uint8_t> pixels =
      pixels_of(image, layout_of_color_type(static_cast<std::int32_t>(options.encode.color_type)), options.meaning);
  std::vector<std::uint8_t> container;
  check(kvz::encode(pixels, image.width, image.height, options.encode, container));
  return container;
}

}  // namespace kvz::tool
