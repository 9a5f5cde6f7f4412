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
#include "kvz/decode.h"
#include "kvz/version.h"
#include "report.h"

namespace {

using kvz::tool::Format;

// Declares the command line, parses it and hands the chosen command's request to its run function,
// whose result becomes the exit status. The long strings are help footers; the add_ functions bind
// options by reference to variables in main, which have to live until parsing is over. Where an
// option's text is not yet the request's type, it lands in a string or flag that legacy_of,
// meaning_of, listing_of or main itself converts afterwards, leaning on the validators to have
// refused other values. Exceptions from a run end in main's handlers, which choose status 1 or 2.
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

// Appended to the program's footer and to those of info, check, decode, encode and explain.
// compare ends with its own text instead, because there 1 means that the pixels differ and 2
// covers errors.
constexpr const char* kExit = R"(
Exit status: 0 when every input succeeded (or its output was skipped), 1 when
any input failed or none was found, 2 for a usage error.
)";

// Like the other footers, a raw string whose first character is a line break, so that it starts on
// a new line when it is joined to another. Its layout reaches the terminal as typed, columns
// included.
constexpr const char* kInfoHelp = R"(
Examples:
  kvz info photo.kv                  one line about the file
  kvz info --json photo.kv           what the header says, as one JSON object
  kvz info --json -r images/         a JSON array: one object per .kv file below images/
  kvz info --json-lines -r images/   one JSON object per line
JSON fields: file, ok, width, height, colour_type, bits_per_pixel, has_alpha,
header_size, animated, frame_count, raw, plane_modes {colour, alpha (null
without an alpha plane)}, alpha_plane_offset (null without one), decoded_size,
then record: every field of the header's decoder-info record as parsed, named
after the bits it comes from (byte4_bit6 is bit 6 of header byte 4; man kvz
says what each holds). A file that cannot be read has file, ok false and
error {code, stage, message, offset}.
)";

// The note on trailing bytes matters to scripts: a file can be OK and still report a
// trailing_bytes count, since extra bytes are not described as a refusal.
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

// The longest footer; main appends kReplacing, kPixels and kExit to it, so rules about existing
// outputs and pixel meaning belong in those and not here. The salvage example's figures agree: 312
// of 480 rows is 65 %.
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
  kvz decode -r images/ -o png/ --skip-existing   again, leaving the PNGs already made
  kvz decode --json -r images/ -o png/    one JSON object per file: output, bytes_written, warnings
  kvz decode - -o - < in.kv > out.png     stdin to stdout
  kvz decode --legacy 16 buffer.bin -o buffer.png
  kvz decode --salvage cut.kv -o cut.png  the rows a damaged file still holds

--salvage writes the rows that every plane decoded before the first refusal,
the rest transparent black, and says how much was kept: "kept 312 of 480 rows
(65 %); stopped at byte 40,112: <the refusal>". Each stage stops where the
file's bytes end, even where a stored size says more should follow. The exit
status stays 1 for a damaged file; one with no row to keep writes nothing; an
intact file decodes as usual. With --json each file's object also holds
rows_salvaged, rows and bytes_used, and a damaged file's has ok false and the
refusal as its error {code, stage, message, offset}.
The format has no checksum: an altered byte may decode to other pixels unseen.
A salvage holds up to --max-memory for each file while it runs.
)";

// "The meaning below" refers to kPixels, so that text has to stay after this one where main joins
// the footer.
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

// Holds its own exit status paragraph, so kExit must not be appended to it.
constexpr const char* kCompareHelp = R"(
Compares the pixels of two images: KV containers (read as decoding reads them,
with --pixels), PNG or netpbm files, in any pairing. Prints "equal", or how many
pixels differ (by more than --fuzz in some channel), the largest difference of
a channel, the PSNR over all four channels (inf for none) and the first
differing pixel; -v adds each channel's figures. -o writes an image (.png, .pam
or .ppm) of the first one, faded, with the differing pixels red. Two folders:
each image of the first (with -r, of its subfolders too) against the one of its
path in the second, by the same extension or else another image extension;
one line per pair, -j at once.

Examples:
  kvz compare photo.kv photo.png
  kvz compare a.kv b.kv -o diff.png
  kvz compare --fuzz 2 --json a.kv b.png
  kvz compare -r kv/ png/                 every decode against its PNG

Exit status: 0 when the pixels are equal (within --fuzz), 1 when they differ
or the second folder lacks an image, 2 for an error.
)";

// Says that there is no -j, which matches the false that main passes to add_shared_options for
// this command.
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
  kvz explain --json photo.kv               one JSON object (--json-lines alike): file, ok,
                                            bytes, header, bits_per_pixel, planes, account
                                            [{part, offset, bytes}], bytes_accounted,
                                            tiles, and error {code, stage, message,
                                            offset} after a refusal
  kvz explain photo.kv --heatmap heat.png   also a picture of the bits spent on each 8x8
                                            tile, cold (none) to hot (the colour type's
                                            raw bits per pixel), the scale in a strip below
  kvz explain -q photo.kv --heatmap h.png   the heat map alone
One file at a time: -q, -v, --json and --json-lines as for the other commands, no -j.
)";

// Shared by decode and encode, the two commands that write one output per input. compare and
// explain take the same two flags for their single picture but carry just the short option help.
constexpr const char* kReplacing = R"(
An output that exists is replaced only with -f, and never when it is one of the
inputs, by any name or link; --skip-existing leaves it as it is, and counts it
as skipped. Each file is written under a temporary name in its
folder and renamed when complete: an interruption, a full disk, a file-size limit
or a refused input leaves the old file, or none. An output that is a link stays
one: the file it points at is replaced, or made with -f when it points at no file
and that file's folder exists.
)";

// --pixels takes a comma-separated list; one value, so that it never takes
// the file names that follow it.
kvz::PixelMeaning meaning_of(const std::string& names) {
  // With an empty list the loop does not run, and the library's default meaning is returned
  // unchanged.
  kvz::PixelMeaning meaning;
  std::istringstream list(names);
  for (std::string p; std::getline(list, p, ',');) {
    if (p == "bgr" || p == "rgb") {
      // Byte order and 16-bit layout are separate fields, so "rgb,rgb555" sets both in either
      // order. Within one field the last name wins: "rgb,bgr" leaves rgb_order false.
      meaning.rgb_order = p == "rgb";
    } else {
      // Takes whatever is left to be rgb565 or rgb555, which holds because add_pixels_option has
      // refused other names. A new name needs a case here as well as there, or it would quietly
      // read as rgb565.
      meaning.rgb555 = p == "rgb555";
    }
  }
  return meaning;
}

void add_pixels_option(CLI::App* command, std::string& pixels, const char* help) {
  command->add_option("--pixels", pixels, help)
      ->check(CLI::Validator(
          [](std::string& value) -> std::string {
            std::istringstream list(value);
            // Splits the list as meaning_of does, so both see the same names. A comma at the end
            // yields no further name and passes, while an empty name between two commas is
            // refused.
            for (std::string p; std::getline(list, p, ',');) {
              if (p != "bgr" && p != "rgb" && p != "rgb565" && p != "rgb555") {
                return p + " is not bgr, rgb, rgb565 or rgb555";
              }
            }
            // For a CLI11 validator an empty result means that the value is accepted; other text
            // is the error message.
            return "";
          },
          "LIST of bgr, rgb, rgb565, rgb555"));
}

// The options that every command takes, with the same meaning: -q, -v, --json
// and --json-lines, and -j where several inputs can be worked on at once.
// The listing is set from the two JSON flags once parsed (listing_of).
struct Shared {
  // Not owned: points into the command's request. It has to be set before add_shared_options,
  // which dereferences it at once and binds options to what it points at.
  kvz::tool::CommonOptions* common;
  bool json = false;
  bool json_lines = false;
};

void add_shared_options(CLI::App* command, Shared& shared, bool jobs, const char* quiet_help,
                        const char* verbose_help) {
  // The options below keep references into this object, so the request that holds it must neither
  // move nor end before parsing.
  kvz::tool::CommonOptions& common = *shared.common;
  CLI::Option* quiet = command->add_flag("-q,--quiet", common.quiet, quiet_help);
  // Giving both -q and -v to one command is a parse error. A -v before the command is outside this
  // check and is settled in main after parsing.
  command->add_flag("-v,--verbose", common.verbose, verbose_help)->excludes(quiet);
  CLI::Option* one =
      command->add_flag("--json", shared.json, "JSON on stdout: one object, or an array of them for several inputs");
  // Excludes --json, so at most one of the two flags is set when listing_of reads them.
  command->add_flag("--json-lines", shared.json_lines, "JSON on stdout: one object per line")->excludes(one);
  if (jobs) {
    // hardware_concurrency may return 0 when the count is unknown, and max turns that into one
    // job. The default is stored before parsing, which overwrites it just when -j is given; a
    // command without -j keeps the 1 from CommonOptions.
    common.jobs = std::max(1u, std::thread::hardware_concurrency());
    command->add_option("-j,--jobs", common.jobs, "Files worked on at once (default: all cores)")
        ->check(CLI::Range(1u, 4096u));
  }
}

// Meaningful once parsing is over, as the flags are false until then. The order of the tests does
// not matter, because the flags exclude each other.
kvz::tool::Listing listing_of(const Shared& shared) {
  return shared.json         ? kvz::tool::Listing::json
         : shared.json_lines ? kvz::tool::Listing::json_lines
                             : kvz::tool::Listing::text;
}

// -f and --skip-existing, for the commands that write.
void add_existing_options(CLI::App* command, bool& force, bool& skip_existing, const char* force_help) {
  // Kept so that --skip-existing can exclude it: one asks to replace an output and the other to
  // leave it, and giving both is a parse error.
  CLI::Option* replace = command->add_flag("-f,--force", force, force_help);
  command
      ->add_flag("--skip-existing", skip_existing,
                 "Leave outputs that exist as they are, counted as skipped; the run still succeeds")
      ->excludes(replace);
}

// Given to decode and encode through add_batch_options; the other commands pass their own wording,
// since quiet leaves something different out of each.
constexpr const char* kBatchQuiet = "Failures and skipped outputs only: no warnings, progress bar or summary";
constexpr const char* kBatchVerbose = "A line for each file written or skipped, and the summary also for one file";

// The options that decode and encode share.
void add_batch_options(CLI::App* command, kvz::tool::BatchOptions& batch, Shared& shared, const char* input_help) {
  command->add_option("IN", batch.inputs, input_help)->required();
  command->add_flag("-r,--recursive", batch.recursive, "Search folders and their subfolders");
  add_existing_options(command, batch.force, batch.skip_existing, "Replace outputs that exist (never an input)");
  // Has to come before the call below, which reads the pointer.
  shared.common = &batch.common;
  add_shared_options(command, shared, true, kBatchQuiet, kBatchVerbose);
}

// For explain, which takes one file and so has no other job to share the limit with.
constexpr const char* kFileMemory =
    "Most memory the file's bytes and its decode may hold at once, in bytes or with a suffix: 512M, 4G "
    "(default 1G)";
// For the commands that run several jobs: the one figure is shared by all of them, so raising -j
// does not raise the memory allowed but may make jobs wait.
constexpr const char* kRunMemory =
    "Most memory the whole run may hold at once, in bytes or with a suffix: 512M, 4G (default 1G): the files "
    "being read and the decodes of all jobs together; a job waits for room, and a file that alone needs more "
    "is refused";

// The library's limits on one decode: --max-memory and --max-expansion.
void add_limit_options(CLI::App* command, kvz::Limits& limits, const char* memory_help) {
  // Rewrites the text to a plain number before it is stored. The false makes K, M and G powers of
  // 1024 and not of 1000, so 512M becomes 536870912. Without the option, the limit keeps the
  // library's default.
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

void add_listing_options(CLI::App* command, kvz::tool::InspectRequest& request, Shared& shared) {
  command->add_option("FILE", request.inputs, "KV containers or folders of them; - for stdin")->required();
  command->add_flag("-r,--recursive", request.recursive, "Search folders and their subfolders");
  // Must run before add_shared_options for the same command, which needs the pointer. info and
  // check both call the two in that order.
  shared.common = &request.common;
  add_limit_options(command, request.limits, kRunMemory);
}

// An option that was not given leaves its string empty, which gives nullopt: the input is then
// read as a container. After the check in add_legacy_option, a value other than 16 can be none but
// 12.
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

// Returns the status instead of exiting, so that callers leave main by an ordinary return and its
// locals are destroyed.
int usage_error(const std::string& message) {
  std::fprintf(stderr, "kvz: %s\nRun with --help for more information.\n", message.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args = kvz::tool::start_command_line(argc, argv);
  kvz::tool::handle_signals();
  CLI::App app{
      "kvz: inspect and check KV raster containers, convert them to and from PNG and netpbm images, "
      "and compare images.",
      "kvz"};
  // Built once for two uses: -V, which the parser answers itself, and a lone -v, which main
  // answers after parsing.
  const std::string version = std::string("kvz ") + KVZ_VERSION_STRING + "\nblock kernel: " + kvz::block_kernel_name();
  app.set_version_flag("-V,--version", version);
  // As other tools take it: alone, the version; before a command, that command's -v.
  bool verbose = false;
  // Belongs to the program and not to a command, so it is a different flag from each command's own
  // -v; main passes it on after parsing.
  app.add_flag("-v,--verbose", verbose, "Alone: print the version; before a command: the command's -v");
  // No command at all has to be allowed here, or "kvz -v" would be refused before it could print
  // the version. The upper bound of one lets the chain of parsed() tests below stop at the first
  // match.
  app.require_subcommand(0, 1);
  // Gives parse errors the same "kvz: " start as the messages that usage_error and the handlers at
  // the end print.
  app.failure_message(
      [](const CLI::App* failed, const CLI::Error& e) { return "kvz: " + CLI::FailureMessage::simple(failed, e); });
  app.footer("\nRun kvz COMMAND --help for a command's options and examples; man kvz for all of them.\n" +
             std::string(kExit));

  // Each command has its own request and Shared, though one command runs at most. Options are
  // bound to them before it is known which, and they stay at their defaults for the rest.
  kvz::tool::InspectRequest info_request;
  Shared info_shared;
  CLI::App* info = app.add_subcommand("info", "Print what the header of each file says, one line per file");
  add_listing_options(info, info_request, info_shared);
  add_shared_options(info, info_shared, true, "Failures only, on stderr", "A summary on stderr");
  info->footer(std::string(kInfoHelp) + kExit);

  kvz::tool::InspectRequest check_request;
  Shared check_shared;
  // Holds the option's text until parsing is done; the request's optional layout is filled from it
  // just before the run.
  std::string check_legacy;
  CLI::App* check = app.add_subcommand("check", "Decode each file in full without writing: OK or why not");
  add_listing_options(check, check_request, check_shared);
  add_shared_options(check, check_shared, true, "Only the files that fail", "A summary on stderr");
  add_legacy_option(check, check_legacy);
  add_threads_option(check, check_request.threads);
  check->footer(std::string(kCheckHelp) + kExit);

  kvz::tool::DecodeRequest request;
  // Its pointer is still unset here; add_batch_options fills it in and then adds the shared
  // options, so decode and encode make one call where info and check make two.
  Shared decode_shared;
  std::string output, format, legacy, pixels;
  bool png_palette = false;
  CLI::App* decode = app.add_subcommand("decode", "Convert KV containers to PNG, netpbm or raw pixel bytes");
  add_batch_options(decode, request.batch, decode_shared, "KV containers or folders of them; - for stdin");
  // Kept to ask after parsing whether -o was given at all, which the string alone would not tell
  // for certain.
  CLI::Option* output_option = decode->add_option("-o,--output", output, "Output file, folder, or - for stdout");
  decode
      ->add_option("--format", format,
                   "png, pam, ppm, pgm, raw (the decoded bytes) or bitmap (MyKVZ's bitmap, as a PNG); by "
                   "default from -o's extension, else png")
      ->check(CLI::IsMember({"png", "pam", "ppm", "pgm", "raw", "bitmap"}));
  add_legacy_option(decode, legacy);
  add_pixels_option(decode, pixels, "Another pixel meaning: rgb, rgb555 (comma-separated)");
  decode
      ->add_option("--png-level", request.convert.png.level,
                   "PNG compression, 0 (none, fastest) to 9 (smallest); default 6, for one file or a folder")
      ->check(CLI::Range(0, 9));
  decode->add_flag("--png-palette", png_palette, "PNG: a palette image where that is smaller");
  add_limit_options(decode, request.convert.limits, kRunMemory);
  add_threads_option(decode, request.convert.threads);
  decode->add_flag(
      "--salvage", request.convert.salvage,
      "For a damaged file: write the rows decoded before the first refusal, the rest transparent black, and say "
      "how much was kept (the exit status stays 1)");
  // The order is what the reader sees: the command's own text, then replacing, pixels and exit
  // status.
  decode->footer(std::string(kDecodeHelp) + kReplacing + kPixels + kExit);

  kvz::tool::EncodeRequest encode_request;
  Shared encode_shared;
  // mode and level start with the words for their defaults, so the conversions below need no case
  // for an option that was not given.
  std::string encode_output, mode = "auto", level = "default", encode_pixels;
  CLI::App* encode = app.add_subcommand("encode", "Convert PNG and netpbm images to KV containers");
  add_batch_options(encode, encode_request.batch, encode_shared,
                    "PNG or netpbm images, or folders of them; - for stdin");
  CLI::Option* encode_output_option =
      encode->add_option("-o,--output", encode_output, "Output file (.kv), folder, or - for stdout");
  // Kept because the value cannot show whether it was chosen: "--type 5" and no --type both leave
  // 5, and the encoder is told which it was through open_type.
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
  // Sets the pointer in the initializer, since compare goes through none of the helpers that set
  // it for the other commands.
  Shared compare_shared{&compare_request.common};
  std::string difference, compare_pixels;
  CLI::App* compare = app.add_subcommand("compare", "Compare the pixels of two images");
  compare->add_option("A", compare_request.first, "A KV container, PNG or netpbm file, or a folder of them")
      ->required();
  compare->add_option("B", compare_request.second, "The same, to compare with A")->required();
  compare->add_flag("-r,--recursive", compare_request.recursive, "Folders: search their subfolders too");
  // Kept, like output_option, so that the request gets a picture's path just when -o was given.
  CLI::Option* difference_option =
      compare->add_option("-o,--output", difference, "An image of the differences: .png, .pam or .ppm");
  add_existing_options(compare, compare_request.force, compare_request.skip_existing,
                       "Replace the image of the differences if it exists");
  compare
      ->add_option("--fuzz", compare_request.fuzz,
                   "Channels that differ by at most N (0 to 255) count as equal (default 0)")
      ->check(CLI::Range(0u, 255u));
  // Comes with -j, which matters when A and B are folders and their pairs are compared side by
  // side.
  add_shared_options(compare, compare_shared, true, "Nothing on stdout: the exit status tells",
                     "Each channel's figures too");
  add_pixels_option(compare, compare_pixels, "Another pixel meaning for KV containers: rgb, rgb555");
  add_limit_options(compare, compare_request.limits, kRunMemory);
  compare->footer(kCompareHelp);

  kvz::tool::ExplainRequest explain_request;
  Shared explain_shared{&explain_request.common};
  std::string heatmap;
  CLI::App* explain = app.add_subcommand("explain", "Print where the bytes of a file go: header, streams, items");
  explain->add_option("FILE", explain_request.input, "A KV container; - for stdin")->required();
  // One file: its anatomy runs to many lines, and the heat map is one picture.
  add_shared_options(explain, explain_shared, false, "Nothing on stdout: failures on stderr, the exit status tells",
                     "The heat map written and a summary, on stderr");
  CLI::Option* heatmap_option = explain->add_option("--heatmap", heatmap, "Write a PNG of the bits spent per 8x8 tile");
  add_existing_options(explain, explain_request.force, explain_request.skip_existing,
                       "Replace the heat map if it exists (never the input)");
  // Uses the wording for one file; the option and the field it fills are the same as for the other
  // commands.
  add_limit_options(explain, explain_request.limits, kFileMemory);
  explain->footer(std::string(kExplainHelp) + kExit);

  try {
    // The parser wants an argv, so this holds pointers into the strings of args. args must not
    // grow or change while they are in use. The first is the program's name, as in argv.
    std::vector<char*> arg_pointers;
    for (std::string& arg : args) arg_pointers.push_back(arg.data());
    app.parse(static_cast<int>(arg_pointers.size()), arg_pointers.data());
  } catch (const CLI::ParseError& e) {
    // Help and version also arrive as exceptions. exit prints what is due and returns 0 for those
    // two; its other codes, which differ by kind of error, all become 2 as the help promises.
    return app.exit(e) == 0 ? 0 : 2;
  }
  // Reached with no command given: a lone -v asks for the version, and anything else is a usage
  // error with status 2.
  if (app.get_subcommands().empty()) {
    if (!verbose) return usage_error("a command is required: info, check, decode, encode, explain or compare");
    std::puts(version.c_str());
    return 0;
  }
  // Goes over all six requests and not just the chosen one; changing the others has no effect, as
  // they are not run.
  for (kvz::tool::CommonOptions* common :
       {&info_request.common, &check_request.common, &request.batch.common, &encode_request.batch.common,
        &compare_request.common, &explain_request.common}) {
    // The command's -q wins over a -v before the command: "kvz -v info -q a.kv" stays quiet. The
    // parser cannot refuse that pair, because the two flags belong to different levels.
    common->verbose = common->verbose || (verbose && !common->quiet);
  }

  try {
    // At most one of these tests holds, so their order is free, except that decode has no test and
    // must come last.
    if (info->parsed()) {
      info_request.common.listing = listing_of(info_shared);
      return kvz::tool::run_info(info_request);
    }
    if (check->parsed()) {
      check_request.common.listing = listing_of(check_shared);
      // Only check and decode read legacy buffers; info leaves the field without a value.
      check_request.legacy = legacy_of(check_legacy);
      return kvz::tool::run_check(check_request);
    }
    if (explain->parsed()) {
      // An option tests true when it was given, so the request's field is left alone otherwise and
      // no heat map is asked for by accident.
      if (*heatmap_option) explain_request.heatmap = heatmap;
      explain_request.common.listing = listing_of(explain_shared);
      return kvz::tool::run_explain(explain_request);
    }
    if (compare->parsed()) {
      if (*difference_option) compare_request.difference = difference;
      // The meaning applies to containers alone, as the option's help says; PNG and netpbm files
      // bring their own channel order.
      compare_request.meaning = meaning_of(compare_pixels);
      compare_request.common.listing = listing_of(compare_shared);
      return kvz::tool::run_compare(compare_request);
    }
    if (encode->parsed()) {
      if (*encode_output_option) encode_request.batch.output = encode_output;
      kvz::EncodeOptions& options = encode_request.encode.encode;
      // "auto" is what remains after the two tests, both when it was typed and when --mode was not
      // given.
      const kvz::PlaneMode plane = mode == "1"   ? kvz::PlaneMode::first_stage
                                   : mode == "2" ? kvz::PlaneMode::second_stage
                                                 : kvz::PlaneMode::automatic;
      // One option sets both planes, so a frame with alpha gets the same choice for each; with
      // auto that leaves the mode open for both.
      options.colour_plane = options.alpha_plane = plane;
      // As with the mode, the last branch covers the default and an option not given. The
      // underscore in default_ is there because default is a keyword.
      options.level = level == "fast" ? kvz::Level::fast : level == "best" ? kvz::Level::best : kvz::Level::default_;
      encode_request.encode.meaning = meaning_of(encode_pixels);
      encode_request.batch.common.listing = listing_of(encode_shared);
      // True when --type was not given. With --level best the encoder may then take type 1 for an
      // opaque image, while an explicit "--type 5" is kept.
      encode_request.encode.open_type = !*type_option;
      // The request is handed over, so nothing may read encode_request after this.
      return kvz::tool::run_encode(std::move(encode_request));
    }
    // From here on the command is decode: the case of no command has returned above, and so have
    // the other five.
    if (*output_option) request.batch.output = output;
    // Without --format the request's field stays as it was, which leaves the choice to the
    // extension of -o and then to png.
    if (!format.empty()) {
      request.format = format == "raw"      ? Format::raw
                       : format == "bitmap" ? Format::bitmap
                       : format == "pam"    ? Format::pam
                       : format == "ppm"    ? Format::ppm
                       : format == "pgm"    ? Format::pgm
                                            : Format::png;
    }
    request.batch.common.listing = listing_of(decode_shared);
    request.convert.png.palette = png_palette;
    request.convert.legacy = legacy_of(legacy);
    request.convert.meaning = meaning_of(pixels);
    return kvz::tool::run_decode(std::move(request));
  } catch (const kvz::tool::UsageError& e) {
    // Status 2, as for a parse error. These are mistakes that show up after parsing, such as "-"
    // beside another input, which expand_inputs refuses.
    return usage_error(e.what());
  } catch (const kvz::tool::PathError& e) {
    // Names the path before the reason. When nothing is found in a folder "images", require_inputs
    // makes this "kvz: images: no .kv files found", with a hint about -r added if its subfolders
    // hold some.
    std::fprintf(stderr, "kvz: %s: %s\n", e.path().c_str(), e.what());
    return 1;
  } catch (const std::exception& e) {
    // Handlers are tried in order, so this general one stays last; above the others it would also
    // catch whatever derives from std::exception, losing the path or turning status 2 into 1.
    std::fprintf(stderr, "kvz: %s\n", e.what());
    return 1;
  }
}
