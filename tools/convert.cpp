#include "convert.h"

#include <stdexcept>

#include "inputs.h"
#include "kvz/decoder.h"
#include "kvz/my_kvz.h"
#include "netpbm.h"
#include "png_import.h"
#include "report.h"

namespace kvz::tool {
Converted export_picture(const Picture& picture, const ConvertOptions& options) {
  Converted out;
  switch (options.format) {
    case Format::pam: out.bytes = export_netpbm(picture, Netpbm::pam, out.lost); break;
    case Format::ppm: out.bytes = export_netpbm(picture, Netpbm::ppm, out.lost); break;
    case Format::pgm: out.bytes = export_netpbm(picture, Netpbm::pgm, out.lost); break;
    default: out.bytes = export_png(picture, options.png);
  }
  return out;
}

const char* const kExtensions = "png, pam, ppm, pgm, raw, bin";

std::optional<Format> format_of_extension(const std::string& path) {
  const std::string ext = lower_extension(path);
  if (ext == ".png") return Format::png;
  if (ext == ".pam") return Format::pam;
  if (ext == ".ppm") return Format::ppm;
  if (ext == ".pgm") return Format::pgm;
  if (ext == ".raw" || ext == ".bin") return Format::raw;
  return std::nullopt;
}

const char* extension_of(Format format) {
  switch (format) {
    case Format::pam: return ".pam";
    case Format::ppm: return ".ppm";
    case Format::pgm: return ".pgm";
    case Format::raw: return ".raw";
    default: return ".png";
  }
}

Converted convert(std::span<const std::uint8_t> input, const ConvertOptions& options) {
  if (options.legacy) {
    kvz::LegacyImage image;
    check(kvz::decode_legacy(input, *options.legacy, image, options.limits));
    if (options.format == Format::raw) return {std::move(image.pixels), {}};
    return export_picture({image.pixels, image.width, image.height, image.pixel_layout(), options.meaning}, options);
  }
  if (options.format == Format::bitmap) {
    const KVZns::Bitmap bitmap = KVZns::MyKVZ(options.limits).aKVZ(input);
    return export_picture({bitmap.pixels(), static_cast<std::uint32_t>(bitmap.width()),
                  static_cast<std::uint32_t>(bitmap.height()), PixelLayout::bytes4, PixelMeaning{}},
                 options);
  }
  // One decoder a thread: a batch's workers each keep their work memory from file to file.
  thread_local kvz::Decoder decoder;
  kvz::Image image;
  check(decoder.decode(input, image, options.limits));
  if (options.format == Format::raw) return {std::move(image.pixels), {}};
  const kvz::Header& header = image.header;
  return export_picture(
      {image.pixels, header.width(), header.height(), header.pixel_layout(), options.meaning},
      options);
}

Converted encode_image(std::span<const std::uint8_t> file, const EncodeOptions& options) {
  Rgba image = import_image(file, options.max_memory_bytes);
  Converted out{{}, std::move(image.lost)};
  // A colour type above 7 has no layout; kvz::encode refuses it by name.
  const PixelLayout layout = layout_of_colour_type(options.encode.colour_type).value_or(PixelLayout::bytes4);
  const std::vector<std::uint8_t> pixels = pixels_of(image, layout, options.meaning, out.lost);
  check(kvz::encode(pixels, image.width, image.height, options.encode, out.bytes));
  return out;
}

}  // namespace kvz::tool
