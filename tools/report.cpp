// SPDX-License-Identifier: MIT
#include "report.h"

#include <algorithm>
#include <cstdio>
#include <new>
#include <string>

#include "file_io.h"

namespace kvz::tool {

void check(const kvz::Status& status) {
  if (!status) throw Refused(status);
}

Failure failure_of(const std::string& input, const std::exception& error) {
  if (const auto* path_error = dynamic_cast<const PathError*>(&error)) {
    return {path_error->path(), path_error->what()};
  }
  if (dynamic_cast<const std::bad_alloc*>(&error)) return {input, "out of memory"};
  return {input, error.what()};
}

Reporter::Reporter(std::size_t files, std::uint64_t input_bytes, bool progress, bool quiet)
    : files_(files), input_bytes_(input_bytes), progress_(progress && !quiet), quiet_(quiet) {
  const std::lock_guard lock(mutex_);
  draw(true);
}

void Reporter::fail(const Failure& failure, std::uint64_t input_bytes) {
  const std::lock_guard lock(mutex_);
  clear_bar();
  std::fprintf(stderr, "kvz: %s: %s\n", failure.path.c_str(), failure.reason.c_str());
  ++failed_;
  ++done_;
  read_ += input_bytes;
  draw(true);
}

void Reporter::succeed(std::uint64_t input_bytes, std::uint64_t bytes_written) {
  const std::lock_guard lock(mutex_);
  read_ += input_bytes;
  written_ += bytes_written;
  ++done_;
  draw(done_ == files_);
}

void Reporter::advance(std::uint64_t input_bytes) {
  const std::lock_guard lock(mutex_);
  read_ += input_bytes;
  draw(false);
}

void Reporter::warn(const std::string& path, const std::vector<std::string>& lost) {
  if (quiet_ || lost.empty()) return;
  const std::lock_guard lock(mutex_);
  clear_bar();
  for (const std::string& what : lost) std::fprintf(stderr, "kvz: %s: warning: %s\n", path.c_str(), what.c_str());
  draw(true);
}

void Reporter::summary(const char* verb) {
  const std::lock_guard lock(mutex_);
  clear_bar();
  if (quiet_) return;
  const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start_;
  std::fprintf(stderr, "kvz: %zu files, %zu %s, %zu failed, %llu bytes written, %.2f s\n", files_,
               done_ - failed_, verb, failed_, static_cast<unsigned long long>(written_), seconds.count());
}

std::size_t Reporter::failures() const {
  const std::lock_guard lock(mutex_);
  return failed_;
}

namespace {

// Bytes in the unit that suits `scale`: kB below a megabyte, else MB.
std::string in_unit(double bytes, std::uint64_t scale) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", bytes / (scale < 1000000 ? 1e3 : 1e6));
  return text;
}

}  // namespace

void Reporter::draw(bool force) {
  if (!progress_) return;
  // Thousands of small files finish faster than a terminal redraws usefully.
  const auto now = std::chrono::steady_clock::now();
  if (!force && now - drawn_ < std::chrono::milliseconds(100)) return;
  drawn_ = now;
  constexpr std::uint64_t kWidth = 30;
  const std::uint64_t filled = input_bytes_ ? std::min(read_, input_bytes_) * kWidth / input_bytes_
                               : files_   ? done_ * kWidth / files_
                                          : kWidth;
  const double seconds = std::chrono::duration<double>(now - start_).count();
  const double rate = seconds > 0 ? static_cast<double>(read_) / seconds : 0;
  std::string left = "";
  if (rate > 0 && read_ < input_bytes_) {
    const auto remaining = static_cast<long long>(static_cast<double>(input_bytes_ - read_) / rate);
    char text[48];
    std::snprintf(text, sizeof text, ", %lld:%02lld left", remaining / 60, remaining % 60);
    left = text;
  }
  const char* unit = input_bytes_ < 1000000 ? "kB" : "MB";
  std::fprintf(stderr, "\r[%s%s] %zu/%zu files, %s/%s %s, %s %s/s%s\033[K", std::string(filled, '#').c_str(),
               std::string(kWidth - filled, ' ').c_str(), done_, files_,
               in_unit(static_cast<double>(read_), input_bytes_).c_str(),
               in_unit(static_cast<double>(input_bytes_), input_bytes_).c_str(), unit,
               in_unit(rate, input_bytes_).c_str(), unit, left.c_str());
  std::fflush(stderr);
}

void Reporter::clear_bar() {
  if (progress_) std::fputs("\r\033[K", stderr);
}

}  // namespace kvz::tool
