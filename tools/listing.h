// SPDX-License-Identifier: MIT
// What every command prints on stdout for its inputs: a text line, or a JSON
// object, per input, in the order the inputs were given whatever order the
// jobs finish in. The JSON rules are the same for every command: each object
// starts with "file" and "ok", a failure holds "error" {code, stage, message,
// offset}; --json prints one object for one input and an array for several
// or a folder, --json-lines one object per line.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "report.h"

namespace kvz::tool {

using Json = nlohmann::ordered_json;

enum class Listing : std::uint8_t {
  text,        // one line per input
  json,        // one JSON object, or an array of them for several inputs
  json_lines,  // one JSON object per line
};

// What every command takes: -q, -v, -j and --json or --json-lines.
struct CommonOptions {
  Listing listing = Listing::text;
  bool quiet = false;    // failures only
  bool verbose = false;  // a line for each file done and a summary
  unsigned jobs = 1;     // inputs worked on at once
};

// Why an input failed, for JSON: the library's code name and the stage of
// decoding it stopped in, "unreadable" in the "file" stage for a file that
// could not be read, and the byte offset (-1 for none).
struct Refusal {
  std::string code;
  std::string stage;
  std::int64_t offset = -1;
};
Refusal refusal_of(const std::exception& error);

// {"code", "stage", "message", "offset" (null for none)}.
Json error_json(const Failure& failure, const Refusal& refusal);
// {"file", "ok": false, "error"}.
Json failure_json(const Failure& failure, const Refusal& refusal);

// For -v, on stderr: "kvz: N files, N <verb>, N failed, S s", the seconds since `start`.
void print_summary(std::size_t files, std::size_t failures, const char* verb,
                   std::chrono::steady_clock::time_point start);

// Prints the outcome of input k once those of the inputs before it are out.
// Safe to call from several threads.
class Printer {
 public:
  // `array`: --json over several inputs or a folder.
  Printer(Listing listing, bool array, std::size_t inputs);
  Printer(const Printer&) = delete;
  Printer& operator=(const Printer&) = delete;
  ~Printer();

  struct Entry {
    std::string line;   // for a text listing, on stdout; nothing when empty
    Json object;        // for a JSON listing
    std::string error;  // for a text listing, on stderr (without "kvz: "); nothing when empty
  };
  void put(std::size_t k, Entry entry);

 private:
  void print(const Entry& entry);

  std::mutex mutex_;
  const Listing listing_;
  const bool array_;
  std::vector<std::optional<Entry>> waiting_;
  std::size_t next_ = 0;
  std::size_t printed_ = 0;
};

}  // namespace kvz::tool
