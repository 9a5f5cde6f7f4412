// SPDX-License-Identifier: MIT
#include "explain.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <sstream>
#include <system_error>

#include "explain_report.h"
#include "file_io.h"
#include "header_json.h"
#include "info.h"
#include "listing.h"
#include "png_export.h"
#include "report.h"

namespace kvz::tool {
namespace {

// Takes one explain request from its options to its output: it settles whether the heat map may be
// written, reads the input, has kvz::explain fill a kvz::Anatomy, prints that as text or as one
// JSON object, and writes the picture last. The heat map's path is checked before the input is
// read, so a name that cannot be used costs no decode. The printed report and the picture both
// come from the one Anatomy; the report is also given for a refused input, the picture only when
// the status is ok. The report goes to stdout and the notes to stderr, which keeps JSON output
// parseable.
std::string number(double value, int decimals = 2) {
  std::ostringstream text;
  text.setf(std::ios::fixed);
  text.precision(decimals);
  text << value;
  return text.str();
}

// The casts match %llu exactly, since std::uint64_t is unsigned long on some systems. After a
// refusal the anatomy may be partial, so the header and each stage are printed only when their
// flags say they are there.
void print_text(const std::string& path, const kvz::Anatomy& a) {
  std::printf("%s: %llu bytes\n", path.c_str(), static_cast<unsigned long long>(a.file_bytes));
  if (a.header_read) {
    std::printf("%s\n", info_line("header", a.header).c_str());
    std::printf("%s bits per pixel in all\n", number(a.bits_per_pixel).c_str());
  }
  for (const kvz::PlaneAnatomy& p : a.planes) {
    // The strings that number() returns live until the whole printf call ends, so their c_str()
    // pointers hold. A mode other than 0 and 1 is printed as plane mode 2.
    std::printf("\n%s at byte %llu: %s, %llu bytes (%s bits per pixel), decodes to %llu bytes\n", p.name.c_str(),
                static_cast<unsigned long long>(p.offset),
                p.mode == 0   ? "raw"
                : p.mode == 1 ? "plane mode 1"
                              : "plane mode 2",
                static_cast<unsigned long long>(p.file_bytes), number(p.bits_per_pixel).c_str(),
                static_cast<unsigned long long>(p.decoded_bytes));
    // The second stage comes first because in mode 2 its output is the stream that the first stage
    // reads, marked "(rebuilt)" below.
    if (p.has_second_stage) {
      const kvz::SecondStageAnatomy& s = p.second;
      std::printf("  second stage: rebuilds %llu bytes\n", static_cast<unsigned long long>(s.rebuilt_bytes));
      std::printf("    streams: bit %llu bytes (%llu bits read), byte %llu bytes (%llu read), word %llu bytes\n",
                  static_cast<unsigned long long>(s.bit_stream_bytes), static_cast<unsigned long long>(s.bits_read),
                  static_cast<unsigned long long>(s.byte_stream_bytes), static_cast<unsigned long long>(s.bytes_read),
                  static_cast<unsigned long long>(s.word_stream_bytes));
      std::printf("    blocks: %llu first, %llu flagged, %llu of eight copies, %llu literal; %llu trailing bytes\n",
                  static_cast<unsigned long long>(s.first_blocks), static_cast<unsigned long long>(s.flagged_blocks),
                  static_cast<unsigned long long>(s.copy_blocks), static_cast<unsigned long long>(s.literal_blocks),
                  static_cast<unsigned long long>(s.trailing_bytes));
      std::printf("    distances: %llu kept, %llu from a byte, %llu from a word\n",
                  static_cast<unsigned long long>(s.distance_kept),
                  static_cast<unsigned long long>(s.distance_from_byte),
                  static_cast<unsigned long long>(s.distance_from_word));
      std::printf("    units: %llu copies, %llu literals, %llu XOR\n", static_cast<unsigned long long>(s.copy_units),
                  static_cast<unsigned long long>(s.literal_units), static_cast<unsigned long long>(s.xor_units));
    }
    if (p.has_first_stage) {
      const kvz::FirstStageAnatomy& f = p.first;
      std::printf("  first stage%s: %llu bytes\n", p.mode == 2 ? " (rebuilt)" : "",
                  static_cast<unsigned long long>(f.stream_bytes));
      std::printf("    streams: dictionary %llu bytes, index %llu bytes, run %llu bytes, literal %llu bytes\n",
                  static_cast<unsigned long long>(f.dictionary_bytes), static_cast<unsigned long long>(f.index_bytes),
                  static_cast<unsigned long long>(f.run_bytes), static_cast<unsigned long long>(f.literal_bytes));
      std::printf("    dictionary: %llu entries, %llu used\n", static_cast<unsigned long long>(f.dictionary_entries),
                  static_cast<unsigned long long>(f.entries_used));
      std::printf("    items: %llu references giving %llu words, %llu literal words; %llu trailing bytes\n",
                  static_cast<unsigned long long>(f.references), static_cast<unsigned long long>(f.reference_words),
                  static_cast<unsigned long long>(f.literal_words), static_cast<unsigned long long>(f.trailing_bytes));
    }
  }
  std::printf("\naccount:\n%10s %10s  part\n", "offset", "bytes");
  std::uint64_t accounted = 0;
  for (const kvz::AccountPart& part : a.account) {
    std::printf("%10llu %10llu  %s\n", static_cast<unsigned long long>(part.offset),
                static_cast<unsigned long long>(part.bytes), part.name.c_str());
    // The total is summed from the parts rather than taken from file_bytes, so a reader can
    // compare it with the size in the first line.
    accounted += part.bytes;
  }
  std::printf("%10s %10llu  in all\n", "", static_cast<unsigned long long>(accounted));
  if (!a.status.ok()) {
    std::printf("\nrefused: %s in the %s", kvz::error_name(a.status.code()), stage_of(a.status.code()));
    // A negative offset means that the refusal has no position in the file.
    if (a.status.offset() >= 0) std::printf(" at byte %lld", static_cast<long long>(a.status.offset()));
    std::printf(": %s\nThe account holds what was read up to the refusal.\n", a.status.message().c_str());
  }
}

// Throws PathError when the heat map would be the input, by any name.
void check_not_input(const std::string& output, const std::string& input) {
  std::error_code error;
  // equivalent() compares the files, not the spellings, so a link or a "./" prefix is seen
  // through. With the error_code it returns false instead of throwing when the output does not
  // exist yet, the usual case.
  if (input != "-" && std::filesystem::equivalent(output, input, error)) {
    throw PathError(output, "is the input; the heat map never replaces it");
  }
}

}  // namespace

int run_explain(const ExplainRequest& request) {
  const CommonOptions& common = request.common;
  const bool json = common.listing != Listing::text;
  // Quiet wins when both are set.
  const bool verbose = common.verbose && !common.quiet;
  const auto start = std::chrono::steady_clock::now();
  const auto print_json = [](const Json& object) {
    // Indent -1 puts the object on one line. The replace handler turns bytes that are not UTF-8,
    // as a file name may hold, into U+FFFD, where the default would throw.
    std::printf("%s\n", object.dump(-1, ' ', false, Json::error_handler_t::replace).c_str());
  };
  // A copy, because a skipped heat map is reset below; from there on an empty optional means that
  // no picture is wanted.
  std::optional<std::string> heatmap = request.heatmap;
  if (heatmap) {
    std::string extension = name_of(path_of(*heatmap).extension());
    // The unsigned char parameter matters: tolower() is undefined for negative char values, which
    // bytes beyond ASCII can be. ".PNG" passes the test below.
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    if (extension != ".png") throw UsageError("--heatmap " + *heatmap + ": the heat map is a .png");
    try {
      check_output(*heatmap, request.force);
    } catch (const OutputExists&) {
      // Only an existing file is skipped; another error, such as a folder at that path, passes
      // this handler.
      if (!request.skip_existing) throw;
      // Also when quiet or in JSON, which has no place for the heat map.
      std::fprintf(stderr, "kvz: %s: exists, skipped\n", heatmap->c_str());
      heatmap.reset();
    }
    // Needed above all with force, under which check_output() lets an existing file pass, the
    // input included.
    if (heatmap) check_not_input(*heatmap, request.input);
  }
  std::vector<std::uint8_t> bytes;
  try {
    bytes = read_input(request.input, request.limits.max_memory_bytes);
  } catch (const std::exception& e) {
    // In text the exception goes on to the caller; in JSON the failure becomes the one object
    // printed.
    if (!json) throw;
    print_json(failure_json(failure_of(request.input, e), refusal_of(e)));
    if (verbose) print_summary(1, 1, "explained", start);
    return 1;
  }
  kvz::Anatomy anatomy;
  // The status is tested only after printing, so that a refused input still shows its account.
  const kvz::Status status = kvz::explain(bytes, anatomy, request.limits);
  if (json) {
    print_json(explain_json(request.input, anatomy));
  } else if (!common.quiet) {
    print_text(request.input, anatomy);
  }
  // Flushed so that the report comes before the stderr lines when both go to one terminal.
  std::fflush(stdout);
  if (!status.ok()) {
    // JSON holds the refusal.
    if (!json) std::fprintf(stderr, "kvz: %s: %s\n", request.input.c_str(), status.message().c_str());
    if (heatmap) std::fprintf(stderr, "kvz: %s: not written: the frame did not decode\n", heatmap->c_str());
    if (verbose) print_summary(1, 1, "explained", start);
    return 1;
  }
  if (heatmap) {
    const std::vector<std::uint8_t> rgba = heatmap_rgba(anatomy);
    // The height must count the legend rows that heatmap_rgba() adds: a 640 x 480 frame gives 640
    // x 494 pixels, 1,264,640 bytes.
    const Picture picture{rgba, anatomy.header.width(), anatomy.header.height() + kLegendRows, std::nullopt, {}};
    const std::vector<std::uint8_t> png = export_png(picture);
    // write_output() checks the path again, as a file may have appeared there since the first
    // check.
    write_output(*heatmap, png, request.force);
    if (verbose) {
      std::fprintf(stderr, "kvz: %s: wrote %s, %zu bytes\n", request.input.c_str(), heatmap->c_str(), png.size());
    }
  }
  if (verbose) print_summary(1, 0, "explained", start);
  return 0;
}

}  // namespace kvz::tool
