// SPDX-License-Identifier: MIT
// What the fuzz targets share, and the differential tests with them: the
// crash on an internal inconsistency, sizes taken from the front of the
// input, and outputs guarded by a canary.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>

#include "common/fault.h"

namespace kvz_fuzz {

// Largest output a target gives a decoder, and the allocation limit it sets.
inline constexpr std::int64_t kMaxOutput = std::int64_t{1} << 20;
inline constexpr std::uint64_t kMaxAllocation = std::uint64_t{1} << 24;

// An inconsistency is a crash, so the fuzzer keeps the input; what failed
// and where goes to stderr first.
inline void require_at(bool ok, const char* what, const char* file, int line) {
  if (!ok) {
    std::fprintf(stderr, "%s:%d: inconsistency: %s\n", file, line, what);
    std::abort();
  }
}
#define KVZ_REQUIRE(condition) ::kvz_fuzz::require_at((condition), #condition, __FILE__, __LINE__)
// The same without the condition's text.
inline void require(bool ok) { require_at(ok, "a required condition", "", 0); }

// A refusal must say why, with a code that has a name and a message.
inline void require_reason(const kvz::detail::Fault& fault) {
  KVZ_REQUIRE(fault.code != kvz::Error::ok);
  KVZ_REQUIRE(std::strcmp(kvz::error_name(fault.code), "unknown") != 0);
  KVZ_REQUIRE(!kvz::detail::describe(fault).empty());
}

// Little-endian parameters read off the front of the input; bytes that are
// not there read as 0. rest() is what follows them.
class Params {
 public:
  explicit Params(std::span<const std::uint8_t> input) : input_(input) {}

  std::int32_t i32() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(u8()) << (8 * i);
    return static_cast<std::int32_t>(v);
  }
  std::int8_t i8() { return static_cast<std::int8_t>(u8()); }
  std::uint8_t u8() { return pos_ < input_.size() ? input_[pos_++] : 0; }
  std::span<const std::uint8_t> rest() const { return input_.subspan(std::min(pos_, input_.size())); }

 private:
  std::span<const std::uint8_t> input_;
  std::size_t pos_ = 0;
};

// An output of `needed` bytes moved by `slack`: too small when slack < 0. A
// size that cannot be had gives a small output, which the decoder must refuse.
inline std::size_t capacity_for(std::int64_t needed, std::int8_t slack) {
  if (needed < 0 || needed > kMaxOutput) return static_cast<std::uint8_t>(slack) & 0x7F;
  return static_cast<std::size_t>(std::clamp<std::int64_t>(needed + slack, 0, kMaxOutput));
}

// The decoded size S that a second-stage stream declares, or -1 without one.
inline std::int64_t declared_size(std::span<const std::uint8_t> stream) {
  if (stream.size() < 4) return -1;
  return std::int64_t{stream[0]} | std::int64_t{stream[1]} << 8 | std::int64_t{stream[2]} << 16 |
         std::int64_t{stream[3]} << 24;
}

// An output of `capacity` bytes and a canary behind it, all filled with a
// known pattern, so a write outside what a decoder may write shows. The
// output holds one byte value throughout, the canary a varying one.
class GuardedOutput {
 public:
  static constexpr std::size_t kCanary = 64;

  explicit GuardedOutput(std::size_t capacity) : capacity_(capacity), bytes_(new std::uint8_t[capacity + kCanary]) {
    std::memset(bytes_.get(), kFill, capacity);
    for (std::size_t i = capacity; i < capacity + kCanary; ++i) bytes_[i] = pattern(i);
  }

  std::span<std::uint8_t> span() { return {bytes_.get(), capacity_}; }
  std::span<const std::uint8_t> written(std::size_t count) const { return {bytes_.get(), count}; }

  // The bytes from `from` to the end of the canary still hold the pattern.
  bool untouched_from(std::size_t from) const {
    for (std::size_t i = from; i < capacity_ + kCanary; ++i) {
      if (bytes_[i] != pattern(i)) return false;
    }
    return true;
  }
  bool canary_intact() const { return untouched_from(capacity_); }

 private:
  static constexpr std::uint8_t kFill = 0xA5;
  std::uint8_t pattern(std::size_t i) const { return i < capacity_ ? kFill : static_cast<std::uint8_t>(i * 131 + 7); }

  std::size_t capacity_;
  std::unique_ptr<std::uint8_t[]> bytes_;
};

inline bool same_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace kvz_fuzz
