// SPDX-License-Identifier: MIT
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

// What one call may take. A refusal for either bound names its figures, and
// a caller who trusts the input may raise them.
struct Limits {
  // Everything one call holds at once: its output (or bitmap), work buffers
  // and plane mode 2's work memory (the rebuilt stream but for its literal
  // words, and a window of 384 KiB for them), together.
  std::uint64_t max_memory_bytes = std::uint64_t{1} << 30;
  // Decoded bytes per byte of input. The most a well-formed input reaches is
  // plane mode 2: each byte of its bit stream gives four blocks of eight
  // copies (64 bytes of first-stage stream), each of those a run code byte of
  // 255 (255 more words, 1020 bytes): 65,280 bytes, and the heads and the
  // container header keep a whole container below that. Plane mode 1 reaches
  // 1020 and a legacy first-stage stream 1020 (a run of 255 words per operand
  // byte); raw data 1. A legacy selector whose stream stops early (7, 9, 25)
  // leaves zeros and has no ratio of its own: this bounds it too. 65,536 keeps
  // every well-formed input of these kinds, and holds an input of 256 bytes
  // to 16 MiB of output.
  std::uint64_t max_expansion = std::uint64_t{1} << 16;
  // Decoded bytes always allowed, whatever the input's size: 1 MiB, so that
  // a tiny legacy buffer that stops early (and leaves zeros) still decodes,
  // while a batch of tiny hostile files holds little more than their ratio.
  std::uint64_t expansion_floor = std::uint64_t{1} << 20;
};

}  // namespace kvz
