#include "batch.h"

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

std::string key_of(const std::string& path) { return fs::absolute(path).lexically_normal().string(); }

}  // namespace

int run_decode(DecodeRequest request) {
  const InputList list = expand_inputs(request.inputs, request.recursive);
  std::error_code ec;
  const bool to_folder = request.inputs.size() > 1 || list.from_folder ||
                         (request.output && fs::is_directory(*request.output, ec));
  if (to_folder && request.output == "-") throw UsageError("-o - (stdout) takes a single input");
  if (to_folder && request.output && fs::exists(*request.output, ec) && !fs::is_directory(*request.output, ec)) {
    throw UsageError("-o " + *request.output + ": not a folder, and there are several inputs");
  }
  ConvertOptions& options = request.convert;
  options.format = request.format ? *request.format
                   : request.output && !to_folder ? format_of_name(*request.output)
                                                  : Format::png;
  if (options.format == Format::bitmap && options.legacy) {
    throw UsageError("--format bitmap needs a KV container, not a legacy buffer");
  }
  const char* extension = options.format == Format::raw ? ".raw" : ".png";

  Reporter reporter(list.files.size() + list.failures.size(), to_folder && isatty(STDERR_FILENO));
  for (const Failure& failure : list.failures) reporter.fail(failure);

  // No output may overwrite an input or another input's output.
  std::map<std::string, std::string> claimed;
  for (const Input& in : list.files) {
    if (in.path != "-") claimed.emplace(key_of(in.path), "the input " + in.path);
  }
  std::vector<Job> jobs;
  for (const Input& in : list.files) {
    std::string out;
    if (!request.output) {
      out = in.path == "-" ? "-" : fs::path(in.path).replace_extension(extension).string();
    } else if (to_folder) {
      out = (fs::path(*request.output) / in.name).replace_extension(extension).string();
    } else {
      out = *request.output;
    }
    if (out != "-") {
      const auto [place, fresh] = claimed.emplace(key_of(out), "the output of " + in.path);
      if (!fresh) {
        reporter.fail({in.path, "its output " + out + " would overwrite " + place->second});
        continue;
      }
    }
    jobs.push_back({in.path, out});
  }

  const unsigned threads = static_cast<unsigned>(std::min<std::size_t>(request.jobs, jobs.size()));
  run_parallel(jobs.size(), threads, [&](std::size_t k) {
    try {
      const std::vector<std::uint8_t> output = convert(read_input(jobs[k].input), options);
      write_output(jobs[k].output, output);
      reporter.succeed(output.size());
    } catch (const std::exception& e) {
      reporter.fail(failure_of(jobs[k].input, e));
    }
  });
  if (to_folder) reporter.summary("decoded");
  return reporter.failures() == 0 ? 0 : 1;
}

}  // namespace kvz::tool
