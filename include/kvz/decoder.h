// A decoder for many frames: the one-shot calls of decode.h, with the work
// memory of a decode (plane mode 2's rebuilt stream) kept from one call to
// the next, so that a batch maps and first touches it once rather than at
// every frame. It keeps the largest block a frame has needed until it is
// destroyed.
//
// One Decoder serves one thread at a time; give each worker its own.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "kvz/decode.h"

namespace KVZns {
class Scratch;
}

namespace kvz {

class Decoder {
 public:
  explicit Decoder(const Limits& limits = {});
  ~Decoder();
  Decoder(Decoder&&) noexcept;
  Decoder& operator=(Decoder&&) noexcept;

  // As kvz::decode and kvz::decode_into, under this decoder's limits.
  Status decode(std::span<const std::uint8_t> container, Image& image);
  Status decode_into(std::span<const std::uint8_t> container, std::span<std::uint8_t> pixels);

 private:
  Limits limits_;
  std::unique_ptr<KVZns::Scratch> scratch_;
};

}  // namespace kvz
