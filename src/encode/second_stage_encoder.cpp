// SPDX-License-Identifier: MIT
// Second-stage encoder.
//
// The parse is a shortest path whose state is the current distance. It keeps
// a fixed set of slots, each the cheapest way so far to one distance: the
// neighbours (units and pixels before, the row above and either side of it,
// or fewer when asked) always, and a few distances from a hash chain over
// pairs of units (earlier places where the group's two units appear, which
// make both units copies). After every group each slot keeps its distance
// or switches to it from the cheapest slot, whichever costs less (a switch
// costs the same from anywhere); a chain distance takes the costliest open
// slot when it is cheaper. Costs are kept relative to the cheapest slot in
// 16-bit lanes of one to thirty-one vectors, and the choice for all slots has no
// branch on them. Ways are committed every kWindowBlocks blocks, from the
// cheapest slot.
#include "encode/second_stage_encoder.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <cstring>
#include <limits>
#include <optional>

#include "common/lanes.h"
#include "encode/second_stage_candidates.h"
#include "encode/second_stage_cost.h"
#include "encode/second_stage_greedy.h"
#include "encode/second_stage_writer.h"

namespace kvz::detail {
namespace {

constexpr std::uint32_t kWindowBlocks = 256;
// Fixed and open; more would not pay for the work. The way back keeps a
// slot in a byte, below kNoSlot.
constexpr std::uint32_t kMaxSlots = 248;
constexpr std::uint32_t kMaxChain = 64;

// Relative costs are held at most this far above the cheapest slot's; a
// slot at kFar holds no way. kNever stands for a choice that cannot be made.
constexpr std::int16_t kFar = 1024;
constexpr std::int16_t kNever = 4 * kFar;

// How a slot was reached at a boundary: from the same slot before (kKeep), by
// a switch from the cheapest slot of the boundary before, or from its
// cheapest slot that a last bare switch may follow, or as a whole block from
// the same slot at the block's start.
enum Action : std::uint8_t { kKeep, kSwitchFromBest, kSwitchFromClean, kEightCopies, kLiteralBlock };

// One decision of the chosen way.
struct Step {
  std::uint16_t distance;
  Action action;
};

// One 16-bit value for each of `Slots` slots, a multiple of kLanes.
template <std::uint32_t Slots>
using Lanes = std::array<std::int16_t, Slots>;

// The slots at a boundary between groups. Costs are relative to the
// cheapest slot, which has 0; a slot at kFar holds no way (none yet, or
// one so far behind that a switch from the cheapest always costs less).
template <std::uint32_t Slots>
struct Costs {
  alignas(16) Lanes<Slots> cost;
  // All ones: every group of this flagged block so far switched distance and held no copy.
  alignas(16) Lanes<Slots> tainted;
};

// What the way back needs of a boundary.
struct Boundary {
  std::uint32_t block_start;  // the boundary its block started from
  std::uint8_t best;          // its cheapest slot
  std::uint8_t best_clean;    // its cheapest untainted slot, kNoSlot if none
};
constexpr std::uint32_t kNoSlot = 255;
static_assert(kMaxSlots < kNoSlot);

// The cheapest slot (cost 0) and the cheapest untainted one.
struct Cheapest {
  std::uint32_t best;
  std::uint32_t clean;      // kNoSlot if none
  std::int16_t clean_cost;  // kFar if none
};

// Of rebased costs. Only the fourth group of a flagged block switches from
// the cheapest untainted slot, so only the boundary before it needs that one.
// `used`: the lanes that may hold a way, a multiple of kLanes; the rest are
// at kFar.
template <bool WithClean, std::uint32_t Slots>
Cheapest find_cheapest(const Costs<Slots>& costs, std::uint32_t used) {
  Cheapest c{kNoSlot, kNoSlot, kFar};
  if constexpr (WithClean) {
    Vec low_clean = splat(kFar);
    for (std::uint32_t s = 0; s < used; s += kLanes) {
      low_clean = vmin(low_clean, select(load(&costs.tainted[s]) != 0, splat(kFar), load(&costs.cost[s])));
    }
    c.clean_cost = lowest(low_clean);
  }
  for (std::uint32_t s = used; s > 0;) {
    s -= kLanes;
    const Vec cost = load(&costs.cost[s]);
    const std::uint32_t best = first_lane(cost == 0);
    if (best < kLanes) c.best = s + best;
    if constexpr (WithClean) {
      const std::uint32_t clean = first_lane((cost == c.clean_cost) & (load(&costs.tainted[s]) == 0));
      if (clean < kLanes && c.clean_cost < kFar) c.clean = s + clean;
    }
  }
  return c;
}

// Subtracts the lowest cost from every slot that holds a way; returns it.
template <std::uint32_t Slots>
std::int32_t rebase(Costs<Slots>& costs, std::uint32_t used) {
  Vec low = splat(kFar);
  for (std::uint32_t s = 0; s < used; s += kLanes) low = vmin(low, load(&costs.cost[s]));
  const std::int16_t lowest_cost = lowest(low);
  if (lowest_cost == 0) return 0;
  for (std::uint32_t s = 0; s < used; s += kLanes) {
    const Vec cost = load(&costs.cost[s]);
    store(&costs.cost[s], select(cost >= kFar, splat(kFar), vmin(cost - lowest_cost, splat(kFar))));
  }
  return lowest_cost;
}

// The bits a group pays whatever its distance: in the first block a copy
// flag for each unit, in a flagged block's first group the block code and
// flag byte.
template <int InBlock>
constexpr int group_overhead_bits() {
  return (InBlock == 0 ? 2 : 0) + (InBlock == 1 ? kFlaggedBlockBits : 0);
}

// A group's choice for every slot, without branches: keep the distance, or
// switch to it from the cheapest slot (the cheapest untainted one when this
// is the fourth bare switch of the block; `bare` is all ones where neither
// unit is a copy). The new costs are relative to the old cheapest slot's;
// the boundary rebases them.
template <int InBlock, std::uint32_t Slots>
void choose(const Costs<Slots>& in, const Lanes<Slots>& switch_cost, const Lanes<Slots>& unit_sum,
            const Lanes<Slots>& bare, std::int16_t clean_cost, bool taint_goes_on, std::uint32_t used,
            Costs<Slots>& out, std::uint8_t* action_out) {
  constexpr int extra = group_overhead_bits<InBlock>();
  for (std::uint32_t s = 0; s < used; s += kLanes) {
    const Vec cost = load(&in.cost[s]), to = load(&switch_cost[s]), bare_lanes = load(&bare[s]);
    // A slot at kFar holds no way, so it cannot be kept; nor can a switch
    // come from no clean slot, or go to a slot without a distance.
    const Vec keep = select(cost < kFar, cost + kKeepBits, splat(kNever));
    const Vec from_clean = InBlock == 4 ? bare_lanes : Vec{};
    const Vec from = from_clean & clean_cost;
    const Vec sw = select((from < kFar) & (to < kFar), from + to, splat(kNever));
    const Vec switching = sw < keep;
    store(&out.cost[s], vmin(vmin(keep, sw) + load(&unit_sum[s]) + extra, splat(kFar)));
    store(&out.tainted[s], InBlock >= 1 && InBlock <= 3 && taint_goes_on ? switching & bare_lanes : Vec{});
    const Vec action = switching & (static_cast<std::int16_t>(kSwitchFromBest) + (from_clean & 1));
    const ByteVec action_bytes = narrow(action);
    std::memcpy(action_out + s, &action_bytes, sizeof action_bytes);
  }
}

// `Slots`: the slots the parse works on, a multiple of kLanes.
template <std::uint32_t Slots>
class Encoder {
  static_assert(Slots % kLanes == 0);

 public:
  Encoder(std::span<const std::uint8_t> data, const SecondStageOptions& options,
          const std::vector<std::uint32_t>& fixed)
      : data_(data),
        blocks_(static_cast<std::uint32_t>(data.size() / 16)),
        xor_(xor_index()),
        units_(block_units(data)),
        chain_(units_.data(), data.size()) {
    fixed_count_ = static_cast<std::uint32_t>(fixed.size());
    slot_count_ = std::min(Slots, fixed_count_ + std::max<std::uint32_t>(options.open_distances, 1));
    chain_depth_ = std::min(options.chain_depth, kMaxChain);
    used_ = (slot_count_ + kLanes - 1) / kLanes * kLanes;
    for (Costs<Slots>& costs : costs_) costs.cost.fill(kFar);
    // Slots past slot_count_ stay at kFar: their switch costs that much.
    for (std::uint32_t s = 0; s < Slots; ++s) {
      slot_distance_[s] = static_cast<std::uint16_t>(s < fixed_count_ ? fixed[s] : 0);
      slot_switch_[s] = s < fixed_count_ ? switch_bits(fixed[s]) : kFar;
      open_[s] = static_cast<std::int16_t>(s >= fixed_count_ && s < slot_count_ ? -1 : 0);
    }
  }

  // The size in bytes of the stream that the parse would write.
  std::uint64_t size() {
    parse(false);
    return stream_bytes(bits_, data_.size());
  }

  std::vector<std::uint8_t> run() {
    writer_.emplace(data_, units_.data());
    window_unit_ = 2;
    parse(true);
    return writer_->finish();
  }

 private:
  bool eight_copies(std::uint32_t j, std::uint32_t d) const { return kvz::detail::eight_copies(units_.data(), j, d); }

  const Costs<Slots>& now() const { return costs_[now_]; }
  Costs<Slots>& next() { return costs_[now_ ^ 1]; }
  // Where the steps of the boundary being built go in the history.
  std::size_t next_row() const { return std::size_t{boundary_count_} * Slots; }
  std::uint32_t boundary() const { return boundary_count_ - 1; }

  void record_distances(std::size_t row) {
    std::memcpy(&history_distance_[row], slot_distance_.data(), used() * sizeof slot_distance_[0]);
  }

  void record(std::uint32_t s, Action action) {
    history_action_[next_row() + s] = action;
    history_distance_[next_row() + s] = slot_distance_[s];
  }

  // The first open slot of the highest cost at the boundary being built, in
  // one pass: each lane's highest and its first slot.
  void find_worst() {
    constexpr std::int16_t kLowestCost = std::numeric_limits<std::int16_t>::min();
    const Vec lane_index = lane_indexes();
    Vec high = splat(kLowestCost), high_at{};
    for (std::uint32_t s = 0; s < used(); s += kLanes) {
      const Vec cost = select(load(&open_[s]) != 0, load(&next().cost[s]), splat(kLowestCost));
      const Vec higher = high < cost;
      high = select(higher, cost, high);
      high_at = select(higher, lane_index + static_cast<std::int16_t>(s), high_at);
    }
    worst_cost_ = highest(high);
    worst_ = static_cast<std::uint32_t>(lowest(select(high == worst_cost_, high_at, splat(kMaxSlots))));
    worst_known_ = true;
  }

  // Puts a chain distance into the costliest open slot when it is cheaper.
  // Both units are copies at a chain distance, so the switch is never bare.
  // Returns false when the slot costs less: farther distances, which cost
  // no less to switch to, would not take it either.
  bool offer_chain_distance(std::uint32_t d, std::int32_t cost) {
    Costs<Slots>& to = next();
    const auto distance = static_cast<std::int16_t>(d);
    Vec held{};
    for (std::uint32_t s = 0; s < used(); s += kLanes) held |= load(&slot_distance_[s]) == distance;
    if (lowest(held) != 0) return true;
    if (!worst_known_) find_worst();
    if (cost >= worst_cost_) return false;
    const std::uint32_t worst = worst_;
    worst_known_ = false;
    const Vec lane_index = lane_indexes();
    // Written as the whole vector that holds the slot, which the vector
    // loads that follow can take straight from the stores. Whether the
    // distance copies the block's units before this group is not known; it
    // matters only where the slot has its start distance again. A cost below
    // the cheapest is rebased when the boundary closes.
    {
      const std::uint32_t s = worst / kLanes * kLanes;
      const Vec at = lane_index + static_cast<std::int16_t>(s) == static_cast<std::int16_t>(worst);
      store(&to.cost[s], select(at, splat(cost), load(&to.cost[s])));
      store(&to.tainted[s], load(&to.tainted[s]) & ~at);
      store(&block_copies_[s], load(&block_copies_[s]) & ~at);
      store(&slot_switch_[s], select(at, splat(switch_bits(d)), load(&slot_switch_[s])));
      store(&slot_distance_[s], select(at, splat(distance), load(&slot_distance_[s])));
    }
    recheck_copies_ |= d == block_start_distance_[worst];
    record(worst, kSwitchFromBest);
    return true;
  }

  // The slots after the group of units j, j + 1. `InBlock` is 0 for the
  // first block, else the group's place 1 to 4 in a flagged block.
  // `NearStart`: some distance may reach before the first unit.
  template <int InBlock, bool NearStart>
  void group(std::uint32_t j) {
    constexpr int extra = group_overhead_bits<InBlock>();
    // The units' bits at each slot's distance: table loads.
    const std::uint16_t* const units = units_.data();
    const std::uint8_t* const bits = xor_.unit_bits();
    const std::uint32_t u0 = units[j], u1 = units[j + 1];
    // Both units of a distance in one load, and so both deltas in one XOR,
    // in either order: what follows weighs the two alike. The lanes past
    // slot_count_ stay 0.
    std::uint32_t pair;
    std::memcpy(&pair, units + j, sizeof pair);
    std::int16_t* const first = first_.data();
    std::int16_t* const second = second_.data();
    alignas(16) Lanes<Slots> unit_sum, bare;
    for (std::uint32_t s = 0; s < slot_count_; ++s) {
      const std::uint32_t d = slot_distance_[s];
      // Near the start a unit d back may lie before the first unit.
      if (NearStart && d > j) {
        first[s] = kLiteralBits;
        second[s] = d == j + 1 ? bits[u1 ^ units[0]] : kLiteralBits;
        continue;
      }
      std::uint32_t back;
      std::memcpy(&back, units + j - d, sizeof back);
      const std::uint32_t delta = pair ^ back;
      first[s] = bits[delta & 0xFFFF];
      second[s] = bits[delta >> 16];
    }
    for (std::uint32_t s = 0; s < used(); s += kLanes) {
      const Vec a = load(&first[s]), b = load(&second[s]), sum = a + b;
      store(&unit_sum[s], sum);
      store(&bare[s], InBlock != 0 ? (a != kCopyBits) & (b != kCopyBits) : Vec{});
      store(&block_copies_[s], load(&block_copies_[s]) & (sum == 0));
    }
    const bool taint_goes_on = InBlock == 1 || now().tainted[best_] != 0;
    const std::size_t row = next_row();
    record_distances(row);
    next_base_ = base_;
    choose<InBlock, Slots>(now(), slot_switch_, unit_sum, bare, clean_cost_, taint_goes_on, used(), next(),
                           &history_action_[row]);
    chain_.insert_before(j);
    worst_known_ = false;
    // When the cheapest slot copies both units, a switch here costs more
    // than the same switch in a later group.
    if (chain_depth_ == 0 || unit_sum[best_] == 0) return;
    std::int32_t p = chain_.latest(j);
    for (std::uint32_t depth = 0; p >= 0 && depth < chain_depth_; ++depth) {
      const std::uint32_t back = j - static_cast<std::uint32_t>(p);
      if (back > kMaxDistance) break;
      // From the old cheapest slot, as a cost against the new ones.
      const std::int32_t cost = static_cast<std::int32_t>(base_ - next_base_) + switch_bits(back) + extra;
      if (units[p] == u0 && units[p + 1] == u1 && !offer_chain_distance(back, cost)) break;
      p = chain_.earlier(p);
    }
  }

  // Offers the block kinds that keep the distance of a slot from the block's
  // start: eight copies and sixteen literal bytes.
  // The history holds the slots' distances already, which are the start's
  // wherever a whole block can be taken.
  // `copies`: all ones in the lanes whose distance copies the whole block.
  void whole_blocks(const Costs<Slots>& start, std::int64_t start_base,
                    const std::array<std::uint16_t, Slots>& start_distance, const Lanes<Slots>& copies) {
    Costs<Slots>& to = next();
    // From the start's costs to the new: minus what the cheapest way spent
    // on the block's groups, a few hundred bits at most.
    const auto lift = static_cast<std::int16_t>(start_base - next_base_);
    std::uint8_t* const actions = &history_action_[next_row()];
    for (std::uint32_t s = 0; s < used(); s += kLanes) {
      const Vec from = load(&start.cost[s]);
      const Vec held = (load(&slot_distance_[s]) == load(&start_distance[s])) & (from < kFar);
      const Vec eight = select(load(&copies[s]) != 0, from + kEightCopiesBits, splat(kNever));
      const Vec literal = from + kLiteralBlockBits;
      const Vec cost = vmin(eight, literal) + lift;
      const Vec now_cost = load(&to.cost[s]);
      const Vec take = held & (cost < now_cost);
      store(&to.cost[s], select(take, vmin(cost, splat(kFar)), now_cost));
      store(&to.tainted[s], load(&to.tainted[s]) & ~take);
      ByteVec old_actions;
      std::memcpy(&old_actions, actions + s, sizeof old_actions);
      const Vec kind = select(eight < literal, splat(kEightCopies), splat(kLiteralBlock));
      const ByteVec take_bytes = narrow(take);
      const ByteVec new_actions = (narrow(kind) & take_bytes) | (old_actions & ~take_bytes);
      std::memcpy(actions + s, &new_actions, sizeof new_actions);
    }
  }

  // Makes the boundary being built the current one.
  // `WithClean`: the next group is the fourth of a flagged block.
  template <bool WithClean = false>
  void close_boundary(std::uint32_t block_start) {
    next_base_ += rebase(next(), used());
    now_ ^= 1;
    base_ = next_base_;
    const Cheapest c = find_cheapest<WithClean>(now(), used());
    best_ = c.best;
    clean_cost_ = c.clean_cost;
    boundaries_[boundary_count_++] =
        Boundary{block_start, static_cast<std::uint8_t>(c.best), static_cast<std::uint8_t>(c.clean)};
  }

  template <bool NearStart>
  void block(std::uint32_t j) {
    const std::uint32_t start = boundary();
    if (chain_depth_ != 0) {
      chain_.prefetch_heads(j + 8, j + 16);
      for (std::uint32_t k = j; k < j + 8; k += 2) chain_.prefetch_walk(k);
    }
    // Eight copies from the cheapest slot cost 2 bits, less than any flagged
    // block; a distance that a flagged block could switch to here can be
    // switched to in the next block for no more.
    if (eight_copies(j, slot_distance_[best_])) {
      std::fill_n(next().cost.begin(), used(), kFar);
      std::fill_n(next().tainted.begin(), used(), 0);
      next_base_ = base_;
      record_distances(next_row());
      for (std::uint32_t s = 0; s < used(); ++s)
        block_copies_[s] = static_cast<std::int16_t>(eight_copies(j, slot_distance_[s]) ? -1 : 0);
      whole_blocks(now(), base_, slot_distance_, block_copies_);
      close_boundary(start);
      return;
    }
    block_start_costs_ = now();
    block_start_base_ = base_;
    block_start_distance_ = slot_distance_;
    block_copies_.fill(-1);
    recheck_copies_ = false;
    group<1, NearStart>(j);
    close_boundary(start);
    group<2, NearStart>(j + 2);
    close_boundary(start);
    group<3, NearStart>(j + 4);
    close_boundary<true>(start);
    group<4, NearStart>(j + 6);
    if (recheck_copies_) {
      for (std::uint32_t s = 0; s < slot_count_; ++s) {
        if (slot_distance_[s] == block_start_distance_[s] && eight_copies(j, slot_distance_[s])) block_copies_[s] = -1;
      }
    }
    whole_blocks(block_start_costs_, block_start_base_, block_start_distance_, block_copies_);
    close_boundary(start);
  }

  // Starts a window with the one way that reaches `slot`.
  void start_window(std::uint32_t slot) {
    boundary_count_ = 0;
    for (std::uint32_t s = 0; s < Slots; ++s) {
      next().cost[s] = s == slot ? 0 : kFar;
      next().tainted[s] = 0;
      record(s, kKeep);
    }
    next_base_ = 0;
    close_boundary(0);
  }

  // Parses the input; writes the stream when `write`, else only counts its bits.
  void parse(bool write) {
    write_ = write;
    // A window has at most four boundaries a block, and the first block's.
    const std::size_t window_boundaries = 4 * std::size_t{kWindowBlocks} + 4;
    boundaries_.resize(window_boundaries);
    history_action_.resize(window_boundaries * Slots);
    history_distance_.resize(window_boundaries * Slots);
    start_window(0);  // distance 1, the first fixed slot
    group<0, true>(2);
    close_boundary(0);
    group<0, true>(4);
    close_boundary(0);
    group<0, true>(6);
    close_boundary(0);
    for (std::uint32_t b = 1; b < blocks_; ++b) {
      if (b % kWindowBlocks == 0) commit();
      const std::uint32_t j = 8 * b;
      if (j < kMaxDistance) {
        block<true>(j);
      } else {
        block<false>(j);
      }
    }
    commit();
  }

  // --- Writing the chosen way. ---

  // Takes the cheapest way from the window's start to its last boundary,
  // writes it when asked, and starts the next window from its end.
  void commit() {
    bits_ += static_cast<std::uint64_t>(base_);
    if (write_) {
      std::uint32_t slot = best_;
      for (std::uint32_t at = boundary(); at != 0;) {
        const std::size_t step = std::size_t{at} * Slots + slot;
        const auto action = static_cast<Action>(history_action_[step]);
        path_.push_back(Step{history_distance_[step], action});
        if (action == kEightCopies || action == kLiteralBlock) {
          at = boundaries_[at].block_start;
          continue;
        }
        --at;
        if (action == kSwitchFromBest) slot = boundaries_[at].best;
        if (action == kSwitchFromClean) slot = boundaries_[at].best_clean;
        assert(slot < slot_count_);
      }
      std::reverse(path_.begin(), path_.end());
      write_path();
    }
    start_window(best_);
  }

  static GroupWay way(const Step& s) { return {s.distance, s.action != kKeep}; }

  // Writes the groups and blocks of path_, from unit window_unit_ on.
  void write_path() {
    std::uint32_t j = window_unit_;
    std::size_t i = 0;
    for (; j < 8; j += 2, ++i) writer_->first_block_group(way(path_[i]), j);
    while (i < path_.size()) {
      if (path_[i].action == kEightCopies) {
        writer_->eight_copies();
        ++i;
      } else if (path_[i].action == kLiteralBlock) {
        writer_->literal_block(j);
        ++i;
      } else {
        const GroupWay groups[4] = {way(path_[i]), way(path_[i + 1]), way(path_[i + 2]), way(path_[i + 3])};
        writer_->flagged_block(groups, j);
        i += 4;
      }
      j += 8;
    }
    window_unit_ = j;
    path_.clear();
  }

  std::span<const std::uint8_t> data_;
  std::uint32_t blocks_;
  const XorIndex& xor_;
  std::vector<std::uint16_t> units_;
  std::uint32_t fixed_count_ = 0;  // slots of fixed distances, first
  std::uint32_t slot_count_ = 0;   // and then the open slots
  std::uint32_t chain_depth_ = 0;
  std::uint32_t used_ = 0;  // slot_count_ in whole vectors: the lanes the work takes
  // used_, known when compiling where the encoder has no more vectors than
  // it needs (all but the largest).
  std::uint32_t used() const { return Slots == kMaxSlots ? used_ : Slots; }

  PairChain chain_;

  // Each slot's distance and the bits to switch to it; an open slot's change
  // when a chain distance takes it.
  alignas(16) std::array<std::uint16_t, Slots> slot_distance_{};
  alignas(16) Lanes<Slots> slot_switch_{};
  alignas(16) Lanes<Slots> open_{};  // all ones in the open slots' lanes
  // The costs at the last boundary and at the one being built, and what the
  // cheapest way to each cost in the window.
  std::array<Costs<Slots>, 2> costs_{};
  std::uint32_t now_ = 0;
  std::int64_t base_ = 0;
  std::int64_t next_base_ = 0;
  std::uint32_t best_ = 0;          // the last boundary's cheapest slot
  std::int16_t clean_cost_ = kFar;  // and the cost of its cheapest untainted one
  Costs<Slots> block_start_costs_{};
  std::int64_t block_start_base_ = 0;
  std::array<std::uint16_t, Slots> block_start_distance_{};
  // The costliest open slot of the boundary being built, while no offer has changed it.
  bool worst_known_ = false;
  std::uint32_t worst_ = 0;
  std::int16_t worst_cost_ = 0;
  // All ones in the slots whose distance has copied every unit of the block so far.
  alignas(16) Lanes<Slots> block_copies_{};
  // The bits of a group's first and second unit at each slot's distance.
  alignas(16) Lanes<Slots> first_{}, second_{};
  bool recheck_copies_ = false;  // a slot has been given its start distance again

  // Every boundary of the window, and how each of its slots was reached
  // (Slots entries a boundary).
  std::vector<std::uint8_t> history_action_;
  std::vector<std::uint16_t> history_distance_;
  std::vector<Boundary> boundaries_;  // of the window, boundary_count_ so far
  std::uint32_t boundary_count_ = 0;
  std::vector<Step> path_;

  bool write_ = false;
  std::optional<StreamWriter> writer_;
  std::uint32_t window_unit_ = 0;  // first unit of the window being written
  std::uint64_t bits_ = 0;         // what the parse has spent
};

// Runs `job` on an encoder with as few lanes as the slots need.
template <typename Job>
auto with_encoder(std::span<const std::uint8_t> data, const SecondStageOptions& options, Job job) {
  // The shortest path starts from distance 1, in its first slot.
  std::vector<std::uint32_t> fixed = neighbour_distances(options.row, options.all_neighbours, options.pixel_bytes);
  if (fixed.front() != 1) fixed.insert(fixed.begin(), 1);
  // Each vector of lanes costs about as much as the next, and the levels
  // fill theirs: one or two for the default level, two or thirty-one for
  // the best. The vectors are chosen for six fixed neighbours: the seventh
  // of 3-byte pixels takes the place of an open distance.
  const std::size_t slots = std::min<std::size_t>(fixed.size(), 6) + std::max<std::uint32_t>(options.open_distances, 1);
  if (slots <= kLanes) {
    Encoder<kLanes> encoder(data, options, fixed);
    return job(encoder);
  }
  if (slots <= 2 * kLanes) {
    Encoder<2 * kLanes> encoder(data, options, fixed);
    return job(encoder);
  }
  if (slots <= 3 * kLanes) {
    Encoder<3 * kLanes> encoder(data, options, fixed);
    return job(encoder);
  }
  Encoder<kMaxSlots> encoder(data, options, fixed);
  return job(encoder);
}

}  // namespace

std::vector<std::uint8_t> KV_WCodec_2nd_encode(std::span<const std::uint8_t> data, const SecondStageOptions& options) {
  if (options.greedy) return greedy_second_stage_encode(data, options);
  return with_encoder(data, options, [](auto& encoder) { return encoder.run(); });
}

std::uint64_t second_stage_size(std::span<const std::uint8_t> data, const SecondStageOptions& options) {
  if (options.greedy) return greedy_second_stage_size(data, options);
  return with_encoder(data, options, [](auto& encoder) { return encoder.size(); });
}

}  // namespace kvz::detail
