// `kvz decode` for one input: container (or legacy buffer) bytes in, the bytes
// of a PNG or of the raw pixels out; and `kvz encode`, the other way.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kvz/decode.h"
#include "kvz/encode.h"
#include "png_export.h"

namespace kvz::tool {

enum class Format : std::uint8_t {
  png,     // the decoded pixels as a PNG, with the meaning of PixelMeaning
  raw,     // exactly the decoded bytes
  bitmap,  // the ARGB bitmap that MyKVZ::aKVZ returns, as an RGBA PNG
};

struct ConvertOptions {
  Format format = Format::png;
  std::optional<kvz::LegacyLayout> legacy;  // the input is a legacy buffer, not a container
  PixelMeaning meaning;
};

// The output for one input. Throws an exception whose what() is the reason:
// the library's message for a refused input.
std::vector<std::uint8_t> convert(std::span<const std::uint8_t> input, const ConvertOptions& options);

// `kvz encode` for one input: PNG bytes in, a container out.
struct EncodeOptions {
  kvz::EncodeOptions encode;  // its colour type says how the PNG's pixels are laid out
  // The colour type was left to the tool: above the fast level an opaque
  // image takes colour type 1 when the level below codes it smaller so.
  bool open_type = false;
  PixelMeaning meaning;
};

// Throws, as convert() does, with the PNG reader's or the library's reason.
std::vector<std::uint8_t> encode_png(std::span<const std::uint8_t> png, const EncodeOptions& options);

}  // namespace kvz::tool
