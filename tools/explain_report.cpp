// SPDX-License-Identifier: MIT
#include "explain_report.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

#include "header_json.h"

namespace kvz::tool {
namespace {

using Json = nlohmann::ordered_json;

// Cold to hot: navy, blue, green, yellow, red.
std::array<std::uint8_t, 3> heat(double t) {
  // The stops lie a quarter apart on the scale from 0 to 1.
  static constexpr std::array<std::array<double, 3>, 5> stops = {
      {{0, 0, 96}, {0, 96, 255}, {0, 200, 100}, {255, 210, 0}, {230, 0, 0}}};
  // Scaled to 0..4, the whole part picks a pair of stops and the rest blends them: 0.6 becomes
  // 2.4, so i = 2 and f = 0.4, which gives (102, 204, 60).
  t = std::clamp(t, 0.0, 1.0) * (stops.size() - 1);
  // Capped at 3 because stops[i + 1] is read below: at t = 4 the index stays 3 and f is 1, which
  // gives the last stop exactly.
  const auto i = std::min<std::size_t>(static_cast<std::size_t>(t), stops.size() - 2);
  const double f = t - static_cast<double>(i);
  std::array<std::uint8_t, 3> rgb{};
  for (std::size_t c = 0; c < 3; ++c) {
    rgb[c] = static_cast<std::uint8_t>(std::lround(stops[i][c] + f * (stops[i + 1][c] - stops[i][c])));
  }
  return rgb;
}

// Digits and the letters of "bpp", three pixels wide and five high, a row a
// number (its high bit the left pixel).
const std::array<std::uint8_t, 5>* glyph(char c) {
  // The order is part of the lookup below: the digits by value, then b at 10 and p at 11.
  static constexpr std::array<std::array<std::uint8_t, 5>, 12> glyphs = {{
      {7, 5, 5, 5, 7},
      {2, 6, 2, 2, 7},
      {7, 1, 7, 4, 7},
      {7, 1, 7, 1, 7},
      {5, 5, 7, 1, 1},
      {7, 4, 7, 1, 7},
      {7, 4, 7, 5, 7},
      {7, 1, 1, 1, 1},
      {7, 5, 7, 5, 7},
      {7, 5, 7, 1, 7},
      {4, 4, 7, 5, 7},
      {7, 5, 7, 4, 4},
  }};
  if (c >= '0' && c <= '9') return &glyphs[static_cast<std::size_t>(c - '0')];
  if (c == 'b') return &glyphs[10];
  if (c == 'p') return &glyphs[11];
  // A character without a glyph, such as the space in "32 bpp", draws nothing, but write_text()
  // still moves on by its width.
  return nullptr;
}

// Writes `text` in white from pixel x, row y of the RGBA picture, clipped to it.
void write_text(std::vector<std::uint8_t>& rgba, std::uint32_t width, std::uint32_t rows, std::int64_t x,
                std::uint32_t y, const std::string& text) {
  for (const char c : text) {
    if (const auto* g = glyph(c)) {
      for (std::uint32_t r = 0; r < 5 && y + r < rows; ++r) {
        for (std::int64_t col = 0; col < 3; ++col) {
          const std::int64_t px = x + col;
          // px is signed because the text may start left of the picture. Column 0 tests bit 2, the
          // left pixel.
          if (px < 0 || px >= width || ((*g)[r] >> (2 - col) & 1) == 0) continue;
          // Widened to size_t before multiplying, so that a large picture does not overflow 32
          // bits.
          std::uint8_t* p = &rgba[(std::size_t{y + r} * width + static_cast<std::size_t>(px)) * 4];
          p[0] = p[1] = p[2] = 255;
        }
      }
    }
    // Three pixels of glyph and one of gap.
    x += 4;
  }
}

}  // namespace

std::uint32_t heat_scale_top(const kvz::Anatomy& a) {
  // At least 1, because heatmap_rgba() divides by it. Four bytes per pixel give 32.
  return std::max<std::uint32_t>(a.header.bytes_per_pixel() * 8, 1);
}

namespace {

Json second_json(const kvz::SecondStageAnatomy& s) {
  return {{"rebuilt_bytes", s.rebuilt_bytes},
          {"streams", {{"bit", s.bit_stream_bytes}, {"byte", s.byte_stream_bytes}, {"word", s.word_stream_bytes}}},
          {"bits_read", s.bits_read},
          {"bytes_read", s.bytes_read},
          {"blocks",
           {{"first", s.first_blocks},
            {"flagged", s.flagged_blocks},
            {"copies", s.copy_blocks},
            {"literal", s.literal_blocks}}},
          {"distances", {{"kept", s.distance_kept}, {"byte", s.distance_from_byte}, {"word", s.distance_from_word}}},
          {"units", {{"copy", s.copy_units}, {"literal", s.literal_units}, {"xor", s.xor_units}}},
          {"trailing_bytes", s.trailing_bytes}};
}

Json first_json(const kvz::FirstStageAnatomy& f) {
  return {{"stream_bytes", f.stream_bytes},
          {"streams",
           {{"dictionary", f.dictionary_bytes},
            {"index", f.index_bytes},
            {"run", f.run_bytes},
            {"literal", f.literal_bytes}}},
          {"dictionary", {{"entries", f.dictionary_entries}, {"used", f.entries_used}}},
          {"references", f.references},
          {"reference_words", f.reference_words},
          {"literal_words", f.literal_words},
          {"trailing_bytes", f.trailing_bytes}};
}

}  // namespace

nlohmann::ordered_json explain_json(const std::string& path, const kvz::Anatomy& a) {
  // Made an array explicitly, so that an anatomy without planes gives [] and not null.
  Json planes = Json::array();
  for (const kvz::PlaneAnatomy& p : a.planes) {
    Json plane = {{"name", p.name},
                  {"mode", p.mode},
                  {"offset", p.offset},
                  {"bytes", p.file_bytes},
                  {"decoded_bytes", p.decoded_bytes},
                  {"bits_per_pixel", p.bits_per_pixel}};
    // A stage that a plane lacks is null rather than left out, so each plane has the same keys.
    plane["second_stage"] = p.has_second_stage ? second_json(p.second) : Json(nullptr);
    plane["first_stage"] = p.has_first_stage ? first_json(p.first) : Json(nullptr);
    // Guarded because indexing a null value by key would turn it into an object.
    if (p.has_first_stage) plane["first_stage"]["rebuilt"] = p.mode == 2;
    planes.push_back(std::move(plane));
  }
  Json account = Json::array();
  std::uint64_t accounted = 0;
  for (const kvz::AccountPart& part : a.account) {
    account.push_back({{"part", part.name}, {"offset", part.offset}, {"bytes", part.bytes}});
    accounted += part.bytes;
  }
  Json header = nullptr;
  if (a.header_read) {
    header = header_json(path, a.header);
    // Both keys are dropped because the document has its own at the top level.
    header.erase("file");
    header.erase("ok");
  }
  Json doc = {{"file", path},
              {"ok", a.status.ok()},
              {"bytes", a.file_bytes},
              {"header", header},
              {"bits_per_pixel", a.header_read ? Json(a.bits_per_pixel) : Json(nullptr)},
              {"planes", planes},
              {"account", account},
              {"bytes_accounted", accounted},
              {"tiles", {{"size", 8}, {"across", a.tiles_across}, {"down", a.tiles_down}}}};
  // The "error" key exists only after a refusal, and its offset is null when the status has no
  // position.
  if (!a.status.ok()) {
    doc["error"] = {{"code", kvz::error_name(a.status.code())},
                    {"stage", stage_of(a.status.code())},
                    {"message", a.status.message()},
                    {"offset", a.status.offset() >= 0 ? Json(a.status.offset()) : Json(nullptr)}};
  }
  return doc;
}

// Needs the anatomy of a decoded frame, with an entry in tile_bits for each 8x8 tile, row by row;
// run_explain() calls it only after an ok status.
std::vector<std::uint8_t> heatmap_rgba(const kvz::Anatomy& a) {
  const std::uint32_t width = a.header.width(), height = a.header.height(), rows = height + kLegendRows;
  std::vector<std::uint8_t> rgba(std::size_t{width} * rows * 4, 0);
  const double top = heat_scale_top(a);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::uint32_t tx = x / 8, ty = y / 8;
      // Tiles at the right and bottom edges may be cut: at width 20 the third tile is 4 pixels
      // wide, so a full-height one counts 32 pixels, not 64. Dividing by 64 would make the edges
      // look too cold.
      const double pixels = std::min(8u, width - 8 * tx) * std::min(8u, height - 8 * ty);
      // With a top of 32, a full tile of 512 bits has 8 bits per pixel, which is 0.25 of the scale
      // and so pure blue.
      const auto rgb = heat(a.tile_bits[std::size_t{ty} * a.tiles_across + tx] / pixels / top);
      std::uint8_t* p = &rgba[(std::size_t{y} * width + x) * 4];
      std::copy(rgb.begin(), rgb.end(), p);
      p[3] = 255;
    }
  }
  // The scale, then its ends written below it, on black.
  for (std::uint32_t y = height; y < rows; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* p = &rgba[(std::size_t{y} * width + x) * 4];
      // The legend's 14 rows are 6 of scale, 2 black, 5 of glyphs and 1 black; kLegendRows must
      // change with this layout.
      if (y < height + 6) {
        // A picture one pixel wide would divide by zero here, so it shows the cold end.
        const auto rgb = heat(width > 1 ? static_cast<double>(x) / (width - 1) : 0.0);
        std::copy(rgb.begin(), rgb.end(), p);
      }
      // The buffer starts as zeros, so setting alpha alone makes the remaining rows opaque black.
      p[3] = 255;
    }
  }
  write_text(rgba, width, rows, 1, height + 8, "0");
  const std::string hot = std::to_string(heat_scale_top(a)) + " bpp";
  // Right-aligned at four pixels a character: "32 bpp" takes 24, so at width 640 it starts at 616.
  // The subtraction is signed because a picture narrower than the text gives a negative start,
  // which write_text() clips.
  write_text(rgba, width, rows, static_cast<std::int64_t>(width) - 4 * static_cast<std::int64_t>(hot.size()),
             height + 8, hot);
  return rgba;
}

}  // namespace kvz::tool
