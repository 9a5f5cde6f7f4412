// SPDX-License-Identifier: MIT
// A decoder for many frames: the one-shot calls of decode.h, with the work
// memory of a decode (plane mode 2's, for the rebuilt stream) kept from one call to
// the next, so that a batch maps and first touches it once rather than at
// every frame. Between calls it holds its last block, at most twice what
// the last frame of plane mode 2 needed (a frame that needs less than half
// of it, or whose memory limit leaves no room for the rest, gets a new one;
// a frame that needs none gives it back), and with two threads one such block
// for each. Each call's limits apply as to the one-shot calls, kept blocks
// included: a call gives back what it will not reuse before it allocates
// anything, its output too, and a frame refused before it decodes gives back
// every block.
//
// One Decoder serves one thread at a time; give each worker its own.
//
// A Decoder made for two threads decodes a frame of colour type 3 or 4 (a
// colour plane and an alpha plane) on two: the alpha plane on a thread of its
// own, which the Decoder starts at the first such frame and keeps, while the
// calling thread decodes the colour plane, and then half the rows' interleave
// each. The pixels and any refusal are
// those of a one-thread decode, and both planes' work memory counts against
// the limits together (a frame whose two planes' buffers would not both fit
// decodes on one thread). Frames of one plane always decode on one.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "kvz/decode.h"
#include "kvz/export.h"

namespace kvz::detail {
class Scratch;
class SideThread;
}  // namespace kvz::detail

namespace kvz {

class KVZ_API Decoder {
 public:
  Decoder();
  // The threads one frame's decode may use: 1 (and 0), or 2 for the two
  // planes of colour types 3 and 4 side by side; more serve as 2.
  explicit Decoder(unsigned threads);
  ~Decoder();
  Decoder(Decoder&&) noexcept;
  Decoder& operator=(Decoder&&) noexcept;

  // As kvz::decode and kvz::decode_into.
  [[nodiscard]] Status decode(std::span<const std::uint8_t> container, Image& image, const Limits& limits = {});
  [[nodiscard]] Status decode_into(std::span<const std::uint8_t> container, std::span<std::uint8_t> pixels,
                                   const Limits& limits = {});

 private:
  std::unique_ptr<kvz::detail::Scratch> scratch_;
  std::unique_ptr<kvz::detail::SideThread> side_;  // null for one thread
};

}  // namespace kvz
