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
#include "common/progress.h"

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

// Hands the first stage the rebuilt stream's bytes as the second stage
// rebuilds them, once its resident bytes are whole: on this thread after each
// piece, or, with a relay, on the relay's thread while this one rebuilds the
// next chunk. The window moves only while the first stage waits for words
// past what is there (drain()), so that nothing it reads moves under it; a
// relay's thread that has not begun by then is taken back, and the rest goes
// on here. The first stage's state is the relay thread's between the
// hand-over and finish(), except while it waits in a drain.
template <bool Tallied>
class Feed {
 public:
  Feed(FirstStage& first, FirstStage::Step step, std::int64_t resident, Tally* tally, Relay* relay)
      : first_(first), step_(step), resident_(resident), tally_(tally), relay_(relay) {}
  Feed(const Feed&) = delete;
  Feed& operator=(const Feed&) = delete;
  ~Feed() { stop(); }

  FirstStage::Step step() const { return step_; }

  // The blocks to rebuild before the next offer().
  std::int64_t blocks_per_offer() const {
    return relay_ != nullptr ? kRelayedChunk / 16 : std::numeric_limits<std::int64_t>::max();
  }

  // The stream's first `available` bytes are there.
  void offer(std::int64_t available) {
    if (relayed_) return rebuilt_.raise(available);
    if (relay_ != nullptr && available >= resident_ && step_ == FirstStage::Step::needs_literals) {
      rebuilt_.raise(available);
      relayed_ = relay_->hand_over([](void* feed) { static_cast<Feed*>(feed)->serve(); }, this);
      if (relayed_) return;
      relay_ = nullptr;
    }
    take(available);
  }

  // Waits until the first stage has taken what it can of the `available`
  // bytes last offered; returns whether it waits for more literal words.
  bool drain(std::int64_t available) {
    if (relayed_ && relay_->take_back()) {
      relayed_ = false;
      relay_ = nullptr;
      take(available);
    } else if (relayed_) {
      taken_.await([available](std::int64_t taken) { return taken >= available; });
    }
    return step_ == FirstStage::Step::needs_literals;
  }

  // After the last offer: waits for the first stage to end; how it ended.
  FirstStage::Step finish() {
    if (relayed_) {
      relayed_ = false;
      relay_->wait();
    }
    return step_;
  }

  // After a refusal of the second stage: the first stage stops.
  void stop() {
    if (!relayed_) return;
    rebuilt_.raise(kStopped);
    finish();
  }

 private:
  static constexpr std::int64_t kStopped = -1;
  static constexpr std::int64_t kEnded = std::numeric_limits<std::int64_t>::max();

  void take(std::int64_t available) {
    if (step_ != FirstStage::Step::needs_literals || available < resident_) return;
    if constexpr (Tallied) {
      step_ = first_.inspect(available, *tally_);
    } else {
      step_ = first_.decode(available);
    }
  }

  // The relay's thread: each offer as it comes, until the first stage ends
  // or is stopped.
  void serve() {
    std::int64_t seen = 0;
    for (;;) {
      const std::int64_t available = rebuilt_.await([seen](std::int64_t offered) { return offered != seen; });
      if (available == kStopped) break;
      seen = available;
      take(available);
      if (step_ != FirstStage::Step::needs_literals) break;
      taken_.raise(available);
    }
    taken_.raise(kEnded);
  }

  FirstStage& first_;
  FirstStage::Step step_;
  const std::int64_t resident_;
  Tally* const tally_;
  Relay* relay_;
  bool relayed_ = false;  // the relay's thread has the first stage
  Progress rebuilt_;      // bytes offered, or kStopped
  Progress taken_;        // bytes the first stage has taken what it can of, or kEnded
};

// KV_WCodec_2nd_1st_decode, telling `tally` each item of both stages when
// Tallied; the plain decode is the other instantiation.
template <bool Tallied>
bool streamed_decode(std::span<const std::uint8_t> source, std::span<std::uint8_t> work, std::span<std::uint8_t> dst,
                     std::int32_t HmW, std::int32_t _2or4, Fault* fault, Tally* tally, std::int64_t* verified,
                     BlockKernel kernel, Relay* relay) {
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
  const FirstStage::Step opened =
      first.open(base, S, dst, HmW, _2or4, &first_fault) ? FirstStage::Step::needs_literals : FirstStage::Step::refused;
  if constexpr (Tallied) {
    if (opened != FirstStage::Step::refused) tally->first_stage(S, first.extents());
  }
  Feed<Tallied> feed(first, opened, resident, tally, S - resident >= kRelayedLiterals ? relay : nullptr);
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
    if (feed.step() == FirstStage::Step::needs_literals && rebuilt < resident) {
      FirstStage part;
      if (part.open(base, rebuilt, dst, HmW, _2or4, nullptr)) part.decode(rebuilt);
      *verified = part.verified();
      return;
    }
    if (feed.step() == FirstStage::Step::needs_literals) first.decode(rebuilt);
    *verified = first.verified();
  };
  for (;;) {
    feed.offer(written + moved);
    if (blocks == 0 && trailing == 0) break;
    if (end - written < (blocks > 0 ? 16 : trailing)) {
      // Only a window past its history moves (a salvage's never needs to).
      if (written <= window_at + kHistory) {
        return refuse(fault, Error::output_too_small, 0, written + 16, static_cast<std::int64_t>(work.size()));
      }
      const std::int64_t shift = written - kHistory - window_at;
      const bool waits = feed.drain(written + moved);
      std::memmove(base + window_at, base + written - kHistory, kHistory);
      if constexpr (Tallied) tally->moved(window_at, written - kHistory, kHistory);
      written -= shift;
      moved += shift;
      second.move_down(static_cast<std::uint64_t>(shift / 2));
      // A first stage that waits has taken all but the last 3 bytes: they are in the history.
      if (waits) first.move_down(shift);
    }
    if (blocks > 0) {
      const std::int64_t count = std::min({blocks, (end - written) / 16, feed.blocks_per_offer()});
      if (!second.template later_blocks<Tallied>(count)) {
        feed.stop();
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
        feed.stop();
        salvage_rest();
        return false;
      }
      written += trailing;
      trailing = 0;
    }
  }
  const FirstStage::Step step = feed.finish();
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
                              Tally* tally, std::int64_t* verified, BlockKernel kernel, Relay* relay) {
  // A tally and a salvage take the stages one after the other on this thread.
  return tally != nullptr
             ? streamed_decode<true>(source, work, dst, HmW, _2or4, fault, tally, verified, kernel, nullptr)
             : streamed_decode<false>(source, work, dst, HmW, _2or4, fault, nullptr, verified, kernel,
                                      verified == nullptr ? relay : nullptr);
}

}  // namespace kvz::detail
