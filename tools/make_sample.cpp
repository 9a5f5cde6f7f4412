// SPDX-License-Identifier: MIT
// Writes the sample container examples/sample.kv: a 64 x 48 picture (sky, sun,
// hill and house, with transparent rounded corners) of colour type 5, its one
// plane in plane mode 2, so that decoding it runs both coding stages.
//   kvz_make_sample examples/sample.kv
#include <cstdint>
#include <cstdio>
#include <vector>

#include "file_io.h"
#include "kvz/encode.h"

namespace {

constexpr int kWidth = 64;
constexpr int kHeight = 48;

struct Colour {
  std::uint8_t r, g, b;
};

bool in_circle(int x, int y, int cx, int cy, int radius) {
  return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= radius * radius;
}

Colour colour_at(int x, int y) {
  const int hill = 30 + (x - 40) * (x - 40) / 90;  // the hill's top edge
  if (x >= 12 && x < 28 && y >= 28 && y < 40) {    // house: door, window, walls
    if (x >= 18 && x < 22 && y >= 33) return {90, 50, 20};
    if (x >= 23 && x < 26 && y >= 31 && y < 34) return {170, 220, 250};
    return {230, 220, 190};
  }
  if (y >= 20 && y < 28 && x >= 10 + (28 - y) && x < 30 - (28 - y)) return {180, 40, 30};  // roof
  if (y >= hill) return {60, static_cast<std::uint8_t>(150 - (y - hill) * 2), 50};
  if (in_circle(x, y, 50, 10, 6)) return {250, 210, 40};
  return {static_cast<std::uint8_t>(90 + y * 2), static_cast<std::uint8_t>(150 + y * 2), 240};  // sky, lighter below
}

// Transparent outside corners of radius 6.
std::uint8_t alpha_at(int x, int y) {
  constexpr int r = 6;
  const int cx = x < r ? r : x >= kWidth - r ? kWidth - 1 - r : x;
  const int cy = y < r ? r : y >= kHeight - r ? kHeight - 1 - r : y;
  return in_circle(x, y, cx, cy, r) ? 255 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args = kvz::tool::start_command_line(argc, argv);
  if (args.size() != 2) {
    std::fprintf(stderr, "usage: %s OUT.kv\n", args[0].c_str());
    return 2;
  }
  // Colour type 5 pixels: blue, green, red, alpha.
  std::vector<std::uint8_t> pixels;
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const Colour c = colour_at(x, y);
      pixels.insert(pixels.end(), {c.b, c.g, c.r, alpha_at(x, y)});
    }
  }
  kvz::EncodeOptions options;
  options.colour_type = 5;
  options.colour_plane = kvz::PlaneMode::second_stage;
  options.level = kvz::Level::best;
  std::vector<std::uint8_t> container;
  if (const kvz::Status status = kvz::encode(pixels, kWidth, kHeight, options, container); !status) {
    std::fprintf(stderr, "kvz_make_sample: %s\n", status.message().c_str());
    return 1;
  }
  try {
    kvz::tool::write_output(args[1], container, true);
  } catch (const kvz::tool::PathError& e) {
    std::fprintf(stderr, "kvz_make_sample: %s: %s\n", e.path().c_str(), e.what());
    return 1;
  }
  return 0;
}
