// kvz: inspect KV raster containers, convert them to PNG or raw bytes, and write them from PNG.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "batch.h"
#include "info.h"
#include "kvz/version.h"
#include "report.h"

namespace {

using kvz::tool::Format;

constexpr const char* kPixels = R"(
What the pixels mean in PNG output (the format gives the bytes no colour meaning):
  colour types 5 to 7, 4 bytes   blue, green, red, alpha (the bitmap's order)  -> RGBA
  colour types 1 and 2, 3 bytes  blue, green, red                              -> RGB
  colour type 0, 2 bytes         a little-endian 16-bit RGB565 value           -> RGB
  colour type 3, 3 bytes         a 16-bit RGB565 value, then alpha             -> RGBA
  colour type 4, 3 bytes         alpha, then a 16-bit RGB565 value             -> RGBA
  legacy buffers                 4-byte pixels as colour types 5 to 7, 2-byte pixels as colour type 0
  5- and 6-bit channels become 8 bits by bit replication (31 -> 255).
  --pixels rgb reads colour bytes as red, green, blue; --pixels rgb555 reads 16-bit
  colours as RGB555 (bit 15 unused); --pixels rgb,rgb555 does both.
  --format bitmap ignores --pixels: it shows MyKVZ's bitmap bytes as blue, green, red, alpha.
)";

constexpr const char* kExamples = R"(
Examples:
  kvz info photo.kv                       one line about the file
  kvz info --json -r images/              one JSON object per .kv file, one per line
  kvz decode photo.kv                     writes photo.png
  kvz decode photo.kv -o photo.raw        the decoded bytes as they are
  kvz decode photo.kv --format bitmap     the bitmap that MyKVZ::aKVZ returns, as a PNG
  kvz decode -r images/ -o png/ -j 4      every .kv file below images/, 4 at a time
  kvz decode - -o - < in.kv > out.png     stdin to stdout
  kvz decode --legacy 16 buffer.bin -o buffer.png
  kvz encode photo.png                    writes photo.kv: colour type 5, each plane in its smaller mode
  kvz encode -r png/ -o kv/ --level best  every .png file below png/, coded as small as the encoder can

Exit status: 0 when every input succeeded, 1 when any input failed, 2 for a usage error.
)";

constexpr const char* kOutputs = R"(
Outputs: with one input, -o names the output file (its extension .png, .raw or .bin
chooses the format unless --format does); without -o the output is the input's name
with .png or .raw. With several inputs, a folder, or -o naming a folder, -o is the
output folder (made when missing) and the files found in folders keep their
subfolders below it. Folders contribute their .kv files.
)";

constexpr const char* kEncodeOutputs = R"(
Outputs: with one input, -o names the output file; without -o the output is the
input's name with .kv. With several inputs, a folder, or -o naming a folder, -o is
the output folder (made when missing) and the files found in folders keep their
subfolders below it. Folders contribute their .png files. The PNG's pixels become
the colour type's bytes with the meaning below, so decoding gives them back;
colour types 0, 3 and 4 keep 5 or 6 bits of a channel, and 1, 2 and 0 no alpha.
)";

kvz::tool::PixelMeaning meaning_of(const std::vector<std::string>& names) {
  kvz::tool::PixelMeaning meaning;
  for (const std::string& p : names) {
    if (p == "bgr" || p == "rgb") {
      meaning.rgb_order = p == "rgb";
    } else {
      meaning.rgb555 = p == "rgb555";
    }
  }
  return meaning;
}

// The options that decode and encode share: the pixel meaning, recursion and
// the number of files handled at once.
void add_batch_options(CLI::App* command, std::vector<std::string>& pixels, bool& recursive, unsigned& jobs,
                       const char* pixels_help, const char* jobs_help) {
  command->add_option("--pixels", pixels, pixels_help)
      ->delimiter(',')
      ->check(CLI::IsMember({"bgr", "rgb", "rgb565", "rgb555"}));
  command->add_flag("-r,--recursive", recursive, "Search folders and their subfolders");
  command->add_option("-j,--jobs", jobs, jobs_help)->check(CLI::Range(1u, 4096u));
}

int usage_error(const std::string& message) {
  std::fprintf(stderr, "kvz: %s\nRun with --help for more information.\n", message.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"kvz: inspect KV raster containers, convert them to PNG or raw bytes, and write them from PNG.",
               "kvz"};
  app.set_version_flag("--version", std::string("kvz ") + KVZ_VERSION_STRING);
  app.require_subcommand(1);
  app.failure_message([](const CLI::App* failed, const CLI::Error& e) {
    return "kvz: " + CLI::FailureMessage::simple(failed, e);
  });
  app.footer(std::string(kExamples) + kPixels);

  std::vector<std::string> info_inputs;
  bool json = false;
  bool info_recursive = false;
  CLI::App* info = app.add_subcommand("info", "Print what the header of each file says, one line per file");
  info->add_option("FILE", info_inputs, "KV containers or folders of them; - for stdin")->required();
  info->add_flag("--json", json, "Every header field under its name, one JSON object per file and line");
  info->add_flag("-r,--recursive", info_recursive, "Search folders and their subfolders");
  info->footer(kExamples);

  kvz::tool::DecodeRequest request;
  request.jobs = std::max(1u, std::thread::hardware_concurrency());
  std::string output;
  std::string format;
  std::string legacy;
  std::vector<std::string> pixels;
  CLI::App* decode = app.add_subcommand("decode", "Convert KV containers to PNG or raw pixel bytes");
  decode->add_option("IN", request.inputs, "KV containers or folders of them; - for stdin")->required();
  CLI::Option* output_option = decode->add_option("-o,--output", output, "Output file, folder, or - for stdout");
  decode
      ->add_option("-f,--format", format,
                   "png (the default, unless -o ends in .raw or .bin), raw (the decoded bytes) or bitmap "
                   "(MyKVZ's bitmap)")
      ->check(CLI::IsMember({"png", "raw", "bitmap"}));
  decode
      ->add_option("--legacy", legacy,
                   "The input is a legacy buffer: 16 (16-byte header, 4 bytes a pixel) or 12 (12-byte header, "
                   "2 bytes a pixel)")
      ->check(CLI::IsMember({"16", "12"}));
  add_batch_options(decode, pixels, request.recursive, request.jobs,
                    "Another pixel meaning for PNG output: rgb, rgb555 (comma-separated)",
                    "Files decoded at once (default: all cores)");
  decode->footer(std::string(kOutputs) + kPixels + kExamples);

  kvz::tool::EncodeRequest encode_request;
  encode_request.jobs = request.jobs;
  std::string encode_output;
  std::string mode = "auto";
  std::string level = "default";
  std::vector<std::string> encode_pixels;
  CLI::App* encode = app.add_subcommand("encode", "Convert PNG images to KV containers");
  encode->add_option("IN", encode_request.inputs, "PNG images or folders of them; - for stdin")->required();
  CLI::Option* encode_output_option =
      encode->add_option("-o,--output", encode_output, "Output file, folder, or - for stdout");
  CLI::Option* type_option =
      encode
          ->add_option("--type", encode_request.encode.encode.color_type,
                       "Colour type 0 to 7 (default 5: blue, green, red, alpha; above --level fast an "
                       "opaque image takes colour type 1 where that is smaller)")
          ->check(CLI::Range(0u, 7u));
  encode->add_option("--mode", mode, "Plane mode of every plane: 1, 2, or auto for the smaller (the default)")
      ->check(CLI::IsMember({"1", "2", "auto"}));
  encode->add_option("--level", level, "fast, default or best: more time for smaller files")
      ->check(CLI::IsMember({"fast", "default", "best"}));
  add_batch_options(encode, encode_pixels, encode_request.recursive, encode_request.jobs,
                    "Another pixel meaning, as for decode: rgb, rgb555 (comma-separated)",
                    "Files encoded at once (default: all cores)");
  encode->footer(std::string(kEncodeOutputs) + kPixels + kExamples);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : 2;
  }

  try {
    if (info->parsed()) return kvz::tool::run_info(info_inputs, info_recursive, json);
    if (encode->parsed()) {
      if (*encode_output_option) encode_request.output = encode_output;
      kvz::EncodeOptions& options = encode_request.encode.encode;
      const kvz::PlaneMode plane = mode == "1" ? kvz::PlaneMode::first_stage
                                   : mode == "2" ? kvz::PlaneMode::second_stage
                                                 : kvz::PlaneMode::automatic;
      options.colour_plane = options.alpha_plane = plane;
      options.level = level == "fast" ? kvz::Level::fast : level == "best" ? kvz::Level::best : kvz::Level::standard;
      encode_request.encode.meaning = meaning_of(encode_pixels);
      encode_request.encode.open_type = !*type_option;
      return kvz::tool::run_encode(std::move(encode_request));
    }
    if (*output_option) request.output = output;
    if (!format.empty()) {
      request.format = format == "raw" ? Format::raw : format == "bitmap" ? Format::bitmap : Format::png;
    }
    if (!legacy.empty()) {
      request.convert.legacy = legacy == "16" ? kvz::LegacyLayout::header16 : kvz::LegacyLayout::header12;
    }
    request.convert.meaning = meaning_of(pixels);
    return kvz::tool::run_decode(std::move(request));
  } catch (const kvz::tool::UsageError& e) {
    return usage_error(e.what());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kvz: %s\n", e.what());
    return 1;
  }
}
