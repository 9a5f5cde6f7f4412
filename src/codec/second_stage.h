// SPDX-License-Identifier: MIT
// The second stage's block decoder, which both of its drivers run: the
// whole-stream decode (KV_WCodec_2nd_decode, second_stage.cpp) and plane
// mode 2's window (KV_WCodec_2nd_1st_decode, streamed_plane.cpp). A stream's
// head is checked, then the first block is decoded, the later blocks a count
// at a time and the trailing bytes, into an output whose units the window may
// move down between calls.
#pragma once

#include <cstdint>
#include <span>

#include "codec/plane_codec.h"
#include "common/fault.h"

namespace kvz::detail {

class Tally;

class SecondStage {
 public:
  // The group steps and XOR deltas that the blocks are decoded from.
  struct Tables;

  // Where the three streams and the output lie; constant during a call.
  struct Streams {
    const std::uint8_t* s;  // the stream, `size` bytes
    std::int64_t size;
    std::int64_t bit_limit;          // bits in the bit stream
    const std::uint8_t* byte_start;  // end of the bit stream, start of the byte stream
    const std::uint8_t* byte_end;
    std::uint8_t* out;
    Fault* fault;
    const Tables* tables;
    // Told every item by a tallied decode, which takes the careful path throughout.
    Tally* tally = nullptr;

    std::int64_t offset(const std::uint8_t* p) const { return p - s; }
    std::int64_t left(const std::uint8_t* p) const { return size - offset(p); }
  };

  // How far decoding has come. The fast path works on a copy that the
  // compiler can keep in registers, since no byte store may alias it.
  struct State {
    std::int64_t bit = 0;       // bits of the bit stream taken
    const std::uint8_t* bytes;  // next byte of the byte stream
    const std::uint8_t* words;  // next byte of the word stream
    std::uint32_t distance = 1;
    std::uint64_t unit = 0;  // next unit to write
    // On the fast path: units unit - 8 to unit - 1, as written, for eight
    // copies at a distance that reaches no further back, read from registers
    // rather than from stores that may not have reached memory yet.
    std::uint64_t last_low = 0, last_high = 0;
  };

  // The checks of the head of `source` before a unit is written, as the
  // decoder makes them, for an output of `room` bytes. Returns false, with the
  // reason in `fault` when given, for a head it refuses. The later blocks are
  // decoded with `kernel` where it runs.
  bool open(std::span<const std::uint8_t> source, std::uint64_t room, Fault* fault,
            BlockKernel kernel = best_block_kernel());

  // The decoded size S that the head states, once open.
  std::int64_t size() const { return S_; }

  // Units 0 to 7, into `out`, which the later calls go on writing.
  template <bool Tallied = false>
  bool first_block(std::uint8_t* out);

  // The next `count` blocks of eight units.
  template <bool Tallied = false>
  bool later_blocks(std::int64_t count);

  // The last `count` bytes (S mod 16), from the byte stream.
  template <bool Tallied = false>
  bool trailing_bytes(std::int64_t count);

  // Up to `count` blocks' decisions alone, as far as the streams surely hold
  // them (all but the last few blocks): the window, block code, flag byte,
  // group lengths and the three streams' advances, with no output and no
  // distance. Returns the blocks walked. What bounds the block decoder: one
  // block's decisions wait on the one before.
  std::int64_t walk_blocks(std::int64_t count);

  // How far decoding (or the walk) has come.
  const State& state() const { return st_; }

  // The calls with Tallied tell `tally` (codec/inspect.h) each item.
  void tally(Tally* tally) { in_.tally = tally; }

  // The next unit to write: after a refusal, the first unit of the item at fault.
  std::uint64_t unit() const { return st_.unit; }

  // The output's units now lie `units` lower: the next unit too.
  void move_down(std::uint64_t units) { st_.unit -= units; }

 private:
  Streams in_{};
  State st_{};
  std::int64_t S_ = 0;
  BlockKernel kernel_ = BlockKernel::baseline;
};

}  // namespace kvz::detail
