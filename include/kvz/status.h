// The outcome of a kvz call, and the limits a caller can set on one.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "kvz/error.h"

namespace kvz {

// [[nodiscard]]: a refusal that nobody reads is a bug.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error code, std::string message, std::int64_t offset = -1)
      : code_(code), offset_(offset), message_(std::move(message)) {}

  bool ok() const noexcept { return code_ == Error::ok; }
  explicit operator bool() const noexcept { return ok(); }
  Error code() const noexcept { return code_; }
  // Byte offset in the input where the problem lies; -1 when none applies.
  std::int64_t offset() const noexcept { return offset_; }
  // What is wrong and where, for a person: "colour type 9 is not supported".
  const std::string& message() const noexcept { return message_; }

 private:
  Error code_ = Error::ok;
  std::int64_t offset_ = -1;
  std::string message_;
};

struct Limits {
  // Largest decoded output, and largest working buffer, a call may allocate.
  std::uint64_t max_output_bytes = std::uint64_t{1} << 30;
};

}  // namespace kvz
