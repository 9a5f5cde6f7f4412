// SPDX-License-Identifier: MIT
#include "compare.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>
#include <sstream>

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

namespace {

constexpr const char* kChannels[] = {"red", "green", "blue", "alpha"};

// How two pictures of one size differ, over all four channels and for each.
struct Difference {
  std::size_t pixels = 0;     // whose largest channel difference passes the fuzz
  std::size_t first = 0;      // the index of the first of them
  int largest = 0;            // channel difference, with no fuzz
  double squares = 0;         // the sum of the squared channel differences
  std::size_t channel_pixels[4] = {};  // pixels whose channel differs by more than the fuzz
  int channel_largest[4] = {};
  double channel_squares[4] = {};
};

// Peak signal-to-noise ratio in dB of 8-bit samples; infinity for none differing.
double psnr(double squares, std::size_t samples) {
  if (squares == 0) return std::numeric_limits<double>::infinity();
  return 10 * std::log10(255.0 * 255.0 * static_cast<double>(samples) / squares);
}

Json psnr_json(double value) { return std::isinf(value) ? Json(nullptr) : Json(std::round(value * 1000) / 1000); }

std::string psnr_text(double value) {
  if (std::isinf(value)) return "PSNR inf";
  char text[32];
  std::snprintf(text, sizeof text, "PSNR %.2f dB", value);
  return text;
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
  const CommonOptions& common = request.common;
  const bool text = common.listing == Listing::text;
  Printer printer(common.listing, false, 1);
  Json object{{"file", request.first}, {"ok", true}, {"other", request.second}};
  const auto fail = [&](const std::string& path, const std::exception& e) {
    const Failure failure = failure_of(path, e);
    Json failed = failure_json(failure, refusal_of(e));
    failed["other"] = path == request.first ? request.second : request.first;
    printer.put(0, {"", failed, failure.path + ": " + failure.reason});
    return 2;
  };
  Rgba a, b;
  try {
    a = read_image(request.first, request.meaning, request.limits);
  } catch (const std::exception& e) {
    return fail(request.first, e);
  }
  try {
    b = read_image(request.second, request.meaning, request.limits);
  } catch (const std::exception& e) {
    return fail(request.second, e);
  }
  object.update(Json{{"width", a.width}, {"height", a.height}, {"other_width", b.width}, {"other_height", b.height}});
  if (a.width != b.width || a.height != b.height) {
    object["equal"] = false;
    char line[96];
    std::snprintf(line, sizeof line, "different: %ux%u and %ux%u pixels", a.width, a.height, b.width, b.height);
    printer.put(0, {common.quiet ? "" : line, object, ""});
    return 1;
  }
  Difference d;
  const int fuzz = static_cast<int>(std::min(request.fuzz, 255u));
  Rgba difference{a.width, a.height, std::vector<std::uint8_t>(request.difference ? a.pixels.size() : 0), {}};
  for (std::size_t i = 0; i < a.pixels.size(); i += 4) {
    int most = 0;
    for (std::size_t c = 0; c < 4; ++c) {
      const int by = std::abs(a.pixels[i + c] - b.pixels[i + c]);
      most = std::max(most, by);
      d.squares += by * by;
      d.channel_squares[c] += by * by;
      d.channel_largest[c] = std::max(d.channel_largest[c], by);
      d.channel_pixels[c] += by > fuzz ? 1 : 0;
    }
    const bool differs = most > fuzz;
    if (differs && d.pixels++ == 0) d.first = i / 4;
    d.largest = std::max(d.largest, most);
    if (request.difference) {
      std::uint8_t* out = &difference.pixels[i];
      const auto faded = static_cast<std::uint8_t>(128 + (a.pixels[i] + 2 * a.pixels[i + 1] + a.pixels[i + 2]) / 16);
      out[0] = differs ? 255 : faded;
      out[1] = out[2] = differs ? 0 : faded;
      out[3] = 255;
    }
  }
  if (request.difference) {
    try {
      write_output(*request.difference, export_picture(difference.picture(), image).bytes, request.force);
    } catch (const OutputExists& e) {
      if (!request.skip_existing) return fail(*request.difference, e);
      if (text && !common.quiet) std::fprintf(stderr, "kvz: %s: exists, skipped\n", request.difference->c_str());
    } catch (const std::exception& e) {
      return fail(*request.difference, e);
    }
  }
  const std::size_t count = a.pixels.size() / 4;
  const double all = psnr(d.squares, a.pixels.size());
  object.update(Json{{"equal", d.pixels == 0},
                     {"fuzz", fuzz},
                     {"pixels", count},
                     {"differing_pixels", d.pixels},
                     {"largest_difference", d.largest},
                     {"psnr", psnr_json(all)}});
  Json channels = Json::object();
  for (std::size_t c = 0; c < 4; ++c) {
    channels[kChannels[c]] = {{"differing_pixels", d.channel_pixels[c]},
                              {"largest_difference", d.channel_largest[c]},
                              {"psnr", psnr_json(psnr(d.channel_squares[c], count))}};
  }
  object["channels"] = channels;
  std::ostringstream line;
  if (d.pixels == 0) {
    line << "equal: " << a.width << "x" << a.height << " pixels";
    if (d.largest != 0) line << " within fuzz " << fuzz << ", largest channel difference " << d.largest << ", " << psnr_text(all);
    object["first"] = nullptr;
  } else {
    const std::uint8_t* pa = &a.pixels[4 * d.first];
    const std::uint8_t* pb = &b.pixels[4 * d.first];
    const std::size_t x = d.first % a.width, y = d.first / a.width;
    line << "different: " << d.pixels << " of " << count << " pixels";
    if (fuzz != 0) line << " by more than fuzz " << fuzz;
    line << ", largest channel difference " << d.largest << ", " << psnr_text(all) << ", first at x " << x << ", y "
         << y << ": RGBA " << +pa[0] << " " << +pa[1] << " " << +pa[2] << " " << +pa[3] << " and " << +pb[0] << " "
         << +pb[1] << " " << +pb[2] << " " << +pb[3];
    object["first"] = {{"x", x}, {"y", y}, {"rgba", {pa[0], pa[1], pa[2], pa[3]}}, {"other_rgba", {pb[0], pb[1], pb[2], pb[3]}}};
  }
  if (common.verbose) {
    for (std::size_t c = 0; c < 4; ++c) {
      line << "\n  " << kChannels[c] << ": " << d.channel_pixels[c] << " pixels differ, largest difference "
           << d.channel_largest[c] << ", " << psnr_text(psnr(d.channel_squares[c], count));
    }
  }
  printer.put(0, {common.quiet ? "" : line.str(), object, ""});
  return d.pixels == 0 ? 0 : 1;
}

}  // namespace kvz::tool
