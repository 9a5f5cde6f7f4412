// SPDX-License-Identifier: MIT
#include "compare.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <limits>
#include <sstream>

#include "convert.h"
#include "file_io.h"
#include "inputs.h"
#include "jobs.h"
#include "kvz/decode.h"
#include "png_import.h"
#include "report.h"

namespace kvz::tool {
namespace fs = std::filesystem;
namespace {

// The size test comes first, so an empty or one-byte file is not read past its end; it counts as
// no container.
bool is_container(std::span<const std::uint8_t> bytes) {
  return bytes.size() >= 2 && bytes[0] == 'K' && bytes[1] == 'V';
}

// A KV container's decoded pixels (a file that starts as one, or is named
// .kv, so that a damaged one is refused as a container), or an image file's,
// as 8-bit RGBA. The
// file's bytes and its decode take their room from `budget`, and give it back
// once the RGBA copy is made; the RGBA copies are not counted.
Rgba read_image(const std::string& path, const CompareRequest& request, MemoryBudget& budget) {
  const bool named_container = lower_extension(path) == ".kv";
  // The same test serves twice: on the bytes that the reservation callback sees and on the whole
  // file afterwards. Both must agree, or a file could be decoded as a container with no room
  // reserved for its decode.
  const auto container = [named_container](std::span<const std::uint8_t> in) {
    return named_container || is_container(in);
  };
  MemoryBudget::Share share(budget);
  std::uint64_t needed = 0;
  std::vector<std::uint8_t> bytes;
  {
    const std::unique_lock right = budget.growth_right();
    bytes = read_within(
        path, budget, share,
        [&request, &container](std::span<const std::uint8_t> in, std::uint64_t input_bytes) -> std::uint64_t {
          // A file that is no container asks for no decode room here; import_image is given the
          // memory limit directly instead.
          if (!container(in)) return 0;
          ConvertOptions decode;
          decode.limits = request.limits;
          return memory_needed(in, input_bytes, decode);
        },
        needed);
  }
  if (!container(bytes)) return import_image(bytes, request.limits.max_memory_bytes);
  kvz::Limits limits = request.limits;
  // The decode is held to the amount worked out for it by memory_needed, not to the whole run's
  // limit, which other jobs draw on too.
  limits.max_memory_bytes = needed;
  kvz::Image image;
  check(kvz::decode(bytes, image, limits));
  const kvz::Header& header = image.header;
  const Picture picture{image.pixels, header.width(), header.height(), header.pixel_layout(), request.meaning};
  // Widening to size_t before multiplying matters: 40000 x 40000 x 4 is 6.4 billion bytes, more
  // than 32 bits hold.
  Rgba rgba{
      picture.width, picture.height, std::vector<std::uint8_t>(std::size_t{picture.width} * picture.height * 4), {}};
  for (std::uint32_t y = 0; y < picture.height; ++y) {
    picture.rgba_row(y, std::span(rgba.pixels).subspan(std::size_t{y} * picture.width * 4, picture.width * 4));
  }
  return rgba;
}

constexpr const char* kChannels[] = {"red", "green", "blue", "alpha"};

// How two pictures of one size differ, over all four channels and for each.
struct Difference {
  std::size_t pixels = 0;              // whose largest channel difference passes the fuzz
  std::size_t first = 0;               // the index of the first of them
  int largest = 0;                     // channel difference, with no fuzz
  double squares = 0;                  // the sum of the squared channel differences
  std::size_t channel_pixels[4] = {};  // pixels whose channel differs by more than the fuzz
  int channel_largest[4] = {};
  double channel_squares[4] = {};
};

// Peak signal-to-noise ratio in dB of 8-bit samples; infinity for none differing.
double psnr(double squares, std::size_t samples) {
  if (squares == 0) return std::numeric_limits<double>::infinity();
  return 10 * std::log10(255.0 * 255.0 * static_cast<double>(samples) / squares);
}

// JSON has no infinity, so a pair without any difference gets null; other values are rounded to
// three decimals.
Json psnr_json(double value) { return std::isinf(value) ? Json(nullptr) : Json(std::round(value * 1000) / 1000); }

std::string psnr_text(double value) {
  if (std::isinf(value)) return "PSNR inf";
  char text[32];
  std::snprintf(text, sizeof text, "PSNR %.2f dB", value);
  return text;
}

// One pair's outcome: 0 equal, 1 different, 2 an error; and what to print.
struct Compared {
  // The order of severity is relied on: over folders, run_compare returns the largest status of
  // all pairs.
  int status;
  // Holds the text line (empty when quiet), the JSON object, and a message for a failure or a
  // skipped output, which is kept even when quiet.
  Printer::Entry entry;
};

// Compares `first` with `second`; writes the difference image when the
// request asks for one. `named` starts the text line with the two names.
Compared compare_pair(const std::string& first, const std::string& second, const CompareRequest& request,
                      MemoryBudget& budget, bool named) {
  const CommonOptions& common = request.common;
  const auto fail = [&](const std::string& path, const std::exception& e) {
    const Failure failure = failure_of(path, e);
    Json failed = failure_json(failure, refusal_of(e));
    failed["other"] = path == first ? second : first;
    return Compared{2, {"", failed, failure.path + ": " + failure.reason}};
  };
  Rgba a, b;
  // Each image is read in its own try block, so that a failure is reported under the path that
  // caused it.
  try {
    a = read_image(first, request, budget);
  } catch (const std::exception& e) {
    return fail(first, e);
  }
  try {
    b = read_image(second, request, budget);
  } catch (const std::exception& e) {
    return fail(second, e);
  }
  Json object{{"file", first},           {"ok", true},         {"other", second},
              {"width", a.width},        {"height", a.height}, {"other_width", b.width},
              {"other_height", b.height}};
  std::ostringstream line;
  if (named) line << first << " and " << second << ": ";
  // Differing sizes end here, before any difference image is made: the loop below indexes both
  // pixel arrays with one offset, which holds only for equal dimensions.
  if (a.width != b.width || a.height != b.height) {
    object["equal"] = false;
    line << "different: " << a.width << "x" << a.height << " and " << b.width << "x" << b.height << " pixels";
    return {1, {common.quiet ? "" : line.str(), object, ""}};
  }
  Difference d;
  // No channel can differ by more than 255, so a larger fuzz changes nothing; the cap also makes
  // the cast to int lossless. A fuzz of 300 is reported as 255.
  const int fuzz = static_cast<int>(std::min(request.fuzz, 255u));
  Rgba difference{a.width, a.height, std::vector<std::uint8_t>(request.difference ? a.pixels.size() : 0), {}};
  // Walks four bytes a pixel. With fuzz 2, (10, 20, 30, 255) against (12, 25, 30, 255) differs by
  // 2, 5, 0 and 0: the squares grow by 29, only green's pixel count rises, and the pixel counts as
  // differing because its largest difference is 5.
  for (std::size_t i = 0; i < a.pixels.size(); i += 4) {
    int most = 0;
    for (std::size_t c = 0; c < 4; ++c) {
      const int by = std::abs(a.pixels[i + c] - b.pixels[i + c]);
      most = std::max(most, by);
      // The squares and the largest differences ignore the fuzz, so a pair that is equal within it
      // still shows how far apart it is.
      d.squares += by * by;
      d.channel_squares[c] += by * by;
      d.channel_largest[c] = std::max(d.channel_largest[c], by);
      d.channel_pixels[c] += by > fuzz ? 1 : 0;
    }
    const bool differs = most > fuzz;
    // The count rises only for a differing pixel, and its old value of 0 marks the first one;
    // dividing by 4 turns the byte offset into a pixel index.
    if (differs && d.pixels++ == 0) d.first = i / 4;
    d.largest = std::max(d.largest, most);
    if (request.difference) {
      std::uint8_t* out = &difference.pixels[i];
      // Grey from red, green and blue weighted 1:2:1, squeezed into the light range 128 (black) to
      // 191 (white: 1020 / 16 = 63), so that the red pixels stand out.
      const auto faded = static_cast<std::uint8_t>(128 + (a.pixels[i] + 2 * a.pixels[i + 1] + a.pixels[i + 2]) / 16);
      out[0] = differs ? 255 : faded;
      out[1] = out[2] = differs ? 0 : faded;
      // Opaque whatever the inputs' alpha, so a pixel that differs only in alpha shows up too.
      out[3] = 255;
    }
  }
  std::string skipped;
  if (request.difference) {
    ConvertOptions image;
    // run_compare has already refused names without an image format, so the PNG fallback is not
    // reached from there.
    image.format = format_of_extension(*request.difference).value_or(Format::png);
    try {
      write_output(*request.difference, export_picture(difference.picture(), image).bytes, request.force);
    } catch (const OutputExists& e) {
      if (!request.skip_existing) return fail(*request.difference, e);
      skipped = *request.difference + ": exists, skipped";  // also when quiet
    } catch (const std::exception& e) {
      return fail(*request.difference, e);
    }
  }
  const std::size_t count = a.pixels.size() / 4;
  // Four samples a pixel here; the figures for a single channel below use `count`, one sample a
  // pixel.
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
  if (d.pixels == 0) {
    line << "equal: " << a.width << "x" << a.height << " pixels";
    // No pixel passed the fuzz, yet some channel differs: the text says so, rather than suggest
    // identical images.
    if (d.largest != 0) {
      line << " within fuzz " << fuzz << ", largest channel difference " << d.largest << ", " << psnr_text(all);
    }
    object["first"] = nullptr;
  } else {
    // `first` means something only when a pixel differs, which this branch ensures. With a width
    // of 5, index 13 is x 3, y 2.
    const std::uint8_t* pa = &a.pixels[4 * d.first];
    const std::uint8_t* pb = &b.pixels[4 * d.first];
    const std::size_t x = d.first % a.width, y = d.first / a.width;
    line << "different: " << d.pixels << " of " << count << " pixels";
    if (fuzz != 0) line << " by more than fuzz " << fuzz;
    // The unary plus promotes each byte to int; without it the stream would print characters
    // instead of numbers.
    line << ", largest channel difference " << d.largest << ", " << psnr_text(all) << ", first at x " << x << ", y "
         << y << ": RGBA " << +pa[0] << " " << +pa[1] << " " << +pa[2] << " " << +pa[3] << " and " << +pb[0] << " "
         << +pb[1] << " " << +pb[2] << " " << +pb[3];
    object["first"] = {
        {"x", x}, {"y", y}, {"rgba", {pa[0], pa[1], pa[2], pa[3]}}, {"other_rgba", {pb[0], pb[1], pb[2], pb[3]}}};
  }
  if (common.verbose) {
    for (std::size_t c = 0; c < 4; ++c) {
      line << "\n  " << kChannels[c] << ": " << d.channel_pixels[c] << " pixels differ, largest difference "
           << d.channel_largest[c] << ", " << psnr_text(psnr(d.channel_squares[c], count));
    }
  }
  if (request.difference) object.update(Json{{"output", *request.difference}, {"skipped", !skipped.empty()}});
  return {d.pixels == 0 ? 0 : 1, {common.quiet ? "" : line.str(), object, skipped}};
}

// Serves both to pick the inputs of a folder and, in this order, to look for a counterpart.
const std::vector<std::string> kImageExtensions = {".kv", ".png", ".pam", ".ppm", ".pgm"};

// The file of `folder` to compare with `name` (a path below the other
// folder): the same path, else the first that is a file of the same name
// with another image extension; nothing when there is none.
std::optional<std::string> counterpart(const fs::path& folder, const fs::path& name) {
  std::error_code ec;
  const fs::path same = folder / name;
  if (fs::is_regular_file(same, ec)) return name_of(same);
  for (const std::string& extension : kImageExtensions) {
    const fs::path other = fs::path(same).replace_extension(extension);
    if (fs::is_regular_file(other, ec)) return name_of(other);
  }
  return std::nullopt;
}

}  // namespace

int run_compare(const CompareRequest& request) {
  if (request.difference) {
    // Checked before any image is read, so a bad output name costs no decoding. Names ending in
    // .raw or .bin do have a format, but not an image one, hence the second test.
    const std::optional<Format> format = format_of_extension(*request.difference);
    if (!format || *format == Format::raw) {
      throw UsageError("-o " + *request.difference + ": the difference image is a .png, .pam or .ppm");
    }
  }
  std::error_code ec;
  const fs::path first = path_of(request.first), second = path_of(request.second);
  // A path that does not exist is simply not a folder here; with no folder on either side it goes
  // on to compare_pair, which reports the failure to read it.
  const bool folders = fs::is_directory(first, ec) && fs::is_directory(second, ec);
  if (!folders && (fs::is_directory(first, ec) || fs::is_directory(second, ec))) {
    throw UsageError("compare takes two images or two folders, not an image and a folder");
  }
  if (folders && request.difference) throw UsageError("-o takes the images of one pair, not of two folders");
  const CommonOptions& common = request.common;
  // One budget for the whole run, shared by reference with every pair that the threads compare.
  MemoryBudget budget(request.limits.max_memory_bytes);
  if (!folders) {
    Printer printer(common.listing, false, 1);
    Compared compared = compare_pair(request.first, request.second, request, budget, false);
    printer.put(0, std::move(compared.entry));
    return compared.status;
  }

  // Each image below the first folder, with its counterpart in the second.
  const InputList list = expand_inputs({request.first}, request.recursive, kImageExtensions);
  require_inputs(list, {request.first}, request.recursive, kImageExtensions);
  // One slot for each result: the listing failures come first, then the files. With 2 failures,
  // file 3 goes to slot 5, whichever thread finishes first.
  Printer printer(common.listing, true, list.failures.size() + list.files.size());
  std::atomic<int> worst = 0;
  const auto put = [&](std::size_t k, Compared compared) {
    // Raises `worst` to this status without a lock. A failed exchange reloads `now`, and the loop
    // ends once the stored value is as large, so a 1 never replaces another thread's 2.
    for (int now = worst; compared.status > now && !worst.compare_exchange_weak(now, compared.status);) {
    }
    printer.put(k, std::move(compared.entry));
  };
  const auto failed = [](const Failure& failure) {
    return Compared{2, {"", failure_json(failure, {"unreadable", "file"}), failure.path + ": " + failure.reason}};
  };
  for (std::size_t k = 0; k < list.failures.size(); ++k) put(k, failed(list.failures[k]));
  const unsigned threads = static_cast<unsigned>(std::min<std::size_t>(common.jobs, list.files.size()));
  if (threads > 1) give_back_freed_blocks();
  run_parallel(list.files.size(), threads, [&](std::size_t k) {
    const Input& in = list.files[k];
    const std::optional<std::string> other = counterpart(second, in.name);
    const std::size_t slot = list.failures.size() + k;
    // A missing counterpart is a difference (status 1), not an error. Only the first folder is
    // walked, so images found only in the second go unreported.
    if (!other) {
      const std::string missing = "no image of its name in " + request.second;
      put(slot, {1,
                 {common.quiet ? "" : in.path + ": different: " + missing,
                  {{"file", in.path}, {"ok", true}, {"other", nullptr}, {"equal", false}, {"missing", missing}},
                  ""}});
      return;
    }
    put(slot, compare_pair(in.path, *other, request, budget, true));
  });
  return worst;
}

}  // namespace kvz::tool
