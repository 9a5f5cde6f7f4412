// SPDX-License-Identifier: MIT
// What the kvz tool tells the user on stderr: failures, a progress bar, a summary.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kvz/status.h"

namespace kvz::tool {

// A wrong use of the command line (exit status 2).
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The library's refusal of an input: what() is its message.
class Refused : public std::runtime_error {
 public:
  explicit Refused(kvz::Status status) : std::runtime_error(status.message()), status_(std::move(status)) {}
  const kvz::Status& status() const noexcept { return status_; }

 private:
  kvz::Status status_;
};

// Throws Refused for a refusal.
void check(const kvz::Status& status);

struct Failure {
  std::string path;
  std::string reason;
};

// The failure that `error`, thrown while working on `input`, stands for: it
// names the path a PathError names, or else the input.
Failure failure_of(const std::string& input, const std::exception& error);

// How much a run tells on stderr.
struct Telling {
  bool progress = false;  // stderr is a terminal: a progress bar once the work runs long
  bool quiet = false;     // failures only
  bool verbose = false;   // a line for each file done, and the summary also for one input
  bool text = true;       // failures and warnings as text; false when they go into JSON on stdout
};

// Counts finished files and prints each failure as "kvz: PATH: reason", each
// loss of information as "kvz: PATH: warning: what" (unless quiet, or not
// text) and each output left as it was as "kvz: PATH: exists, skipped"
// (unless not text: JSON on stdout holds it). With
// `progress`, keeps a progress bar on the last line of stderr once the work
// has run for half a second: files and input bytes done, the rate, and the
// time left; a quick run never shows one. The bar is erased when the run
// ends, on an error, and on an interrupt. Safe to call from several threads.
class Reporter {
 public:
  Reporter(std::size_t files, std::uint64_t input_bytes, const Telling& telling);
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;
  ~Reporter();

  // Each ends one file; `input_bytes` are the file's bytes not yet advanced.
  void fail(const Failure& failure, std::uint64_t input_bytes = 0);
  void succeed(const std::string& input, const std::string& output, std::uint64_t input_bytes,
               std::uint64_t bytes_written);
  void skip(const std::string& output, std::uint64_t input_bytes = 0);
  // Work on a file under way: `input_bytes` more of it done.
  void advance(std::uint64_t input_bytes);
  void warn(const std::string& path, const std::vector<std::string>& lost);
  // Erases the progress bar for good and, unless quiet or not text, prints
  // one line: files, successes, failures, skipped outputs, bytes written and
  // the seconds since the reporter began.
  void summary(const char* verb);
  // Erases the progress bar for good.
  void stop();

  std::size_t failures() const;

 private:
  void draw(std::chrono::steady_clock::time_point now, bool force);
  void clear_bar();
  void tick(std::stop_token stop);

  mutable std::mutex mutex_;
  std::condition_variable_any wake_;
  const std::size_t files_;
  const std::uint64_t input_bytes_;
  const Telling telling_;
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point drawn_{};
  bool shown_ = false;    // the bar is on the last line now
  bool stopped_ = false;  // no more bar
  std::size_t done_ = 0;
  std::size_t failed_ = 0;
  std::size_t skipped_ = 0;
  std::uint64_t read_ = 0;
  std::uint64_t written_ = 0;
  std::jthread ticker_;  // redraws the bar while no file reports, last so that it starts once the rest is set
};

}  // namespace kvz::tool
