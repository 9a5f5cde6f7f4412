// SPDX-License-Identifier: MIT
// kvz: inspect and check KV raster containers, convert them to images or raw
// bytes and back, and compare images.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "batch.h"
#include "compare.h"
#include "explain.h"
#include "file_io.h"
#include "info.h"
#include "kvz/version.h"
#include "report.h"

namespace {

using kvz::tool::Format;

constexpr const char* kPixels = R"(
What the pixels mean in image output (the format gives the bytes no colour meaning):
  colour types 5 to 7, 4 bytes   blue, green, red, alpha (the bitmap's order)
  colour types 1 and 2, 3 bytes  blue, green, red
  colour type 0, 2 bytes         a little-endian 16-bit RGB565 value
  colour type 3, 3 bytes         a 16-bit RGB565 value, then alpha
  colour type 4, 3 bytes         alpha, then a 16-bit RGB565 value
  legacy buffers                 4-byte pixels as colour types 5 to 7, 2-byte pixels as colour type 0
  5- and 6-bit channels become 8 bits by bit replication (31 -> 255).
  --pixels rgb reads colour bytes as red, green, blue; --pixels rgb555 reads 16-bit
  colours as RGB555 (bit 15 unused); --pixels rgb,rgb555 does both.
)";

constexpr const char* kExit = R"(
Exit status: 0 when every input succeeded, 1 when any input failed or none was
found, 2 for a usage error.
)";

constexpr const char* kInfoHelp = R"(
Examples:
  kvz info photo.kv                  one line about the file
  kvz info --json photo.kv           every header field, as one JSON object
  kvz info --json -r images/         a JSON array: one object per .kv file below images/
  kvz info --json-lines -r images/   one JSON object per line
JSON fields: file, width, height, bits_per_pixel, has_alpha, colour_type,
header_size, alpha_plane_offset, is_animated, is_raw, byte4_bit6, animation_bit,
byte4_bits0to4, frame_count, anim_word18, anim_word20, anim_byte22,
byte5_bits0to2, version {version_header_size, version, is_multi_frame,
reserved4, reserved5, byte5_bit7, byte4_bits0to4, reserved8, reserved9},
plane_modes {colour, alpha (null without an alpha plane)}, decoded_size; a file
that cannot be read has file and error {code, stage, message, offset}.
)";

constexpr const char* kCheckHelp = R"(
Examples:
  kvz check photo.kv                 "photo.kv: OK, ..." or the refusal
  kvz check -r images/               every .kv file below images/
  kvz check --legacy 16 buffer.bin   a legacy buffer
  kvz check --json bad.kv            {file, ok, width, height, colour_type,
                                      decoded_size, trailing_bytes} or {file,
                                      ok: false, error: {code, stage, message, offset}}
Every file is decoded in full and nothing is written. A note tells of bytes
after a frame whose end the layout fixes (small frames, raw colour type 0);
a coded frame's last stream runs to the end of the file.
)";

constexpr const char* kDecodeHelp = R"(
Outputs: with one input, -o names the output file, whose extension (any case)
chooses the format unless --format does: .png (also for a name without one),
.pam, .ppm, .pgm (netpbm), .raw or .bin (the decoded bytes); another extension is
refused. Without -o the output is the input's name with
.png (or the format's extension); stdin goes to stdout, though not to a
terminal unless -o - asks for it. With several inputs, a folder, or -o naming a
folder (ending in / or existing), -o is the output folder, made when missing,
and the files found in folders keep their subfolders below it.
PNG output is greyscale when every pixel is grey and has no alpha when every
alpha is 255; --png-palette makes it a palette image where that is smaller.
PPM and PGM have no alpha (a warning says so when it is dropped); PGM takes
grey pixels only.

Examples:
  kvz decode photo.kv                     writes photo.png
  kvz decode photo.kv -o photo.ppm        a netpbm PPM
  kvz decode photo.kv -o photo.raw        the decoded bytes as they are
  kvz decode photo.kv --format bitmap     the bitmap that MyKVZ::aKVZ returns, as a PNG
  kvz decode -r images/ -o png/ -j 4      every .kv file below images/, 4 at a time
  kvz decode -f photo.kv                  replaces photo.png if it exists
  kvz decode - -o - < in.kv > out.png     stdin to stdout
  kvz decode --legacy 16 buffer.bin -o buffer.png
)";

constexpr const char* kEncodeHelp = R"(
Inputs: PNG and binary netpbm (PGM, PPM, PAM) images; folders contribute their
.png, .pam, .ppm and .pgm files. Outputs: with one input, -o names the output
file, which must end in .kv (or have no extension); without -o the output is
the input's name with .kv. With several inputs, a folder, or -o naming a
folder, -o is the output folder, made when missing. The image's pixels become
the colour type's bytes with the meaning below, so decoding gives them back.
A warning names what is lost: alpha for colour types 0 to 2, the low bits of
5- and 6-bit channels for types 0, 3 and 4, 16-bit channels, colour metadata.

Examples:
  kvz encode photo.png                    writes photo.kv: colour type 5, each plane in its smaller mode
  kvz encode scan.pgm --type 1 -o scan.kv
  kvz encode -r png/ -o kv/ --level best  every image below png/, coded as small as the encoder can
)";

constexpr const char* kCompareHelp = R"(
Compares the pixels of two images: KV containers (read as decoding reads them,
with --pixels), PNG or netpbm files, in any pairing. Prints "equal", or how many
pixels differ, the largest difference of a channel and the first differing
pixel. -o writes an image (.png, .pam or .ppm) of the first one, faded,
with the differing pixels red.

Examples:
  kvz compare photo.kv photo.png
  kvz compare a.kv b.kv -o diff.png

Exit status: 0 when the pixels are equal, 1 when they differ, 2 for an error.
)";

constexpr const char* kExplainHelp = R"(
Prints the header's fields; for each plane its mode, the sizes of its streams
(second stage: bit, byte and word streams; first stage: dictionary, index, run
and literal streams), its blocks, distance selections and units, its dictionary's
use and its bits per pixel; and an account that gives every byte of the file to
one part: the header, each stream, unused bytes between them, trailing bytes (or
after a refusal, the bytes not reached). The frame is decoded as decode does it,
under the same limits and refusals.

Examples:
  kvz explain photo.kv                      the anatomy, as text
  kvz explain --json photo.kv               one JSON document: file, ok, bytes, header,
                                            bits_per_pixel, planes, account
                                            [{part, offset, bytes}], bytes_accounted,
                                            tiles, and error {code, stage, message,
                                            offset} after a refusal
  kvz explain photo.kv --heatmap heat.png   also a picture of the bits spent on each 8x8
                                            tile, cold (none) to hot (the colour type's
                                            raw bits per pixel), the scale in a strip below
)";

constexpr const char* kReplacing = R"(
An output that exists is replaced only with -f, and never when it is one of the
inputs, by any name or link. Each file is written under a temporary name in its
folder and renamed when complete: an interruption, a full disk, a file-size limit
or a refused input leaves the old file, or none. An output that is a link stays
one: the file it points at is replaced, or made with -f when it points at no file
and that file's folder exists.
)";

// --pixels takes a comma-separated list; one value, so that it never takes
// the file names that follow it.
kvz::PixelMeaning meaning_of(const std::string& names) {
  kvz::PixelMeaning meaning;
  std::istringstream list(names);
  for (std::string p; std::getline(list, p, ',');) {
    if (p == "bgr" || p == "rgb") {
      meaning.rgb_order = p == "rgb";
    } else {
      meaning.rgb555 = p == "rgb555";
    }
  }
  return meaning;
}

void add_pixels_option(CLI::App* command, std::string& pixels, const char* help) {
  command->add_option("--pixels", pixels, help)->check(CLI::Validator(
      [](std::string& value) -> std::string {
        std::istringstream list(value);
        for (std::string p; std::getline(list, p, ',');) {
          if (p != "bgr" && p != "rgb" && p != "rgb565" && p != "rgb555") {
            return p + " is not bgr, rgb, rgb565 or rgb555";
          }
        }
        return "";
      },
      "LIST of bgr, rgb, rgb565, rgb555"));
}

// The options that decode and encode share.
void add_batch_options(CLI::App* command, kvz::tool::BatchOptions& batch, const char* input_help) {
  command->add_option("IN", batch.inputs, input_help)->required();
  command->add_flag("-r,--recursive", batch.recursive, "Search folders and their subfolders");
  command->add_option("-j,--jobs", batch.jobs, "Files converted at once (default: all cores)")
      ->check(CLI::Range(1u, 4096u));
  command->add_flag("-f,--force", batch.force, "Replace outputs that exist (never an input)");
  command->add_flag("-q,--quiet", batch.quiet, "No warnings, progress bar or summary");
}

constexpr const char* kFileMemory =
    "Most memory one file's bytes and its decode may hold at once, in bytes or with a suffix: 512M, 4G "
    "(default 1G)";
constexpr const char* kRunMemory =
    "Most memory the whole run may hold at once, in bytes or with a suffix: 512M, 4G (default 1G): the files "
    "being read and the decodes of all jobs together; a job waits for room, and a file that alone needs more "
    "is refused";

// The library's limits on one decode: --max-memory and --max-expansion.
void add_limit_options(CLI::App* command, kvz::Limits& limits, const char* memory_help = kFileMemory) {
  command->add_option("--max-memory", limits.max_memory_bytes, memory_help)->transform(CLI::AsSizeValue(false));
  command
      ->add_option("--max-expansion", limits.max_expansion,
                   "Most decoded bytes per byte of input beyond the first 1M (default 65536); raise it for a "
                   "file refused as a possible decompression bomb")
      ->check(CLI::PositiveNumber);
}

// How many threads one frame may use: --threads.
void add_threads_option(CLI::App* command, unsigned& threads) {
  command
      ->add_option("--threads", threads,
                   "Threads for one frame (default 1); 2 decodes the colour and alpha planes of colour types 3 "
                   "and 4 side by side")
      ->check(CLI::Range(1u, 2u));
}

void add_listing_options(CLI::App* command, kvz::tool::InspectRequest& request, bool& json, bool& json_lines) {
  command->add_option("FILE", request.inputs, "KV containers or folders of them; - for stdin")->required();
  command->add_flag("-r,--recursive", request.recursive, "Search folders and their subfolders");
  CLI::Option* one = command->add_flag("--json", json, "JSON: one object, or an array of them for several files");
  command->add_flag("--json-lines", json_lines, "JSON: one object per line")->excludes(one);
  add_limit_options(command, request.limits);
}

kvz::tool::Listing listing_of(bool json, bool json_lines) {
  return json ? kvz::tool::Listing::json : json_lines ? kvz::tool::Listing::json_lines : kvz::tool::Listing::text;
}

std::optional<kvz::LegacyLayout> legacy_of(const std::string& legacy) {
  if (legacy.empty()) return std::nullopt;
  return legacy == "16" ? kvz::LegacyLayout::header16 : kvz::LegacyLayout::header12;
}

void add_legacy_option(CLI::App* command, std::string& legacy) {
  command
      ->add_option("--legacy", legacy,
                   "The input is a legacy buffer: 16 (16-byte header, 4 bytes a pixel) or 12 (12-byte header, "
                   "2 bytes a pixel)")
      ->check(CLI::IsMember({"16", "12"}));
}

int usage_error(const std::string& message) {
  std::fprintf(stderr, "kvz: %s\nRun with --help for more information.\n", message.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  kvz::tool::handle_signals();
  CLI::App app{"kvz: inspect and check KV raster containers, convert them to and from PNG and netpbm images, "
               "and compare images.",
               "kvz"};
  app.set_version_flag("--version", std::string("kvz ") + KVZ_VERSION_STRING);
  app.require_subcommand(1);
  app.failure_message([](const CLI::App* failed, const CLI::Error& e) {
    return "kvz: " + CLI::FailureMessage::simple(failed, e);
  });
  app.footer("\nRun kvz COMMAND --help for a command's options and examples; man kvz for all of them.\n" +
             std::string(kExit));

  kvz::tool::InspectRequest info_request;
  bool info_json = false, info_json_lines = false;
  CLI::App* info = app.add_subcommand("info", "Print what the header of each file says, one line per file");
  add_listing_options(info, info_request, info_json, info_json_lines);
  info->footer(std::string(kInfoHelp) + kExit);

  kvz::tool::InspectRequest check_request;
  bool check_json = false, check_json_lines = false;
  std::string check_legacy;
  CLI::App* check = app.add_subcommand("check", "Decode each file in full without writing: OK or why not");
  add_listing_options(check, check_request, check_json, check_json_lines);
  add_legacy_option(check, check_legacy);
  add_threads_option(check, check_request.threads);
  check->footer(std::string(kCheckHelp) + kExit);

  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  kvz::tool::DecodeRequest request;
  request.batch.jobs = cores;
  std::string output, format, legacy, pixels;
  bool png_palette = false;
  int png_level = -1;
  CLI::App* decode = app.add_subcommand("decode", "Convert KV containers to PNG, netpbm or raw pixel bytes");
  add_batch_options(decode, request.batch, "KV containers or folders of them; - for stdin");
  CLI::Option* output_option = decode->add_option("-o,--output", output, "Output file, folder, or - for stdout");
  decode
      ->add_option("--format", format,
                   "png, pam, ppm, pgm, raw (the decoded bytes) or bitmap (MyKVZ's bitmap, as a PNG); by "
                   "default from -o's extension, else png")
      ->check(CLI::IsMember({"png", "pam", "ppm", "pgm", "raw", "bitmap"}));
  add_legacy_option(decode, legacy);
  add_pixels_option(decode, pixels, "Another pixel meaning: rgb, rgb555 (comma-separated)");
  CLI::Option* png_level_option =
      decode->add_option("--png-level", png_level, "PNG compression, 0 to 9 (default: 6, or 1 for a folder)")
          ->check(CLI::Range(0, 9));
  decode->add_flag("--png-palette", png_palette, "PNG: a palette image where that is smaller");
  add_limit_options(decode, request.convert.limits, kRunMemory);
  add_threads_option(decode, request.convert.threads);
  decode->footer(std::string(kDecodeHelp) + kReplacing + kPixels + kExit);

  kvz::tool::EncodeRequest encode_request;
  encode_request.batch.jobs = cores;
  std::string encode_output, mode = "auto", level = "default", encode_pixels;
  CLI::App* encode = app.add_subcommand("encode", "Convert PNG and netpbm images to KV containers");
  add_batch_options(encode, encode_request.batch, "PNG or netpbm images, or folders of them; - for stdin");
  CLI::Option* encode_output_option =
      encode->add_option("-o,--output", encode_output, "Output file (.kv), folder, or - for stdout");
  CLI::Option* type_option =
      encode
          ->add_option("--type", encode_request.encode.encode.colour_type,
                       "Colour type 0 to 7 (default 5: blue, green, red, alpha; at --level best an "
                       "opaque image takes colour type 1 where the default level codes it smaller)")
          ->check(CLI::Range(0u, 7u));
  encode->add_option("--mode", mode, "Plane mode of every plane: 1, 2, or auto for the smaller (the default)")
      ->check(CLI::IsMember({"1", "2", "auto"}));
  encode->add_option("--level", level, "fast, default or best: more time for smaller files")
      ->check(CLI::IsMember({"fast", "default", "best"}));
  add_pixels_option(encode, encode_pixels, "Another pixel meaning, as for decode: rgb, rgb555 (comma-separated)");
  encode->footer(std::string(kEncodeHelp) + kReplacing + kPixels + kExit);

  kvz::tool::CompareRequest compare_request;
  std::string difference, compare_pixels;
  CLI::App* compare = app.add_subcommand("compare", "Compare the pixels of two images");
  compare->add_option("A", compare_request.first, "A KV container, PNG or netpbm file")->required();
  compare->add_option("B", compare_request.second, "The same, to compare with A")->required();
  CLI::Option* difference_option =
      compare->add_option("-o,--output", difference, "An image of the differences: .png, .pam or .ppm");
  compare->add_flag("-f,--force", compare_request.force, "Replace the image of the differences if it exists");
  add_pixels_option(compare, compare_pixels, "Another pixel meaning for KV containers: rgb, rgb555");
  add_limit_options(compare, compare_request.limits);
  compare->footer(kCompareHelp);

  kvz::tool::ExplainRequest explain_request;
  std::string heatmap;
  CLI::App* explain = app.add_subcommand("explain", "Print where the bytes of a file go: header, streams, items");
  explain->add_option("FILE", explain_request.input, "A KV container; - for stdin")->required();
  explain->add_flag("--json", explain_request.json, "JSON: one document");
  CLI::Option* heatmap_option =
      explain->add_option("--heatmap", heatmap, "Write a PNG of the bits spent per 8x8 tile");
  explain->add_flag("-f,--force", explain_request.force, "Replace the heat map if it exists (never the input)");
  add_limit_options(explain, explain_request.limits);
  explain->footer(std::string(kExplainHelp) + kExit);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : 2;
  }

  try {
    if (info->parsed()) {
      info_request.listing = listing_of(info_json, info_json_lines);
      return kvz::tool::run_info(info_request);
    }
    if (check->parsed()) {
      check_request.listing = listing_of(check_json, check_json_lines);
      check_request.legacy = legacy_of(check_legacy);
      return kvz::tool::run_check(check_request);
    }
    if (explain->parsed()) {
      if (*heatmap_option) explain_request.heatmap = heatmap;
      return kvz::tool::run_explain(explain_request);
    }
    if (compare->parsed()) {
      if (*difference_option) compare_request.difference = difference;
      compare_request.meaning = meaning_of(compare_pixels);
      return kvz::tool::run_compare(compare_request);
    }
    if (encode->parsed()) {
      if (*encode_output_option) encode_request.batch.output = encode_output;
      kvz::EncodeOptions& options = encode_request.encode.encode;
      const kvz::PlaneMode plane = mode == "1" ? kvz::PlaneMode::first_stage
                                   : mode == "2" ? kvz::PlaneMode::second_stage
                                                 : kvz::PlaneMode::automatic;
      options.colour_plane = options.alpha_plane = plane;
      options.level = level == "fast" ? kvz::Level::fast : level == "best" ? kvz::Level::best : kvz::Level::default_;
      encode_request.encode.meaning = meaning_of(encode_pixels);
      encode_request.encode.open_type = !*type_option;
      return kvz::tool::run_encode(std::move(encode_request));
    }
    if (*output_option) request.batch.output = output;
    if (!format.empty()) {
      request.format = format == "raw"      ? Format::raw
                       : format == "bitmap" ? Format::bitmap
                       : format == "pam"    ? Format::pam
                       : format == "ppm"    ? Format::ppm
                       : format == "pgm"    ? Format::pgm
                                            : Format::png;
    }
    if (*png_level_option) request.png_level = png_level;
    request.convert.png.palette = png_palette;
    request.convert.legacy = legacy_of(legacy);
    request.convert.meaning = meaning_of(pixels);
    return kvz::tool::run_decode(std::move(request));
  } catch (const kvz::tool::UsageError& e) {
    return usage_error(e.what());
  } catch (const kvz::tool::PathError& e) {
    std::fprintf(stderr, "kvz: %s: %s\n", e.path().c_str(), e.what());
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kvz: %s\n", e.what());
    return 1;
  }
}
