// kvz: inspect KV raster containers and convert them to PNG or raw bytes.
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

Exit status: 0 when every input succeeded, 1 when any input failed, 2 for a usage error.
)";

constexpr const char* kOutputs = R"(
Outputs: with one input, -o names the output file (its extension .png, .raw or .bin
chooses the format unless --format does); without -o the output is the input's name
with .png or .raw. With several inputs, a folder, or -o naming a folder, -o is the
output folder (made when missing) and the files found in folders keep their
subfolders below it. Folders contribute their .kv files.
)";

int usage_error(const std::string& message) {
  std::fprintf(stderr, "kvz: %s\nRun with --help for more information.\n", message.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"kvz: inspect KV raster containers and convert them to PNG or raw bytes.", "kvz"};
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
  decode->add_option("--pixels", pixels, "Another pixel meaning for PNG output: rgb, rgb555 (comma-separated)")
      ->delimiter(',')
      ->check(CLI::IsMember({"bgr", "rgb", "rgb565", "rgb555"}));
  decode->add_flag("-r,--recursive", request.recursive, "Search folders and their subfolders");
  decode->add_option("-j,--jobs", request.jobs, "Files decoded at once (default: all cores)")
      ->check(CLI::Range(1u, 4096u));
  decode->footer(std::string(kOutputs) + kPixels + kExamples);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : 2;
  }

  try {
    if (info->parsed()) return kvz::tool::run_info(info_inputs, info_recursive, json);
    if (*output_option) request.output = output;
    if (!format.empty()) {
      request.format = format == "raw" ? Format::raw : format == "bitmap" ? Format::bitmap : Format::png;
    }
    if (!legacy.empty()) {
      request.convert.legacy = legacy == "16" ? kvz::LegacyLayout::header16 : kvz::LegacyLayout::header12;
    }
    for (const std::string& p : pixels) {
      if (p == "bgr" || p == "rgb") {
        request.convert.meaning.rgb_order = p == "rgb";
      } else {
        request.convert.meaning.rgb555 = p == "rgb555";
      }
    }
    return kvz::tool::run_decode(std::move(request));
  } catch (const kvz::tool::UsageError& e) {
    return usage_error(e.what());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kvz: %s\n", e.what());
    return 1;
  }
}
