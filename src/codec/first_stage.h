// SPDX-License-Identifier: MIT
// The first stage as a decoder that can wait for its literal words: the
// dictionary, index and run streams are read in place from the start of the
// stream, which must be there whole, while the literal words, read once front
// to back, may arrive a piece at a time and move down in memory between
// pieces (plane mode 2 hands them over from the second stage's window).
#pragma once

#include <cstdint>
#include <span>

#include "common/fault.h"

namespace kvz::detail {

class Tally;
struct FirstStageExtents;

class FirstStage {
 public:
  enum class Step : std::uint8_t { done, needs_literals, refused };

  // How many of the first bytes of a stream of `size` bytes, whose first 12
  // are at `head`, are read in place: the head, the dictionary, the index and
  // the run streams, as far as the stream holds them.
  static std::int64_t resident_bytes(const std::uint8_t* head, std::int64_t size);

  // Starts on a stream of `size` bytes at `s` (its resident bytes stay there)
  // for a plane of HmW x _2or4 bytes in `dst`. Returns false, with the
  // reason in `fault` when given, for a plane or a head it refuses.
  bool open(const std::uint8_t* s, std::int64_t size, std::span<std::uint8_t> dst, std::int32_t HmW, std::int32_t _2or4,
            Fault* fault);

  // Decodes items while the stream's first `available` bytes are there
  // (their literal words at `s` + offset, less what move_down() gave so
  // far). Stops for more
  // literal words only while `available` is short of the stream's size.
  Step decode(std::int64_t available);
  // The same, telling `tally` each item once it is whole (codec/inspect.h).
  Step inspect(std::int64_t available, Tally& tally);

  // Where the stream's parts lie, once open and before decoding.
  FirstStageExtents extents() const;

  // The stream's bytes from the resident ones on now lie `bytes` lower.
  void move_down(std::int64_t bytes) {
    lp_ -= bytes;
    moved_ += bytes;
  }

  // The plane's first bytes that hold their final values: every item before
  // where decode() stopped (not the bytes that wide stores ran ahead into).
  std::int64_t verified() const { return done_ ? plane_ : 4 * w_; }

 private:
  template <class Watch>
  Step run(std::int64_t available, Watch& watch);

  const std::uint8_t* s_ = nullptr;
  std::uint8_t* out_ = nullptr;
  Fault* fault_ = nullptr;
  std::int64_t plane_ = 0, words_ = 0, tail_ = 0;
  std::uint32_t entries_ = 0;
  std::int64_t index_end_ = 0, run_end_ = 0, literal_end_ = 0;  // offsets in the stream
  std::int64_t moved_ = 0;
  bool done_ = false;
  // Where decoding has come to.
  const std::uint8_t* ip_ = nullptr;
  const std::uint8_t* rp_ = nullptr;
  const std::uint8_t* lp_ = nullptr;
  std::int64_t w_ = 0;
};

}  // namespace kvz::detail
