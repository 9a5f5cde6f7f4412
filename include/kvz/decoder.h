// A decoder for many frames: the one-shot calls of decode.h, with the work
// memory of a decode (plane mode 2's, for the rebuilt stream) kept from one call to
// the next, so that a batch maps and first touches it once rather than at
// every frame. Between calls it holds its last block, at most twice what
// the last frame of plane mode 2 needed (a frame that needs less than half
// of it gets a new one); each call's limits apply as to the one-shot calls.
//
// One Decoder serves one thread at a time; give each worker its own.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "kvz/decode.h"
#include "kvz/export.h"

namespace kvz::detail {
class Scratch;
}

namespace kvz {

class KVZ_API Decoder {
 public:
  Decoder();
  ~Decoder();
  Decoder(Decoder&&) noexcept;
  Decoder& operator=(Decoder&&) noexcept;

  // As kvz::decode and kvz::decode_into.
  [[nodiscard]] Status decode(std::span<const std::uint8_t> container, Image& image, const Limits& limits = {});
  [[nodiscard]] Status decode_into(std::span<const std::uint8_t> container, std::span<std::uint8_t> pixels,
                                   const Limits& limits = {});

 private:
  std::unique_ptr<kvz::detail::Scratch> scratch_;
};

}  // namespace kvz
