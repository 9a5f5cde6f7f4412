// SPDX-License-Identifier: MIT
#include "info.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <sstream>

#include "convert.h"
#include "file_io.h"
#include "header_json.h"
#include "inputs.h"
#include "jobs.h"
#include "kvz/decoder.h"
#include "report.h"

namespace kvz::tool {

namespace {

// One file's outcome.
struct Outcome {
  // False adds one to the failure count, which decides the exit status.
  bool ok;
  // Filled in the order text line, JSON object, message for a failure; a part that does not apply
  // is left empty.
  Printer::Entry entry;
};

// What inspecting a file takes beside its bytes, and the inspection, given
// its bytes and the memory limit that the share took for it.
struct Inspection {
  // Given the bytes and the input's size, says how much memory the work needs; read_within
  // receives it so that the share covers this before the inspection starts.
  MemoryNeed need;
  // Reports a refusal by throwing, which inspect_all turns into an outcome through `failed`.
  std::function<Outcome(const std::string& path, std::span<const std::uint8_t> bytes, std::uint64_t memory_limit)>
      inspect;
  // The outcome of an input that could not be inspected.
  std::function<Outcome(const Failure&, const Refusal&)> failed;
};

// Runs the inspection on every input, on the jobs that the request asks for
// within its memory limit, and prints the outcomes in order.
int inspect_all(const InspectRequest& request, const char* verb, const Inspection& inspection) {
  const CommonOptions& common = request.common;
  const InputList list = expand_inputs(request.inputs, request.recursive);
  require_inputs(list, request.inputs, request.recursive, {".kv"});
  // Inputs that could not be expanded take the first places and the files follow. With 2 failures
  // and 3 files there are 5 places, and file 0 is printed at place 2.
  const std::size_t inputs = list.failures.size() + list.files.size();
  const auto start = std::chrono::steady_clock::now();
  // Atomic because the jobs call `print` from several threads.
  std::atomic<std::size_t> failures = 0;
  {
    // The block ends the printer's life before the summary is printed.
    Printer printer(common.listing, request.inputs.size() > 1 || list.from_folder, inputs);
    const auto print = [&](std::size_t k, Outcome outcome) {
      failures += outcome.ok ? 0 : 1;
      printer.put(k, std::move(outcome.entry));
    };
    for (std::size_t k = 0; k < list.failures.size(); ++k) {
      // No decoder has seen these inputs, so the code and stage are fixed here; a check then reads
      // "FAILED, unreadable in the file".
      print(k, inspection.failed(list.failures[k], {"unreadable", "file"}));
    }
    MemoryBudget budget(request.limits.max_memory_bytes);
    // No more threads than files: 8 jobs for 3 files give 3 threads.
    const unsigned threads = static_cast<unsigned>(std::min<std::size_t>(common.jobs, list.files.size()));
    if (threads > 1) give_back_freed_blocks();
    run_parallel(list.files.size(), threads, [&](std::size_t k) {
      const std::string& path = list.files[k].path;
      try {
        // Declared before the bytes, so it is destroyed after them: the memory is freed before the
        // share that accounts for it ends.
        MemoryBudget::Share share(budget);
        std::vector<std::uint8_t> bytes;
        std::uint64_t needed = 0;
        {
          // Held just while the input is read and its need worked out. The block ends before the
          // inspection, so another job can take its turn while this one decodes.
          const std::unique_lock right = budget.growth_right();
          bytes = read_within(path, budget, share, inspection.need, needed);
        }
        print(list.failures.size() + k, inspection.inspect(path, bytes, needed));
      } catch (const std::exception& e) {
        // One file's refusal becomes its own outcome and the remaining files go on. The share and
        // bytes are already gone here, as leaving the try block destroyed them.
        print(list.failures.size() + k, inspection.failed(failure_of(path, e), refusal_of(e)));
      }
    });
  }
  if (common.verbose && !common.quiet) print_summary(inputs, failures, verb, start);
  return failures == 0 ? 0 : 1;
}

}  // namespace

std::string info_line(const std::string& path, const kvz::Header& header) {
  const KVZns::DecoderInfo& d = header.info;
  std::ostringstream line;
  line << path << ": " << d.Image.Width << "x" << d.Image.Height << ", colour type " << d.Image.ColorType << " ("
       << d.Image.BitsPerPixel << " bits per pixel), header " << d.HeaderSize << " bytes, ";
  // With an alpha plane, modes 1 and 2 read "plane modes 1/2 (colour/alpha)"; without one, "plane
  // mode 1".
  if (has_alpha_plane(d)) {
    line << "plane modes " << d.ColorPlaneMode << "/" << d.AlphaPlaneMode << " (colour/alpha)";
  } else {
    line << "plane mode " << d.ColorPlaneMode;
  }
  line << ", raw " << (d.IsRaw ? "yes" : "no") << ", animated " << (d.IsAnimated ? "yes" : "no");
  if (d.IsAnimated) line << " (" << d.FrameCount << " frames)";
  line << ", " << header.decoded_size() << " decoded bytes";
  return line.str();
}

int run_info(const InspectRequest& request) {
  const bool quiet = request.common.quiet;
  // Only the header is probed, so the extra memory need is 0 and the limit passed to the
  // inspection is left unused in favour of the request's own.
  return inspect_all(
      request, "read",
      {[](std::span<const std::uint8_t>, std::uint64_t) { return std::uint64_t{0}; },
       [&request, quiet](const std::string& path, std::span<const std::uint8_t> bytes, std::uint64_t) {
         kvz::Header header;
         // The outcome below is a success without further tests, so a refusal has to leave by an
         // exception here.
         check(kvz::probe(bytes, header, request.limits));
         return Outcome{true, {quiet ? "" : info_line(path, header), header_json(path, header), ""}};
       },
       [](const Failure& failure, const Refusal& refusal) {
         // The reason goes in the message place and the text stays empty, unlike run_check, whose
         // failure line is the text itself.
         return Outcome{false, {"", failure_json(failure, refusal), failure.path + ": " + failure.reason}};
       }});
}

int run_check(const InspectRequest& request) {
  // These options serve the memory estimate alone; the decoding below takes its settings from the
  // request, so the two must agree on legacy and limits.
  ConvertOptions decode;
  decode.format = Format::raw;
  decode.legacy = request.legacy;
  decode.limits = request.limits;
  const bool quiet = request.common.quiet;
  return inspect_all(
      request, "OK",
      {[decode](std::span<const std::uint8_t> bytes, std::uint64_t input_bytes) {
         return memory_needed(bytes, input_bytes, decode);
       },
       [&request, quiet](const std::string& path, std::span<const std::uint8_t> bytes, std::uint64_t memory_limit) {
         kvz::Limits limits = request.limits;
         // The request's limit covers all jobs together, so each decode is held to the amount its
         // own share took.
         limits.max_memory_bytes = memory_limit;
         std::ostringstream line;
         Json object = {{"file", path}, {"ok", true}};
         if (request.legacy) {
           kvz::LegacyImage image;
           check(kvz::decode_legacy(bytes, *request.legacy, image, limits));
           line << path << ": OK, legacy buffer of " << image.width << "x" << image.height << ", "
                << image.pixels.size() << " decoded bytes";
           // Fields that a legacy buffer lacks are null rather than left out, so both branches
           // give the same keys.
           object.update(Json{{"width", image.width},
                              {"height", image.height},
                              {"colour_type", nullptr},
                              {"decoded_size", image.pixels.size()},
                              {"trailing_bytes", nullptr}});
         } else {
           // A decoder of each job's own, within the memory that the job took.
           kvz::Decoder decoder(request.threads);
           kvz::Image image;
           check(decoder.decode(bytes, image, limits));
           const KVZns::ImageInfo& info = image.header.info.Image;
           line << path << ": OK, " << info.Width << "x" << info.Height << ", colour type " << info.ColorType << ", "
                << image.pixels.size() << " decoded bytes";
           const std::uint64_t end = image.header.frame_end;
           // A frame end of 0 counts as not known and gives no extra bytes. The size test also
           // keeps the unsigned subtraction from wrapping. For 1000 bytes and a frame end of 990,
           // extra is 10, noted as from byte 990. Such bytes do not make the check fail.
           const std::uint64_t extra = end != 0 && bytes.size() > end ? bytes.size() - end : 0;
           if (extra != 0) line << "; note: " << extra << " bytes after the frame, from byte " << end;
           object.update(Json{{"width", info.Width},
                              {"height", info.Height},
                              {"colour_type", info.ColorType},
                              {"decoded_size", image.pixels.size()},
                              {"trailing_bytes", extra}});
         }
         // Quiet drops the line together with its note, but "trailing_bytes" stays in the object.
         return Outcome{true, {quiet ? "" : line.str(), object, ""}};
       },
       [](const Failure& failure, const Refusal& refusal) {
         std::ostringstream line;
         line << failure.path << ": FAILED, " << refusal.code << " in the " << refusal.stage;
         // A negative offset means that no position is known, and the phrase is left out.
         if (refusal.offset >= 0) line << " at byte " << refusal.offset;
         line << ": " << failure.reason;
         // Failures are given as text even when quiet is set.
         return Outcome{false, {line.str(), failure_json(failure, refusal), ""}};
       }});
}

}  // namespace kvz::tool
