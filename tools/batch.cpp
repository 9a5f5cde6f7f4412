#include "batch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "file_io.h"
#include "inputs.h"

namespace kvz::tool {
namespace fs = std::filesystem;
namespace {

struct Job {
  std::string input;
  std::string output;
};

Format format_of_name(const fs::path& output) {
  const std::string ext = output.extension().string();
  return ext == ".raw" || ext == ".bin" ? Format::raw : Format::png;
}

// Runs task(0) to task(count - 1) on `threads` workers, each taking the next
// index when it is free.
void run_parallel(std::size_t count, unsigned threads, const std::function<void(std::size_t)>& task) {
  std::atomic<std::size_t> next{0};
  std::vector<std::jthread> workers;
  for (unsigned t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      for (std::size_t k; (k = next.fetch_add(1)) < count;) task(k);
    });
  }
}

// One key for every name of a file: its device and inode when it exists, so
// that neither a link nor another spelling of its path hides it; else the
// path with its folders' links resolved.
std::string key_of(const std::string& path) {
  struct stat file {};
  if (path == "-" ? ::fstat(STDIN_FILENO, &file) == 0 : ::stat(path.c_str(), &file) == 0) {
    return "file " + std::to_string(file.st_dev) + ":" + std::to_string(file.st_ino);
  }
  std::error_code ec;
  const fs::path resolved = fs::weakly_canonical(fs::absolute(path), ec);
  return "path " + (ec ? fs::absolute(path).lexically_normal() : resolved).string();
}

// What a run does with each input once it knows whether its outputs go to a folder.
struct Conversion {
  std::string output_extension;
  std::function<std::vector<std::uint8_t>(std::span<const std::uint8_t>)> convert;
  std::uint64_t max_input_bytes;  // the most read of one input
};

// Converts every input, found as `input_extension` files in folders, into
// its output; `plan` chooses the conversion once the outputs' place is known.
int run_batch(const std::vector<std::string>& inputs, const std::optional<std::string>& output, bool recursive,
              bool force, unsigned jobs_wanted, const std::string& input_extension, const char* verb,
              const std::function<Conversion(bool to_folder)>& plan) {
  const InputList list = expand_inputs(inputs, recursive, input_extension);
  std::error_code ec;
  const bool to_folder = inputs.size() > 1 || list.from_folder || (output && fs::is_directory(*output, ec));
  if (to_folder && output == "-") throw UsageError("-o - (stdout) takes a single input");
  if (to_folder && output && fs::exists(*output, ec) && !fs::is_directory(*output, ec)) {
    throw UsageError("-o " + *output + ": not a folder, and there are several inputs");
  }
  const Conversion conversion = plan(to_folder);
  const std::string& extension = conversion.output_extension;

  Reporter reporter(list.files.size() + list.failures.size(), to_folder && isatty(STDERR_FILENO));
  for (const Failure& failure : list.failures) reporter.fail(failure);

  // No output may overwrite an input or another input's output, even with
  // --force; nor any other file without it.
  std::map<std::string, std::string> claimed;
  for (const Input& in : list.files) claimed.emplace(key_of(in.path), "the input " + in.path);
  std::vector<Job> jobs;
  for (const Input& in : list.files) {
    std::string out;
    if (!output) {
      out = in.path == "-" ? "-" : fs::path(in.path).replace_extension(extension).string();
    } else if (to_folder) {
      out = (fs::path(*output) / in.name).replace_extension(extension).string();
    } else {
      out = *output;
    }
    if (out != "-") {
      const auto [place, fresh] = claimed.emplace(key_of(out), "the output of " + in.path);
      if (!fresh) {
        reporter.fail({in.path, "its output " + out + " would overwrite " + place->second});
        continue;
      }
      try {
        check_output(out, force);
      } catch (const PathError& e) {
        reporter.fail(failure_of(in.path, e));
        continue;
      }
    }
    jobs.push_back({in.path, out});
  }

  const unsigned threads = static_cast<unsigned>(std::min<std::size_t>(jobs_wanted, jobs.size()));
  run_parallel(jobs.size(), threads, [&](std::size_t k) {
    try {
      const std::vector<std::uint8_t> bytes = conversion.convert(read_input(jobs[k].input, conversion.max_input_bytes));
      write_output(jobs[k].output, bytes, force);
      reporter.succeed(bytes.size());
    } catch (const std::exception& e) {
      reporter.fail(failure_of(jobs[k].input, e));
    }
  });
  if (to_folder) reporter.summary(verb);
  return reporter.failures() == 0 ? 0 : 1;
}

}  // namespace

int run_decode(DecodeRequest request) {
  return run_batch(request.inputs, request.output, request.recursive, request.force, request.jobs, ".kv", "decoded",
                   [&request](bool to_folder) {
                     ConvertOptions& options = request.convert;
                     options.format = request.format ? *request.format
                                      : request.output && !to_folder ? format_of_name(*request.output)
                                                                     : Format::png;
                     if (options.format == Format::bitmap && options.legacy) {
                       throw UsageError("--format bitmap needs a KV container, not a legacy buffer");
                     }
                     return Conversion{options.format == Format::raw ? ".raw" : ".png",
                                       [options](std::span<const std::uint8_t> in) { return convert(in, options); },
                                       options.limits.max_memory_bytes};
                   });
}

int run_encode(EncodeRequest request) {
  return run_batch(request.inputs, request.output, request.recursive, request.force, request.jobs, ".png",
                   "encoded",
                   [&request](bool) {
                     return Conversion{".kv",
                                       [options = request.encode](std::span<const std::uint8_t> in) {
                                         return encode_png(in, options);
                                       },
                                       request.encode.max_memory_bytes};
                   });
}

}  // namespace kvz::tool
