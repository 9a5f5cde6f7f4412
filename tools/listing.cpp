// SPDX-License-Identifier: MIT
#include "listing.h"

#include <cstdio>
#include <new>

#include "header_json.h"
#include "kvz/status.h"

namespace kvz::tool {
// Turns failures into the JSON that the commands print, and prints each input's outcome in input
// order although jobs finish in any order. Threads hand entries to Printer::put, which parks them
// in waiting_ and, under mutex_, prints the unbroken run that starts at next_. The destructor
// closes a JSON array, so a Printer has to outlive the last put.
Refusal refusal_of(const std::exception& error) {
  if (const auto* refused = dynamic_cast<const Refused*>(&error)) {
    const kvz::Status& status = refused->status();
    return {kvz::error_name(status.code()), stage_of(status.code()), status.offset()};
  }
  if (dynamic_cast<const std::bad_alloc*>(&error)) return {"out_of_memory", "limits"};
  return {"unreadable", "file"};
}

Json error_json(const Failure& failure, const Refusal& refusal) {
  return {{"code", refusal.code},
          {"stage", refusal.stage},
          {"message", failure.reason},
          {"offset", refusal.offset >= 0 ? Json(refusal.offset) : Json(nullptr)}};
}

Json failure_json(const Failure& failure, const Refusal& refusal) {
  return {{"file", failure.path}, {"ok", false}, {"error", error_json(failure, refusal)}};
}

void print_summary(std::size_t files, std::size_t failures, const char* verb,
                   std::chrono::steady_clock::time_point start) {
  const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
  std::fprintf(stderr, "kvz: %zu files, %zu %s, %zu failed, %.2f s\n", files, files - failures, verb, failures,
               seconds.count());
}

Printer::Printer(Listing listing, bool array, std::size_t inputs)
    : listing_(listing), array_(array && listing == Listing::json), waiting_(inputs) {}

Printer::~Printer() {
  // The opening bracket comes with the first object, so a run that printed none writes the whole
  // empty array here.
  if (array_) std::puts(printed_ == 0 ? "[]" : "\n]");
  std::fflush(stdout);
}

void Printer::put(std::size_t k, Entry entry) {
  const std::lock_guard lock(mutex_);
  waiting_[k].emplace(std::move(entry));
  // If input 1 finishes first, slot 0 is empty and nothing prints; once 0 arrives, the loop prints
  // 0, then 1, and stops at 2.
  for (; next_ < waiting_.size() && waiting_[next_]; ++next_) {
    print(*waiting_[next_]);
    waiting_[next_].reset();
  }
}

void Printer::print(const Entry& entry) {
  if (listing_ == Listing::text) {
    if (!entry.line.empty()) std::puts(entry.line.c_str());
    if (!entry.error.empty()) {
      // Pushes out earlier lines first, so that the error keeps its place when both streams go to
      // one terminal.
      std::fflush(stdout);
      std::fprintf(stderr, "kvz: %s\n", entry.error.c_str());
    }
  } else {
    // Replace, not throw, on a file name that is not valid UTF-8.
    const std::string text = entry.object.dump(-1, ' ', false, Json::error_handler_t::replace);
    std::printf("%s%s", array_ ? (printed_ == 0 ? "[\n" : ",\n") : "", text.c_str());
    if (!array_) std::putchar('\n');
    ++printed_;
  }
  // Each line as it comes, for a reader at the other end of a pipe.
  std::fflush(stdout);
}

}  // namespace kvz::tool
