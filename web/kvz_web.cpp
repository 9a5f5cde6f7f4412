// SPDX-License-Identifier: MIT
// The decoder as the web viewer calls it (through kvz.js): the pixels as
// 8-bit RGBA with the tool's colour meaning, the header as `kvz info --json`
// prints it, and a refusal as the library's message, code name and offset.
// Memory running out is a refusal too (out_of_memory), and the module goes on.
#include <emscripten/bind.h>
#include <emscripten/val.h>

#include <kvz/anatomy.h>
#include <kvz/decode.h>
#include <kvz/pixels.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "explain_report.h"
#include "header_json.h"

namespace {

using emscripten::val;

val refusal(const kvz::Status& status) {
  val error = val::object();
  error.set("message", status.message());
  error.set("code", std::string(kvz::error_name(status.code())));
  error.set("offset", static_cast<double>(status.offset()));
  val result = val::object();
  result.set("error", error);
  return result;
}

// Bytes not set to zero first: each is written before it is read.
struct Buffer {
  std::unique_ptr<std::uint8_t[]> bytes;
  std::size_t size;

  explicit Buffer(std::size_t n) : bytes(new std::uint8_t[n]), size(n) {}
  std::span<std::uint8_t> span() const { return {bytes.get(), size}; }
};

// The bytes of a JavaScript typed array or array in the module's memory.
Buffer input_of(const val& bytes) {
  Buffer input(bytes["length"].as<std::size_t>());
  val(emscripten::typed_memory_view(input.size, input.bytes.get())).call<void>("set", bytes);
  return input;
}

// The pixels as RGBA, in a new JavaScript array; from byte `clear` on
// transparent black (the rows that a salvage lost).
val rgba_of(std::span<const std::uint8_t> pixels, kvz::PixelLayout layout, std::size_t clear = SIZE_MAX) {
  const Buffer rgba(pixels.size() / kvz::bytes_per_pixel(layout) * 4);
  const std::span<std::uint8_t> out = rgba.span();
  kvz::to_rgba8(pixels, layout, {}, out);
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(std::min(clear, out.size())), out.end(), std::uint8_t{0});
  return val::global("Uint8ClampedArray").new_(emscripten::typed_memory_view(out.size(), out.data()));
}

// A decoded frame: its size, colour type, header fields and RGBA pixels, the
// rows from `kept` on transparent black.
val frame(const kvz::Image& image, const std::string& name, std::uint32_t kept) {
  const kvz::Header& h = image.header;
  val result = val::object();
  result.set("width", h.width());
  result.set("height", h.height());
  result.set("colourType", h.colour_type());
  const std::string header =
      kvz::tool::header_json(name, image.header).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  result.set("header", val::global("JSON").call<val>("parse", header));
  result.set("rgba", rgba_of(image.pixels, h.pixel_layout(), std::size_t{kept} * h.width() * 4));
  return result;
}

val decode(const val& bytes, const std::string& name) {
  const Buffer input = input_of(bytes);
  kvz::Image image;
  if (const kvz::Status status = kvz::decode(input.span(), image); !status) return refusal(status);
  return frame(image, name, image.header.height());
}

// As decode, and a damaged file gives the rows it still holds, with
// `salvage`: {rowsSalvaged, rows, bytesUsed, code, offset, message}; refused
// only when no row is kept.
val salvage(const val& bytes, const std::string& name) {
  const Buffer input = input_of(bytes);
  kvz::Image image;
  kvz::SalvageReport report;
  const kvz::Status status = kvz::decode(input.span(), image, report);
  if (report.rows_salvaged == 0) return refusal(status);
  val result = frame(image, name, report.rows_salvaged);
  val kept = val::object();
  kept.set("rowsSalvaged", report.rows_salvaged);
  kept.set("rows", report.rows);
  kept.set("bytesUsed", static_cast<double>(report.bytes_used));
  kept.set("code", std::string(kvz::error_name(status.code())));
  kept.set("offset", static_cast<double>(status.offset()));
  kept.set("message", status.message());
  result.set("salvage", kept);
  return result;
}

// form: 16 or 12, the legacy header's size.
val decode_legacy(const val& bytes, int form) {
  const Buffer input = input_of(bytes);
  kvz::LegacyImage image;
  const kvz::LegacyLayout layout = form == 12 ? kvz::LegacyLayout::header12 : kvz::LegacyLayout::header16;
  if (const kvz::Status status = kvz::decode_legacy(input.span(), layout, image); !status) return refusal(status);
  val result = val::object();
  result.set("width", image.width);
  result.set("height", image.height);
  result.set("bytesPerPixel", image.bytes_per_pixel);
  result.set("rgba", rgba_of(image.pixels, image.pixel_layout()));
  return result;
}

// Where the file's bytes go, as `kvz explain --json` prints it, and for a
// frame that decodes its heat map as `kvz explain --heatmap` draws it: the
// picture's rows, then the scale's.
val explain(const val& bytes, const std::string& name) {
  const Buffer input = input_of(bytes);
  kvz::Anatomy anatomy;
  const kvz::Status status = kvz::explain(input.span(), anatomy);
  val result = val::object();
  const std::string document =
      kvz::tool::explain_json(name, anatomy).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  result.set("anatomy", val::global("JSON").call<val>("parse", document));
  if (!status) return result;
  const std::vector<std::uint8_t> rgba = kvz::tool::heatmap_rgba(anatomy);
  val heatmap = val::object();
  heatmap.set("width", anatomy.header.width());
  heatmap.set("height", anatomy.header.height());
  heatmap.set("legendRows", kvz::tool::kLegendRows);
  heatmap.set("scaleTop", kvz::tool::heat_scale_top(anatomy));
  heatmap.set("rgba", val::global("Uint8ClampedArray").new_(emscripten::typed_memory_view(rgba.size(), rgba.data())));
  result.set("heatmap", heatmap);
  return result;
}

// The library refuses what it cannot allocate; this does the same for the
// copies made here (the input, the RGBA pixels).
template <auto decoder, typename... Args>
val refusing_exhaustion(Args... args) {
  try {
    return decoder(args...);
  } catch (const std::bad_alloc&) {
    return refusal(kvz::Status(kvz::Error::out_of_memory, "out of memory"));
  }
}

}  // namespace

EMSCRIPTEN_BINDINGS(kvz) {
  emscripten::function("decode", &refusing_exhaustion<decode, val, std::string>);
  emscripten::function("salvage", &refusing_exhaustion<salvage, val, std::string>);
  emscripten::function("decodeLegacy", &refusing_exhaustion<decode_legacy, val, int>);
  emscripten::function("explain", &refusing_exhaustion<explain, val, std::string>);
}
