// SPDX-License-Identifier: MIT
#include "compare.h"

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "convert.h"
#include "file_io.h"
#include "kvz/decode.h"
#include "png_import.h"
#include "report.h"

namespace kvz::tool {
namespace {

// A KV container's decoded pixels, or an image file's, as 8-bit RGBA.
Rgba read_image(const std::string& path, PixelMeaning meaning, const kvz::Limits& limits) {
  const std::vector<std::uint8_t> bytes = read_input(path, limits.max_memory_bytes);
  if (bytes.size() < 2 || bytes[0] != 'K' || bytes[1] != 'V') return import_image(bytes, limits.max_memory_bytes);
  kvz::Image image;
  check_beside(kvz::decode(bytes, image, limits_beside(limits, bytes.size())), limits, bytes.size());
  const kvz::Header& header = image.header;
  const Picture picture{image.pixels, header.width(), header.height(), header.pixel_layout(), meaning};
  Rgba rgba{picture.width, picture.height, std::vector<std::uint8_t>(std::size_t{picture.width} * picture.height * 4),
            {}};
  for (std::uint32_t y = 0; y < picture.height; ++y) {
    picture.rgba_row(y, std::span(rgba.pixels).subspan(std::size_t{y} * picture.width * 4, picture.width * 4));
  }
  return rgba;
}

}  // namespace

int run_compare(const CompareRequest& request) {
  ConvertOptions image;
  if (request.difference) {
    const std::optional<Format> format = format_of_extension(*request.difference);
    if (!format || *format == Format::raw) {
      throw UsageError("-o " + *request.difference + ": the difference image is a .png, .pam or .ppm");
    }
    image.format = *format;
  }
  Rgba a, b;
  try {
    a = read_image(request.first, request.meaning, request.limits);
    b = read_image(request.second, request.meaning, request.limits);
  } catch (const std::exception& e) {
    const Failure failure = failure_of(a.pixels.empty() ? request.first : request.second, e);
    std::fprintf(stderr, "kvz: %s: %s\n", failure.path.c_str(), failure.reason.c_str());
    return 2;
  }
  if (a.width != b.width || a.height != b.height) {
    std::printf("different: %ux%u and %ux%u pixels\n", a.width, a.height, b.width, b.height);
    return 1;
  }
  std::size_t differing = 0, first = 0;
  int largest = 0;
  Rgba difference{a.width, a.height, std::vector<std::uint8_t>(request.difference ? a.pixels.size() : 0), {}};
  for (std::size_t i = 0; i < a.pixels.size(); i += 4) {
    int most = 0;
    for (std::size_t c = 0; c < 4; ++c) most = std::max(most, std::abs(a.pixels[i + c] - b.pixels[i + c]));
    if (most != 0 && differing++ == 0) first = i / 4;
    largest = std::max(largest, most);
    if (request.difference) {
      std::uint8_t* out = &difference.pixels[i];
      const auto faded = static_cast<std::uint8_t>(128 + (a.pixels[i] + 2 * a.pixels[i + 1] + a.pixels[i + 2]) / 16);
      out[0] = most ? 255 : faded;
      out[1] = out[2] = most ? 0 : faded;
      out[3] = 255;
    }
  }
  if (request.difference) {
    try {
      write_output(*request.difference, export_picture(difference.picture(), image).bytes, request.force);
    } catch (const std::exception& e) {
      const Failure failure = failure_of(*request.difference, e);
      std::fprintf(stderr, "kvz: %s: %s\n", failure.path.c_str(), failure.reason.c_str());
      return 2;
    }
  }
  if (differing == 0) {
    std::printf("equal: %ux%u pixels\n", a.width, a.height);
    return 0;
  }
  const std::uint8_t* pa = &a.pixels[4 * first];
  const std::uint8_t* pb = &b.pixels[4 * first];
  std::printf(
      "different: %zu of %zu pixels, largest channel difference %d, first at x %zu, y %zu: "
      "RGBA %u %u %u %u and %u %u %u %u\n",
      differing, a.pixels.size() / 4, largest, first % a.width, first / a.width, pa[0], pa[1], pa[2], pa[3], pb[0],
      pb[1], pb[2], pb[3]);
  return 1;
}

}  // namespace kvz::tool
