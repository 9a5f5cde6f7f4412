// What the kvz tool tells the user on stderr: failures, a progress bar, a summary.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>

#include "kvz/status.h"

namespace kvz::tool {

// A wrong use of the command line (exit status 2).
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws std::runtime_error with the library's message for a refusal.
void check(const kvz::Status& status);

struct Failure {
  std::string path;
  std::string reason;
};

// The failure that `error`, thrown while working on `input`, stands for: it
// names the path a PathError names, or else the input.
Failure failure_of(const std::string& input, const std::exception& error);

// Counts finished items and prints each failure as "kvz: PATH: reason"; with
// `progress`, keeps a progress bar on the last line of stderr. Safe to call
// from several threads.
class Reporter {
 public:
  Reporter(std::size_t total, bool progress);

  void fail(const Failure& failure);
  void succeed(std::uint64_t bytes_written);
  // Clears the progress bar and prints one line: files, successes, failures,
  // bytes written and the seconds since the reporter began.
  void summary(const char* verb);

  std::size_t failures() const;

 private:
  void draw(bool force);
  void clear_bar();

  mutable std::mutex mutex_;
  const std::size_t total_;
  const bool progress_;
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point drawn_{};
  std::size_t done_ = 0;
  std::size_t failed_ = 0;
  std::uint64_t bytes_ = 0;
};

}  // namespace kvz::tool
