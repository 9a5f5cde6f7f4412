// SPDX-License-Identifier: MIT
// `kvz decode` for one input: container (or legacy buffer) bytes in, the bytes
// of an image file or of the raw pixels out; and `kvz encode`, the other way.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "kvz/decode.h"
#include "kvz/encode.h"
#include "png_export.h"

namespace kvz::tool {

enum class Format : std::uint8_t {
  png,     // the decoded pixels as a PNG, with the meaning of PixelMeaning
  pam,     // the same as a netpbm PAM
  ppm,     // the same as a netpbm PPM, without alpha
  pgm,     // the same as a netpbm PGM, for grey pixels only
  raw,     // exactly the decoded bytes
  bitmap,  // the ARGB bitmap that MyKVZ::aKVZ returns, as a PNG
};

// The format that a file name's extension (any case) stands for; nothing for
// an extension that names none. The names, for messages: "png, pam, ppm, pgm, raw, bin".
std::optional<Format> format_of_extension(const std::string& path);
extern const char* const kExtensions;
// The extension that outputs of `format` get.
const char* extension_of(Format format);

struct ConvertOptions {
  Format format = Format::png;
  std::optional<kvz::LegacyLayout> legacy;  // the input is a legacy buffer, not a container
  PixelMeaning meaning;
  PngOptions png;
  kvz::Limits limits;
  unsigned threads = 1;  // for one frame of two planes: kvz::Decoder's
  bool salvage = false;  // a damaged container gives the rows it still holds
};

struct Converted {
  std::vector<std::uint8_t> bytes;
  std::vector<std::string> lost;              // what the output does not keep of the input
  std::optional<kvz::SalvageReport> salvage;  // what a salvage kept
};

// "kept 312 of 480 rows (65 %); stopped at byte 40,112: <the refusal>", or
// "nothing to salvage; ..." when no row is kept.
std::string salvage_summary(const kvz::SalvageReport& report);

// A salvage that kept no row: what() is its summary.
class Salvaged : public std::runtime_error {
 public:
  explicit Salvaged(const kvz::SalvageReport& report) : std::runtime_error(salvage_summary(report)), report_(report) {}
  const kvz::SalvageReport& report() const noexcept { return report_; }

 private:
  kvz::SalvageReport report_;
};

// The picture as an image file of `options.format`: a PNG, or for pam, ppm
// and pgm a netpbm file.
Converted export_picture(const Picture& picture, const ConvertOptions& options);

// The output for one input. Throws an exception whose what() is the reason:
// the library's message for a refused input.
Converted convert(std::span<const std::uint8_t> input, const ConvertOptions& options);

// The limits for decoding an input whose bytes hold `input_bytes` of the
// memory limit beside its decode: the limit less those bytes, so that the
// two together keep to it.
kvz::Limits limits_beside(const kvz::Limits& limits, std::uint64_t input_bytes);

// Throws Refused for a refusal, as check() does, its message saying, when the
// memory limit refused it, what part of the limit the input itself took.
void check_beside(const kvz::Status& status, const kvz::Limits& limits, std::uint64_t input_bytes);

// The least memory limit under which convert() takes `input`, whose bytes
// hold `input_bytes` of options.limits, found with kvz::probe (probe_legacy
// for a legacy buffer), which decides without decoding. Throws Refused for an
// input refused under what the limit leaves beside its bytes.
std::uint64_t memory_needed(std::span<const std::uint8_t> input, std::uint64_t input_bytes,
                            const ConvertOptions& options);

// `kvz encode` for one input: PNG or netpbm bytes in, a container out.
struct EncodeOptions {
  kvz::EncodeOptions encode;  // its colour type says how the image's pixels are laid out
  // The colour type was left to the tool: at the best level an opaque
  // image takes colour type 1 when the default level codes it smaller so.
  bool open_type = false;
  PixelMeaning meaning;
  // The most read of a PNG file, and the most its pixels may take as RGBA.
  std::uint64_t max_memory_bytes = kvz::Limits{}.max_memory_bytes;
};

// Throws, as convert() does, with the image reader's or the library's reason.
Converted encode_image(std::span<const std::uint8_t> file, const EncodeOptions& options);

}  // namespace kvz::tool
