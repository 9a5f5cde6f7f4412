// SPDX-License-Identifier: MIT
#include "convert.h"

#include <algorithm>
#include <stdexcept>
#include <string>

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
    if (options.format == Format::raw) return {std::move(image.pixels), {}, {}};
    return export_picture({image.pixels, image.width, image.height, image.pixel_layout(), options.meaning}, options);
  }
  if (options.format == Format::bitmap) {
    const KVZns::Bitmap bitmap = KVZns::MyKVZ(options.limits).aKVZ(input);
    return export_picture({bitmap.pixels(), static_cast<std::uint32_t>(bitmap.width()),
                           static_cast<std::uint32_t>(bitmap.height()), PixelLayout::bytes4, PixelMeaning{}},
                          options);
  }
  kvz::Image image;
  std::optional<kvz::SalvageReport> salvaged;
  if (options.salvage) {
    kvz::SalvageReport report;
    if (!kvz::decode(input, image, report, options.limits) && report.rows_salvaged == 0) {
      throw Salvaged(report);
    }
    salvaged = report;
  } else {
    // A decoder of its own: what it would keep for the next file would lie
    // outside the memory that the run's jobs share.
    kvz::Decoder decoder(options.threads);
    check(decoder.decode(input, image, options.limits));
  }
  Converted out;
  if (options.format == Format::raw) {
    out.bytes = std::move(image.pixels);
  } else {
    const kvz::Header& header = image.header;
    Picture picture{image.pixels, header.width(), header.height(), header.pixel_layout(), options.meaning};
    if (salvaged) picture.kept_rows = salvaged->rows_salvaged;
    out = export_picture(picture, options);
  }
  out.salvage = salvaged;
  return out;
}

namespace {

// 40112 as "40,112".
std::string with_commas(std::uint64_t value) {
  const std::string digits = std::to_string(value);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

}  // namespace

std::string salvage_summary(const kvz::SalvageReport& report) {
  const std::string stop = "stopped at byte " + with_commas(report.bytes_used) + ": " + report.refusal.message();
  if (report.rows_salvaged == 0) return "nothing to salvage, nothing written; " + stop;
  const std::uint64_t percent = report.rows == 0 ? 0 : std::uint64_t{100} * report.rows_salvaged / report.rows;
  return "kept " + with_commas(report.rows_salvaged) + " of " + with_commas(report.rows) + " rows (" +
         std::to_string(percent) + " %); " + stop;
}

kvz::Limits limits_beside(const kvz::Limits& limits, std::uint64_t input_bytes) {
  kvz::Limits beside = limits;
  beside.max_memory_bytes -= std::min(input_bytes, limits.max_memory_bytes);
  return beside;
}

void check_beside(const kvz::Status& status, const kvz::Limits& limits, std::uint64_t input_bytes) {
  if (status.code() != kvz::Error::limit_exceeded || input_bytes == 0) return check(status);
  throw Refused(kvz::Status(status.code(),
                            status.message() + " (--max-memory " + std::to_string(limits.max_memory_bytes) +
                                " less the " + std::to_string(input_bytes) + " bytes its input holds)",
                            status.offset()));
}

std::uint64_t memory_needed(std::span<const std::uint8_t> input, std::uint64_t input_bytes,
                            const ConvertOptions& options) {
  kvz::Limits limits = limits_beside(options.limits, input_bytes);
  const std::uint64_t most = limits.max_memory_bytes;
  // A salvage takes a damaged file, which probe refuses; it keeps to the limit itself.
  if (options.salvage) return most;
  // The checks that the decode makes before it allocates, under `limits`,
  // and the output's bytes, which it needs at least.
  std::uint64_t output = 0, bitmap = 0;
  const auto probe = [&] {
    if (options.legacy) {
      kvz::LegacyImage image;
      const kvz::Status status = kvz::probe_legacy(input, *options.legacy, image, limits);
      output = std::uint64_t{image.width} * image.height * image.bytes_per_pixel;
      return status;
    }
    kvz::Header header;
    const kvz::Status status = kvz::probe(input, header, limits);
    output = header.decoded_size();
    bitmap = std::uint64_t{4} * header.width() * header.height();
    return status;
  };
  check_beside(probe(), options.limits, input_bytes);
  // The least limit that the checks take lies between the output's size and `most`.
  std::uint64_t low = output, high = most;
  while (low < high) {
    limits.max_memory_bytes = low + (high - low) / 2;
    if (probe()) {
      high = limits.max_memory_bytes;
    } else {
      low = limits.max_memory_bytes + 1;
    }
  }
  // The bitmap holds 4 bytes a pixel in place of the n bytes, beside the same work memory.
  if (options.format == Format::bitmap) high += bitmap - output;
  return std::min(high, most);
}

namespace {

bool opaque(const Rgba& image) {
  for (std::size_t i = 3; i < image.pixels.size(); i += 4) {
    if (image.pixels[i] != 255) return false;
  }
  return true;
}

std::vector<std::uint8_t> encode_as(const Rgba& image, const kvz::EncodeOptions& options, const PixelMeaning& meaning,
                                    std::vector<std::string>& lost) {
  // A colour type above 7 has no layout; kvz::encode refuses it by name.
  const std::vector<std::uint8_t> pixels =
      pixels_of(image, layout_of_colour_type(options.colour_type).value_or(PixelLayout::bytes4), meaning, lost);
  std::vector<std::uint8_t> container;
  check(kvz::encode(pixels, image.width, image.height, options, container));
  return container;
}

}  // namespace

Converted encode_image(std::span<const std::uint8_t> file, const EncodeOptions& options) {
  Rgba image = import_image(file, options.max_memory_bytes);
  Converted out{{}, std::move(image.lost), {}};
  kvz::EncodeOptions chosen = options.encode;
  // Three bytes a pixel line up with the 16-bit units less well than four,
  // but spend no unit on alpha: on photos either can be the smaller. At the
  // best level the default level's sizes choose, at a fraction of its time;
  // the default level keeps its speed and the colour type it was given.
  if (options.open_type && chosen.level == kvz::Level::best && opaque(image)) {
    kvz::EncodeOptions four = chosen, three = chosen;
    four.level = three.level = kvz::Level::default_;
    four.progress = three.progress = nullptr;  // the bar follows the encode that is kept
    three.colour_type = 1;
    std::vector<std::string> none;  // an opaque image loses nothing more as either
    if (encode_as(image, three, options.meaning, none).size() < encode_as(image, four, options.meaning, none).size()) {
      chosen.colour_type = 1;
    }
  }
  out.bytes = encode_as(image, chosen, options.meaning, out.lost);
  return out;
}

}  // namespace kvz::tool
