// SPDX-License-Identifier: MIT
#include "batch.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "file_io.h"
#include "header_json.h"
#include "inputs.h"
#include "jobs.h"
#include "memory_budget.h"

namespace kvz::tool {
namespace fs = std::filesystem;
namespace {

struct Job {
  std::size_t slot;  // its place in the listing
  std::string input;
  std::string output;
  std::uint64_t size;  // of the input, for the progress bar; 0 for stdin
};

// One key for every name of a file: its device and inode when it exists, so
// that neither a link nor another spelling of its path hides it; else the
// path where its links lead (a file made for it goes there), with its
// folders' links resolved.
std::string key_of(const std::string& path) {
  if (const std::optional<std::string> identity = file_identity(path)) return "file " + *identity;
  fs::path end = path_of(path);
  try {
    end = link_end(path);
  } catch (const PathError&) {  // a loop of links, which writing it refuses
  }
  std::error_code ec;
  const fs::path absolute = fs::absolute(end);
  const fs::path resolved = fs::weakly_canonical(absolute, ec);
  return "path " + name_of(ec ? absolute.lexically_normal() : resolved);
}

// Makes the output folder, and fails at once, naming it, when it cannot be
// made or written to: before any input is read.
void prepare_folder(const std::string& folder) {
  std::error_code ec;
  fs::create_directories(path_of(folder), ec);
  if (ec) throw PathError(folder, "cannot make the output folder: " + ec.message());
  if (const std::optional<std::string> reason = why_unwritable(folder)) {
    throw PathError(folder, "cannot write to the output folder: " + *reason);
  }
}

// What a run does with each input once it knows whether its outputs go to a
// folder. `progress` takes the fraction of the input done so far.
struct Conversion {
  std::string output_extension;
  // The memory that converting the input holds beside it, its bytes holding
  // the given part of the memory limit; convert keeps to what this said (its
  // `memory_limit`).
  std::function<std::uint64_t(std::span<const std::uint8_t>, std::uint64_t input_bytes)> memory_needed;
  std::function<Converted(std::span<const std::uint8_t>, std::uint64_t memory_limit,
                          const std::function<void(double)>& progress)>
      convert;
  std::uint64_t memory_limit;  // of the whole run: the inputs being read and their conversions' needs
};

// One input's output, its input read and its memory taken from `budget`
// first: the input's bytes as they are read, then what converting them needs.
Converted convert_within(const Conversion& conversion, const std::string& input, MemoryBudget& budget,
                         MemoryBudget::Share& share, const std::function<void(double)>& progress) {
  std::vector<std::uint8_t> bytes;
  std::uint64_t needed = 0;
  {
    const std::unique_lock right = budget.growth_right();
    bytes = read_within(input, budget, share, conversion.memory_needed, needed);
  }
  return conversion.convert(bytes, needed, progress);
}

// The JSON object of an input whose output was written or left as it was.
Json done_json(const std::string& input, const std::string& output, bool skipped, const Converted& converted) {
  Json object{{"file", input}, {"ok", true}, {"output", output}, {"skipped", skipped}};
  if (!skipped) {
    object["bytes_written"] = converted.bytes.size();
    object["warnings"] = converted.lost;
  }
  return object;
}

// A salvage's part of a decode's JSON object: rows_salvaged, rows and
// bytes_used, and for a damaged file ok false with the refusal as its error.
void add_salvage(Json& object, const std::string& input, const kvz::SalvageReport& report) {
  object["rows_salvaged"] = report.rows_salvaged;
  object["rows"] = report.rows;
  object["bytes_used"] = report.bytes_used;
  const kvz::Status& refusal = report.refusal;
  if (refusal.ok()) return;
  object["ok"] = false;
  object["error"] = error_json({input, refusal.message()},
                               {kvz::error_name(refusal.code()), stage_of(refusal.code()), refusal.offset()});
}

// Converts every input, found as `input_extensions` files in folders, into
// its output; `plan` chooses the conversion once the outputs' place is known.
int run_batch(const BatchOptions& options, const std::vector<std::string>& input_extensions, const char* verb,
              const std::function<Conversion(bool to_folder)>& plan) {
  const std::optional<std::string>& output = options.output;
  const CommonOptions& common = options.common;
  const InputList list = expand_inputs(options.inputs, options.recursive, input_extensions);
  require_inputs(list, options.inputs, options.recursive, input_extensions);
  std::error_code ec;
  const bool names_folder = output && (output->ends_with('/') || fs::is_directory(path_of(*output), ec));
  const bool to_folder = options.inputs.size() > 1 || list.from_folder || names_folder;
  const bool json = common.listing != Listing::text;
  if (json && (output == "-" || (!output && list.files.size() == 1 && list.files[0].path == "-"))) {
    throw UsageError("--json and --json-lines print on stdout, where the output would go; give -o FILE");
  }
  if (to_folder && output == "-") throw UsageError("-o - (stdout) takes a single input");
  if (to_folder && output && fs::exists(path_of(*output), ec) && !fs::is_directory(path_of(*output), ec)) {
    throw UsageError("-o " + *output + ": not a folder, and there are several inputs");
  }
  // Binary data on a terminal helps no one; "-o -" says it is wanted.
  if (!output && list.files.size() == 1 && list.files[0].path == "-" && isatty(STDOUT_FILENO)) {
    throw UsageError("will not write binary data to a terminal; give -o FILE, or -o - to insist");
  }
  const Conversion conversion = plan(to_folder);
  if (to_folder && output) prepare_folder(*output);
  const std::string& extension = conversion.output_extension;

  // Listed in order: the entries of folders that could not be read, then the inputs.
  std::optional<Printer> printer;
  if (json) printer.emplace(common.listing, to_folder, list.failures.size() + list.files.size());
  const auto put = [&printer](std::size_t slot, Json object) {
    if (printer) printer->put(slot, {"", std::move(object), ""});
  };
  const auto failed = [&put](std::size_t slot, const Failure& failure, const std::exception& error) {
    put(slot, failure_json(failure, refusal_of(error)));
  };

  // No output may overwrite an input or another input's output, even with
  // --force; nor any other file without it.
  std::map<std::string, std::string> claimed;
  for (const Input& in : list.files) claimed.emplace(key_of(in.path), "the input " + in.path);
  std::vector<Job> jobs;
  struct Settled {  // before any job runs
    std::size_t slot;
    Failure failure;
    std::optional<std::string> skipped;  // the output that exists, when it is left as it is
  };
  std::vector<Settled> refused;
  for (std::size_t k = 0; k < list.failures.size(); ++k) refused.push_back({k, list.failures[k], {}});
  std::uint64_t total_bytes = 0;
  for (std::size_t k = 0; k < list.files.size(); ++k) {
    const Input& in = list.files[k];
    const std::size_t slot = list.failures.size() + k;
    std::string out;
    if (!output) {
      out = in.path == "-" ? "-" : name_of(path_of(in.path).replace_extension(extension));
    } else if (to_folder) {
      out = name_of((path_of(*output) / in.name).replace_extension(extension));
    } else {
      out = *output;
    }
    if (out != "-") {
      const auto [place, fresh] = claimed.emplace(key_of(out), "the output of " + in.path);
      if (!fresh) {
        refused.push_back({slot, {in.path, "its output " + out + " would overwrite " + place->second}, {}});
        continue;
      }
      try {
        check_output(out, options.force);
      } catch (const OutputExists& e) {
        refused.push_back({slot, failure_of(in.path, e), options.skip_existing ? std::optional(out) : std::nullopt});
        continue;
      } catch (const PathError& e) {
        refused.push_back({slot, failure_of(in.path, e), {}});
        continue;
      }
    }
    const std::uint64_t size = in.path == "-" ? 0 : fs::file_size(path_of(in.path), ec);
    jobs.push_back({slot, in.path, out, ec ? 0 : size});
    total_bytes += jobs.back().size;
  }

  Reporter reporter(jobs.size() + refused.size(), total_bytes,
                    {isatty(STDERR_FILENO) != 0, common.quiet, common.verbose, !json});
  for (const Settled& r : refused) {
    if (r.skipped) {
      reporter.skip(*r.skipped);
      put(r.slot, done_json(list.files[r.slot - list.failures.size()].path, *r.skipped, true, {}));
    } else {
      reporter.fail(r.failure);
      put(r.slot, failure_json(r.failure, {"unreadable", "file"}));
    }
  }
  const unsigned threads = static_cast<unsigned>(std::min<std::size_t>(common.jobs, jobs.size()));
  MemoryBudget budget(conversion.memory_limit);
  if (threads > 1) give_back_freed_blocks();
  run_parallel(jobs.size(), threads, [&](std::size_t k) {
    const Job& job = jobs[k];
    std::uint64_t advanced = 0;
    const auto progress = [&](double fraction) {
      const auto now = static_cast<std::uint64_t>(fraction * static_cast<double>(job.size));
      if (now > advanced) reporter.advance(now - std::exchange(advanced, now));
    };
    try {
      MemoryBudget::Share share(budget);
      const Converted converted = convert_within(conversion, job.input, budget, share, progress);
      try {
        write_output(job.output, converted.bytes, options.force);
      } catch (const OutputExists&) {
        if (!options.skip_existing) throw;
        // Made by someone else while this job ran.
        reporter.skip(job.output, job.size - advanced);
        put(job.slot, done_json(job.input, job.output, true, {}));
        return;
      }
      reporter.warn(job.input, converted.lost);
      Json object = done_json(job.input, job.output, false, converted);
      if (converted.salvage) add_salvage(object, job.input, *converted.salvage);
      // A salvaged file is written, and still a damaged one.
      if (converted.salvage && !converted.salvage->refusal.ok()) {
        reporter.fail({job.input, salvage_summary(*converted.salvage)}, job.size - advanced);
      } else {
        reporter.succeed(job.input, job.output, job.size - advanced, converted.bytes.size());
      }
      put(job.slot, std::move(object));
    } catch (const Salvaged& e) {
      reporter.fail(failure_of(job.input, e), job.size - advanced);
      Json object{{"file", job.input}, {"ok", false}, {"output", nullptr}};
      add_salvage(object, job.input, e.report());
      put(job.slot, std::move(object));
    } catch (const std::exception& e) {
      const Failure failure = failure_of(job.input, e);
      reporter.fail(failure, job.size - advanced);
      failed(job.slot, failure, e);
    }
  });
  if (to_folder || common.verbose) {
    reporter.summary(verb);
  } else {
    reporter.stop();
  }
  return reporter.failures() == 0 ? 0 : 1;
}

}  // namespace

int run_decode(DecodeRequest request) {
  return run_batch(request.batch, {".kv"}, "decoded", [&request](bool to_folder) {
    const std::optional<std::string>& output = request.batch.output;
    ConvertOptions& options = request.convert;
    if (request.format) {
      options.format = *request.format;
    } else if (output && !to_folder && !lower_extension(*output).empty()) {
      const std::optional<Format> by_name = format_of_extension(*output);
      if (!by_name) {
        throw UsageError("-o " + *output + ": the extension names no output format; use one of " +
                         std::string(kExtensions) + ", or --format");
      }
      options.format = *by_name;
    }
    if (options.format == Format::bitmap && options.legacy) {
      throw UsageError("--format bitmap needs a KV container, not a legacy buffer");
    }
    if (options.salvage && (options.legacy || options.format == Format::bitmap)) {
      throw UsageError("--salvage takes a KV container and an image or raw output, not --legacy or --format bitmap");
    }
    return Conversion{
        extension_of(options.format),
        [options](std::span<const std::uint8_t> in, std::uint64_t input_bytes) {
          return memory_needed(in, input_bytes, options);
        },
        [options](std::span<const std::uint8_t> in, std::uint64_t memory_limit, const std::function<void(double)>&) {
          ConvertOptions within = options;
          within.limits.max_memory_bytes = memory_limit;
          return convert(in, within);
        },
        options.limits.max_memory_bytes};
  });
}

int run_encode(EncodeRequest request) {
  return run_batch(request.batch, {".png", ".pam", ".ppm", ".pgm"}, "encoded", [&request](bool to_folder) {
    const std::optional<std::string>& output = request.batch.output;
    if (output && !to_folder) {
      const std::string ext = lower_extension(*output);
      if (!ext.empty() && ext != ".kv") {
        throw UsageError("-o " + *output + ": kvz encode writes only KV containers; name the output .kv");
      }
    }
    // The image's pixels and the encoder's work have no bound of their own
    // to take from the budget: only the inputs read share it.
    return Conversion{".kv", [](std::span<const std::uint8_t>, std::uint64_t) { return std::uint64_t{0}; },
                      [options = request.encode](std::span<const std::uint8_t> in, std::uint64_t,
                                                 const std::function<void(double)>& progress) {
                        EncodeOptions own = options;
                        own.encode.progress = [&progress](std::uint32_t done, std::uint32_t total) {
                          progress(static_cast<double>(done) / total);
                        };
                        return encode_image(in, own);
                      },
                      request.encode.max_memory_bytes};
  });
}

}  // namespace kvz::tool
