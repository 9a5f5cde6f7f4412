// SPDX-License-Identifier: MIT
// A plain decoder of KV plane streams and containers, written for clarity, not
// speed: every byte is fetched through one bounds-checked reader and every bit
// of the second stage one at a time from its sequence. The fuzzers and tests
// hold the fast decoders against it: the same bytes and result, or both refuse
// with the same kvz::Error.
//
// It refuses exactly what the library refuses: each sub-stream is bounded by
// its declared length, a distance is checked where a copy or XOR unit uses it,
// a dictionary index where an item uses it, and the library's limits before
// allocation (frame results within 32 bits, plane sizes that their streams
// could decode to, the expansion and memory limits, the caller's output capacity).
// Of the library it shares only the constant XOR table of the second stage.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "kvz/error.h"
#include "kvz/status.h"

namespace kvz_reference {

struct Outcome {
  kvz::Error error = kvz::Error::ok;
  // On success the decoder's result (the bytes written, or the frame driver's
  // count); on refusal the refusal value: -2 for a stage, 0 for a frame.
  std::int64_t result = 0;
  std::vector<std::uint8_t> bytes;  // the decoded bytes, on success
};

// First stage: a plane of HmW x _2or4 bytes, into an output of `capacity` bytes.
Outcome first_stage(std::span<const std::uint8_t> stream, std::int32_t HmW, std::int32_t _2or4, std::uint64_t capacity);

// Second stage: the S bytes that the stream states, into `capacity` bytes.
Outcome second_stage(std::span<const std::uint8_t> stream, std::uint64_t capacity);

// A whole container into an output of `capacity` bytes, under `limits`.
Outcome frame(std::span<const std::uint8_t> container, std::uint64_t capacity, const kvz::Limits& limits);

}  // namespace kvz_reference
