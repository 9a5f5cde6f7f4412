// SPDX-License-Identifier: MIT
// What the kvz tool tells the user on stderr: failures, a progress bar, a summary.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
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

// Counts finished files and prints each failure as "kvz: PATH: reason" and
// each loss of information as "kvz: PATH: warning: what" (unless `quiet`);
// with `progress`, keeps a progress bar on the last line of stderr from the
// start: files and input bytes done, the rate, and the time left. Safe to
// call from several threads.
class Reporter {
 public:
  Reporter(std::size_t files, std::uint64_t input_bytes, bool progress, bool quiet);

  // Each ends one file; `input_bytes` are the file's bytes not yet advanced.
  void fail(const Failure& failure, std::uint64_t input_bytes = 0);
  void succeed(std::uint64_t input_bytes, std::uint64_t bytes_written);
  // Work on a file under way: `input_bytes` more of it done.
  void advance(std::uint64_t input_bytes);
  void warn(const std::string& path, const std::vector<std::string>& lost);
  // Clears the progress bar and prints one line: files, successes, failures,
  // bytes written and the seconds since the reporter began.
  void summary(const char* verb);

  std::size_t failures() const;

 private:
  void draw(bool force);
  void clear_bar();

  mutable std::mutex mutex_;
  const std::size_t files_;
  const std::uint64_t input_bytes_;
  const bool progress_;
  const bool quiet_;
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point drawn_{};
  std::size_t done_ = 0;
  std::size_t failed_ = 0;
  std::uint64_t read_ = 0;
  std::uint64_t written_ = 0;
};

}  // namespace kvz::tool
