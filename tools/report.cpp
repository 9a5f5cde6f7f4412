#include "report.h"

#include <cstdio>
#include <new>
#include <string>

#include "file_io.h"

namespace kvz::tool {

void check(const kvz::Status& status) {
  if (!status) throw std::runtime_error(status.message());
}

Failure failure_of(const std::string& input, const std::exception& error) {
  if (const auto* path_error = dynamic_cast<const PathError*>(&error)) {
    return {path_error->path(), path_error->what()};
  }
  if (dynamic_cast<const std::bad_alloc*>(&error)) return {input, "out of memory"};
  return {input, error.what()};
}

Reporter::Reporter(std::size_t total, bool progress) : total_(total), progress_(progress) {}

void Reporter::fail(const Failure& failure) {
  const std::lock_guard lock(mutex_);
  clear_bar();
  std::fprintf(stderr, "kvz: %s: %s\n", failure.path.c_str(), failure.reason.c_str());
  ++failed_;
  ++done_;
  draw(true);
}

void Reporter::succeed(std::uint64_t bytes_written) {
  const std::lock_guard lock(mutex_);
  bytes_ += bytes_written;
  ++done_;
  draw(done_ == total_);
}

void Reporter::summary(const char* verb) {
  const std::lock_guard lock(mutex_);
  clear_bar();
  const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start_;
  std::fprintf(stderr, "kvz: %zu files, %zu %s, %zu failed, %llu bytes written, %.2f s\n", total_,
               done_ - failed_, verb, failed_, static_cast<unsigned long long>(bytes_), seconds.count());
}

std::size_t Reporter::failures() const {
  const std::lock_guard lock(mutex_);
  return failed_;
}

void Reporter::draw(bool force) {
  if (!progress_) return;
  // Thousands of small files finish faster than a terminal redraws usefully.
  const auto now = std::chrono::steady_clock::now();
  if (!force && now - drawn_ < std::chrono::milliseconds(100)) return;
  drawn_ = now;
  constexpr std::size_t kWidth = 30;
  const std::size_t filled = total_ ? done_ * kWidth / total_ : kWidth;
  std::fprintf(stderr, "\r[%s%s] %zu/%zu files", std::string(filled, '#').c_str(),
               std::string(kWidth - filled, ' ').c_str(), done_, total_);
  std::fflush(stderr);
}

void Reporter::clear_bar() {
  if (progress_) std::fputs("\r\033[K", stderr);
}

}  // namespace kvz::tool
