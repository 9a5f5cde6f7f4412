// SPDX-License-Identifier: MIT
// The decoder class for hosts that want a bitmap: MyKVZ().aKVZ(bytes) turns
// one complete KV container into a W x H bitmap in the 32-bit ARGB format,
// whose pixel memory holds the frame's decoded bytes as they are (see aKVZ).
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>

#include "kvz/bitmap.h"
#include "kvz/error.h"
#include "kvz/export.h"
#include "kvz/status.h"

namespace KVZns {

// Why aKVZ refused a container: the code, the byte of the input it concerns
// (-1 when none applies) and, as what(), a message such as
// "not a KV container (magic 56 4B)".
class KVZ_API DecodeError : public std::runtime_error {
 public:
  explicit DecodeError(const kvz::Status& status);

  kvz::Error code() const noexcept { return code_; }
  std::int64_t offset() const noexcept { return offset_; }

 private:
  kvz::Error code_;
  std::int64_t offset_;
};

class KVZ_API MyKVZ {
 public:
  MyKVZ() = default;
  // Decodes under `limits` instead of the default limits.
  explicit MyKVZ(const kvz::Limits& limits) : limits_(limits) {}

  // Decodes the container in `buffer` (never modified) into a new bitmap of
  // the header's width and height. Byte k of the frame's decoded output becomes
  // byte k of the pixel memory: colour types 5 to 7 give one pixel per decoded
  // pixel (bytes blue, green, red, alpha); colour types 0 and 1 to 4 fill the
  // first W x H x 2 or x 3 bytes, packed, and the rest of the bitmap is zeros.
  // Throws DecodeError for a container it refuses (empty, not a KV container,
  // truncated, corrupt, or larger than the limit allows), std::invalid_argument
  // for a width or height of 0 (the bitmap refuses it), std::bad_alloc when
  // memory runs out. Nothing it allocated outlives a throw.
  Bitmap aKVZ(std::span<const std::uint8_t> buffer) const;

 private:
  kvz::Limits limits_;
};

}  // namespace KVZns
