// SPDX-License-Identifier: MIT
// Plane mode 2: the second stage rebuilds a first-stage stream that the first
// stage decodes as it comes. The rebuilt stream's resident bytes (its head,
// dictionary, index and run streams) stay whole, and the literal words behind
// them pass through a window: the 65535 units that a distance reaches back,
// and a chunk that the first stage drains before the next is decoded. When
// the window is full its last kHistory bytes move down to its start, so that
// copies never wrap.
#include <algorithm>
#include <cstring>
#include <limits>

#include "codec/first_stage.h"
#include "codec/inspect.h"
#include "codec/plane_codec.h"
#include "codec/second_stage.h"
#include "common/bytes.h"

namespace kvz::detail {
namespace {

using kvz::Error;

constexpr std::int64_t kHistory = 128 * 1024;

// Where the window starts behind the first `resident` bytes: at a block, so
// that a block never straddles a move.
std::int64_t window_start(std::int64_t resident) { return (resident + 15) / 16 * 16; }

// More than the second stage can write from the bits that `source` holds,
// however many blocks S states: the first block, at most one block for every
// two bits, the trailing bytes, rounded up to a block.
std::uint64_t rebuildable_bytes(std::span<const std::uint8_t> source) {
  return (second_stage_output_bound(source) + 15) / 16 * 16 + 16;
}

}  // namespace

std::uint64_t streamed_work_bytes(std::span<const std::uint8_t> source, std::int64_t chunk) {
  SecondStage second;
  std::uint8_t head[16];
  if (!second.open(source, std::numeric_limits<std::uint64_t>::max(), nullptr)) return 16;
  if (!second.first_block(head)) return 16;
  const std::int64_t S = second.size();
  const std::int64_t window = kHistory + std::max<std::int64_t>(chunk / 16 * 16, 16);
  return static_cast<std::uint64_t>(std::min(S, window_start(FirstStage::resident_bytes(head, S)) + window));
}

std::uint64_t salvage_work_bytes(std::span<const std::uint8_t> source) {
  return std::min(streamed_work_bytes(source), rebuildable_bytes(source));
}

namespace {

// KV_WCodec_2nd_1st_decode, telling `tally` each item of both stages when
// Tallied; the plain decode is the other instantiation.
template <bool Tallied>
bool streamed_decode(std::span<const std::uint8_t> source, std::span<std::uint8_t> work, std::span<std::uint8_t> dst,
                     std::int32_t HmW, std::int32_t _2or4, Fault* fault, Tally* tally, std::int64_t* verified,
                     BlockKernel kernel) {
  if (verified != nullptr) *verified = 0;
  SecondStage second;
  if (!second.open(source, std::numeric_limits<std::uint64_t>::max(), fault, kernel)) return false;
  if (work.size() < 16) {
    return refuse(fault, Error::output_too_small, 0, 16, static_cast<std::int64_t>(work.size()));
  }
  std::uint8_t* const base = work.data();
  if constexpr (Tallied) {
    if (!tally->second_stage(second.size(), load_le32(source.data() + 4), load_le32(source.data() + 8),
                             static_cast<std::int64_t>(source.size()), work)) {
      return refuse(fault, Error::out_of_memory, 0, static_cast<std::int64_t>(work.size()));
    }
    second.tally(tally);
  }
  if (!second.template first_block<Tallied>(base)) return false;
  const std::int64_t S = second.size();
  // The window: what `work` holds behind the resident bytes, in whole blocks
  // past its history, or the rest of the stream. A salvage needs no more
  // than the stream's bits can rebuild, and then never moves its window.
  const std::int64_t reach =
      verified != nullptr ? std::min(S, static_cast<std::int64_t>(rebuildable_bytes(source))) : S;
  const std::int64_t resident = FirstStage::resident_bytes(base, S);
  const std::int64_t window_at = window_start(resident);
  const auto room = static_cast<std::int64_t>(std::min<std::uint64_t>(work.size(), static_cast<std::uint64_t>(S)));
  const std::int64_t end = room >= reach ? room : window_at + kHistory + (room - window_at - kHistory) / 16 * 16;
  if (end < reach && end < window_at + kHistory + 16) {
    return refuse(fault, Error::output_too_small, 0, window_at + kHistory + 16, static_cast<std::int64_t>(work.size()));
  }
  // The first stage's refusal stands only if the second stage finishes.
  FirstStage first;
  Fault first_fault;
  FirstStage::Step step =
      first.open(base, S, dst, HmW, _2or4, &first_fault) ? FirstStage::Step::needs_literals : FirstStage::Step::refused;
  if constexpr (Tallied) {
    if (step != FirstStage::Step::refused) tally->first_stage(S, first.extents());
  }
  std::int64_t blocks = S / 16 - 1;
  std::int64_t trailing = S % 16;
  std::int64_t written = 16;  // in the work memory
  std::int64_t moved = 0;     // bytes the window has moved down
  // A salvage after the second stage's refusal: the first stage takes the
  // units rebuilt before it, from the resident bytes on, or, short of them,
  // a stream that ends there.
  const auto salvage_rest = [&] {
    if (verified == nullptr) return;
    const std::int64_t rebuilt = 2 * static_cast<std::int64_t>(second.unit()) + moved;
    if (step == FirstStage::Step::needs_literals && rebuilt < resident) {
      FirstStage part;
      if (part.open(base, rebuilt, dst, HmW, _2or4, nullptr)) part.decode(rebuilt);
      *verified = part.verified();
      return;
    }
    if (step == FirstStage::Step::needs_literals) first.decode(rebuilt);
    *verified = first.verified();
  };
  for (;;) {
    if (step == FirstStage::Step::needs_literals && written + moved >= resident) {
      if constexpr (Tallied) {
        step = first.inspect(written + moved, *tally);
      } else {
        step = first.decode(written + moved);
      }
    }
    if (blocks == 0 && trailing == 0) break;
    if (end - written < (blocks > 0 ? 16 : trailing)) {
      // Only a window past its history moves (a salvage's never needs to).
      if (written <= window_at + kHistory) {
        return refuse(fault, Error::output_too_small, 0, written + 16, static_cast<std::int64_t>(work.size()));
      }
      const std::int64_t shift = written - kHistory - window_at;
      std::memmove(base + window_at, base + written - kHistory, kHistory);
      if constexpr (Tallied) tally->moved(window_at, written - kHistory, kHistory);
      written -= shift;
      moved += shift;
      second.move_down(static_cast<std::uint64_t>(shift / 2));
      // A first stage that waits has taken all but the last 3 bytes: they are in the history.
      if (step == FirstStage::Step::needs_literals) first.move_down(shift);
    }
    if (blocks > 0) {
      const std::int64_t count = std::min(blocks, (end - written) / 16);
      if (!second.template later_blocks<Tallied>(count)) {
        // A refusal counts units from the stream's start.
        if (fault != nullptr && (fault->code == Error::distance_zero || fault->code == Error::distance_beyond_output)) {
          fault->bound += moved / 2;
        }
        salvage_rest();
        return false;
      }
      blocks -= count;
      written += 16 * count;
    } else {
      if (!second.template trailing_bytes<Tallied>(trailing)) {
        salvage_rest();
        return false;
      }
      written += trailing;
      trailing = 0;
    }
  }
  if (verified != nullptr) *verified = first.verified();
  if (step == FirstStage::Step::done) return true;
  if (fault != nullptr) {
    *fault = first_fault;
    fault->in_rebuilt_stream = true;
  }
  return false;
}

}  // namespace

bool KV_WCodec_2nd_1st_decode(std::span<const std::uint8_t> source, std::span<std::uint8_t> work,
                              std::span<std::uint8_t> dst, std::int32_t HmW, std::int32_t _2or4, Fault* fault,
                              Tally* tally, std::int64_t* verified, BlockKernel kernel) {
  return tally != nullptr ? streamed_decode<true>(source, work, dst, HmW, _2or4, fault, tally, verified, kernel)
                          : streamed_decode<false>(source, work, dst, HmW, _2or4, fault, nullptr, verified, kernel);
}

}  // namespace kvz::detail
