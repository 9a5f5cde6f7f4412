// SPDX-License-Identifier: MIT
#include "report.h"

#include <algorithm>
#include <cstdio>
#include <new>
#include <string>

#include "file_io.h"

namespace kvz::tool {

void check(const kvz::Status& status) {
  // The exception keeps the status as well as its message, so a catcher can still read the rest of
  // it through Refused::status().
  if (!status) throw Refused(status);
}

// The dynamic type of `error` decides, so pass the caught exception by reference, not a sliced
// copy. A PathError replaces `input` with its own path, for instance when an output could not be
// written. bad_alloc gets fixed words because its what() is left to the implementation.
Failure failure_of(const std::string& input, const std::exception& error) {
  if (const auto* path_error = dynamic_cast<const PathError*>(&error)) {
    return {path_error->path(), path_error->what()};
  }
  if (dynamic_cast<const std::bad_alloc*>(&error)) return {input, "out of memory"};
  return {input, error.what()};
}

namespace {

// The bar shows once work has run this long, and redraws at most this often.
constexpr auto kQuiet = std::chrono::milliseconds(500);
// Also how long the ticker thread sleeps between its attempts to draw.
constexpr auto kRedraw = std::chrono::milliseconds(100);

}  // namespace

// Quiet switches progress off here, so draw() needs to test only `progress`. The ticker starts in
// the body, when every member it uses is set.
Reporter::Reporter(std::size_t files, std::uint64_t input_bytes, const Telling& telling)
    : files_(files),
      input_bytes_(input_bytes),
      telling_{telling.progress && !telling.quiet, telling.quiet, telling.verbose, telling.text} {
  // A file that gives no news for a while (a long read, one large decode)
  // still gets its bar.
  if (telling_.progress && files_ != 0) ticker_ = std::jthread([this](std::stop_token stop) { tick(stop); });
}

// The jthread would join by itself, but the bar would stay on the screen. After summary() this
// second stop() changes nothing.
Reporter::~Reporter() { stop(); }

void Reporter::tick(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested()) {
    // The predicate is always false, so the wait ends only after kRedraw or on a stop request. The
    // mutex is free meanwhile, which lets the other threads report.
    wake_.wait_for(lock, stop, kRedraw, [] { return false; });
    draw(std::chrono::steady_clock::now(), false);
  }
}

void Reporter::stop() {
  {
    const std::lock_guard lock(mutex_);
    clear_bar();
    // Set under the same lock that erased the bar and before the stop request, so the ticker's
    // last draw() on its way out shows nothing.
    stopped_ = true;
  }
  // The lock is released by now: the ticker needs the mutex to leave its wait, and joining while
  // holding it would deadlock.
  ticker_.request_stop();
  if (ticker_.joinable()) ticker_.join();
}

void Reporter::fail(const Failure& failure, std::uint64_t input_bytes) {
  const std::lock_guard lock(mutex_);
  ++failed_;
  // A failed file counts as done too, here even when no text is printed; summary() takes it off
  // again.
  ++done_;
  read_ += input_bytes;
  if (!telling_.text) return;
  clear_bar();
  std::fprintf(stderr, "kvz: %s: %s\n", failure.path.c_str(), failure.reason.c_str());
  draw(std::chrono::steady_clock::now(), true);
}

void Reporter::succeed(const std::string& input, const std::string& output, std::uint64_t input_bytes,
                       std::uint64_t bytes_written) {
  const std::lock_guard lock(mutex_);
  read_ += input_bytes;
  written_ += bytes_written;
  ++done_;
  if (telling_.verbose && telling_.text) {
    clear_bar();
    std::fprintf(stderr, "kvz: %s: wrote %s, %llu bytes\n", input.c_str(), output.c_str(),
                 static_cast<unsigned long long>(bytes_written));
  }
  // Not forced, so many quick files do not redraw the bar each time. After a verbose line the bar
  // may stay away until a later draw is due.
  draw(std::chrono::steady_clock::now(), false);
}

void Reporter::skip(const std::string& output, std::uint64_t input_bytes) {
  const std::lock_guard lock(mutex_);
  read_ += input_bytes;
  ++skipped_;
  ++done_;
  // Even when quiet: a user's file is never left out silently.
  if (!telling_.text) return;
  clear_bar();
  std::fprintf(stderr, "kvz: %s: exists, skipped\n", output.c_str());
  draw(std::chrono::steady_clock::now(), true);
}

void Reporter::advance(std::uint64_t input_bytes) {
  const std::lock_guard lock(mutex_);
  // Bytes counted here must be left out of the call that ends the file: 10 MB advanced by 4 and 3
  // ends with 3.
  read_ += input_bytes;
  draw(std::chrono::steady_clock::now(), false);
}

void Reporter::warn(const std::string& path, const std::vector<std::string>& lost) {
  // Needs no lock, as `telling_` never changes after construction. The lock below spans the loop,
  // so one file's warnings stay together.
  if (telling_.quiet || !telling_.text || lost.empty()) return;
  const std::lock_guard lock(mutex_);
  clear_bar();
  for (const std::string& what : lost) std::fprintf(stderr, "kvz: %s: warning: %s\n", path.c_str(), what.c_str());
  draw(std::chrono::steady_clock::now(), true);
}

void Reporter::summary(const char* verb) {
  // Called before the lock is taken, because stop() locks the same non-recursive mutex.
  stop();
  if (telling_.quiet || !telling_.text) return;
  const std::lock_guard lock(mutex_);
  const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start_;
  std::fprintf(stderr, "kvz: %zu files, %zu %s, %zu failed, %zu skipped, %llu bytes written, %.2f s\n", files_,
               done_ - failed_ - skipped_, verb, failed_, skipped_, static_cast<unsigned long long>(written_),
               seconds.count());
}

std::size_t Reporter::failures() const {
  const std::lock_guard lock(mutex_);
  return failed_;
}

namespace {

// Bytes in the unit that suits `scale`: kB below a megabyte, else MB.
std::string in_unit(double bytes, std::uint64_t scale) {
  // `scale` picks the unit, not `bytes`, so that done, total and rate agree: 500,000 of 20,000,000
  // bytes reads 0.5 of 20.0 MB.
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", bytes / (scale < 1000000 ? 1e3 : 1e6));
  return text;
}

}  // namespace

// The caller holds `mutex_`. `force` lifts only the kRedraw limit, to bring the bar back right
// after a printed line; the other conditions still hold.
void Reporter::draw(std::chrono::steady_clock::time_point now, bool force) {
  // Work that ends quickly shows no bar, nor does a run with no file left
  // (whose outputs all exist, say); thousands of small files finish faster
  // than a terminal redraws usefully.
  if (!telling_.progress || stopped_ || done_ == files_ || now - start_ < kQuiet ||
      (!force && now - drawn_ < kRedraw)) {
    return;
  }
  drawn_ = now;
  constexpr std::uint64_t kWidth = 30;
  // Bytes set the length when there are any, else files: 5 of 20 MB fills 5 * 30 / 20 = 7 cells,
  // rounded down. Capping `read_` keeps `filled` within 30, as kWidth - filled below is unsigned
  // and would wrap.
  const std::uint64_t filled = input_bytes_ ? std::min(read_, input_bytes_) * kWidth / input_bytes_
                               : files_     ? done_ * kWidth / files_
                                            : kWidth;
  const double seconds = std::chrono::duration<double>(now - start_).count();
  const double rate = seconds > 0 ? static_cast<double>(read_) / seconds : 0;
  std::string left = "";
  if (rate > 0 && read_ < input_bytes_) {
    // Uses the average rate since the start: 250 MB left at 2 MB/s is 125 s, shown as 2:05.
    // Minutes run past 59, as there is no hours field.
    const auto remaining = static_cast<long long>(static_cast<double>(input_bytes_ - read_) / rate);
    char text[48];
    std::snprintf(text, sizeof text, ", %lld:%02lld left", remaining / 60, remaining % 60);
    left = text;
  }
  const char* unit = input_bytes_ < 1000000 ? "kB" : "MB";
  // The carriage return overwrites the old bar, and the closing escape erases what a longer one
  // left behind. No newline follows, so the cursor stays on the bar's line.
  std::fprintf(stderr, "\r[%s%s] %zu/%zu files, %s/%s %s, %s %s/s%s\033[K", std::string(filled, '#').c_str(),
               std::string(kWidth - filled, ' ').c_str(), done_, files_,
               in_unit(static_cast<double>(read_), input_bytes_).c_str(),
               in_unit(static_cast<double>(input_bytes_), input_bytes_).c_str(), unit,
               in_unit(rate, input_bytes_).c_str(), unit, left.c_str());
  std::fflush(stderr);
  shown_ = true;
  mark_progress_line(true);
}

// The caller holds `mutex_`. `shown_` is set only by draw(), so without progress no escape codes
// reach stderr.
void Reporter::clear_bar() {
  if (!shown_) return;
  std::fputs("\r\033[K", stderr);
  std::fflush(stderr);
  shown_ = false;
  mark_progress_line(false);
}

}  // namespace kvz::tool
