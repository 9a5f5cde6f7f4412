// SPDX-License-Identifier: MIT
// Greedy second-stage parse.
//
// Group by group, the current distance is kept when it copies both units;
// else the parse weighs keeping it against switching to each neighbour
// distance and to the last two earlier places of the same two units, over
// this group and the next, and takes the cheapest. Each block is then the
// cheapest of eight copies, the flagged block so chosen and sixteen literal
// bytes, and is written at once. Against the shortest-path parse it gives up
// a few percent of size for far less work a group: no slots, no history.
#include "encode/second_stage_greedy.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <cstring>
#include <optional>

#include "common/prefetch.h"
#include "encode/second_stage_candidates.h"
#include "encode/second_stage_cost.h"
#include "encode/second_stage_writer.h"

namespace kvz::detail {
namespace {

constexpr std::uint32_t kMaxFixed = 7;                   // neighbour distances, as many as neighbour_distances gives
constexpr std::uint32_t kPlaces = RecentPairs::kPlaces;  // earlier places of a pair that are kept

class GreedyEncoder {
 public:
  GreedyEncoder(std::span<const std::uint8_t> data, const SecondStageOptions& options)
      : data_(data),
        blocks_(static_cast<std::uint32_t>(data.size() / 16)),
        unit_bits_(xor_index().unit_bits()),
        fixed_(neighbour_distances(options.row, options.all_neighbours, options.pixel_bytes)),
        places_(std::min(options.chain_depth, kPlaces)),
        recent_(data.size()),
        units_(block_units(data)) {
    unit_count_ = static_cast<std::uint32_t>(units_.size());
    assert(fixed_.size() <= kMaxFixed);
    for (std::size_t f = 0; f < fixed_.size(); ++f) fixed_switch_[f] = switch_bits(fixed_[f]);
  }

  std::uint64_t size() { return stream_bytes(parse(), data_.size()); }

  std::vector<std::uint8_t> run() {
    writer_.emplace(data_, units_.data());
    parse();
    return writer_->finish();
  }

 private:
  // `NearStart`: the unit d back may lie before the first unit. Past the
  // farthest distance it never does, and the check goes.
  template <bool NearStart>
  int unit_bits(std::uint32_t k, std::uint32_t d) const {
    if (NearStart && d > k) return kLiteralBits;
    return unit_bits_[units_[k] ^ units_[k - d]];
  }
  // Both units' changes from one XOR of two units at a time.
  template <bool NearStart>
  int pair_bits(std::uint32_t k, std::uint32_t d) const {
    if (NearStart && d > k) return kLiteralBits + unit_bits<true>(k + 1, d);
    const std::uint32_t changes = pair_key(k) ^ pair_key(k - d);
    return unit_bits_[changes & 0xFFFF] + unit_bits_[changes >> 16];
  }
  // Units k and k + 1 as one word, unit k in the low half, in one load.
  std::uint32_t pair_key(std::uint32_t k) const {
    std::uint32_t two;
    std::memcpy(&two, &units_[k], sizeof two);
    return std::endian::native == std::endian::little ? two : std::rotl(two, 16);
  }
  // Whether a pair of units of these bits holds a copy: a unit takes 0, 9 or
  // 17 bits, and only pairs with a copy sum to 17 or less.
  static bool has_copy(int pair_bits) {
    static_assert(kCopyBits == 0 && 2 * kXorBits > kLiteralBits);
    return pair_bits <= kLiteralBits;
  }
  bool eight_copies(std::uint32_t j, std::uint32_t d) const { return kvz::detail::eight_copies(units_.data(), j, d); }

  // A group's way, the bits that select it, the bits of its two units that
  // way, and their bits at the distance it came from.
  struct Choice {
    GroupWay way;
    int select_bits;
    int bits;
    int kept_bits;
  };

  // The way for the group of units k, k + 1, coming from distance d.
  template <bool NearStart>
  Choice choose(std::uint32_t k, std::uint32_t d) {
    const int keep_now = pair_bits<NearStart>(k, d);
    if (keep_now == 0) return {{d, false}, kKeepBits, 0, 0};
    // The pairs' bits at the fixed distances: this group's were worked out
    // as the last group's next one, when that was the group before.
    const auto fixed_count = static_cast<std::uint32_t>(fixed_.size());
    std::array<int, kMaxFixed> now;
    if (next_unit_ == k) {
      now = next_bits_;
    } else {
      for (std::uint32_t f = 0; f < fixed_count; ++f) now[f] = pair_bits<NearStart>(k, fixed_[f]);
    }
    const bool ahead = k + 3 < unit_count_;
    for (std::uint32_t f = 0; f < fixed_count; ++f) next_bits_[f] = ahead ? pair_bits<NearStart>(k + 2, fixed_[f]) : 0;
    next_unit_ = k + 2;
    int best = kKeepBits + keep_now + (ahead ? kKeepBits + pair_bits<NearStart>(k + 2, d) : 0);
    Choice choice{{d, false}, kKeepBits, keep_now, keep_now};
    // A switch to d itself costs more than keeping it, so it never wins,
    // and the fixed distances need no check against d: one branch fewer
    // on the data, which pixels make hard to predict.
    const auto consider = [&](std::uint32_t c, int select, int bits, int cost) {
      const bool cheaper = cost < best;
      best = cheaper ? cost : best;
      choice.way = cheaper ? GroupWay{c, true} : choice.way;
      choice.select_bits = cheaper ? select : choice.select_bits;
      choice.bits = cheaper ? bits : choice.bits;
    };
    for (std::uint32_t f = 0; f < fixed_count; ++f) {
      consider(fixed_[f], fixed_switch_[f], now[f],
               fixed_switch_[f] + now[f] + (ahead ? kKeepBits + next_bits_[f] : 0));
    }
    if (places_ == 0) return choice;
    // Every place before k enters the table, the latest first. Places are
    // kept modulo 65536, the farthest distance, and checked against the units.
    // When the group before was weighed too, its slots are those of k - 2,
    // k - 1 and k: each unit's slot is then worked out once.
    const std::uint32_t key = pair_key(k);
    std::uint16_t* places;
    if (slots_unit_ == k && inserted_ == k - 2) {
      RecentPairs::enter(slots_[0], k - 2);
      RecentPairs::enter(slots_[1], k - 1);
      inserted_ = k;
      places = slots_[2];
    } else {
      for (; inserted_ < k; ++inserted_) RecentPairs::enter(recent_.places_of(pair_key(inserted_)), inserted_);
      places = recent_.places_of(key);
    }
    // The next group enters places k and k + 1 and looks up k + 2: their
    // slots are far apart in a table larger than the first-level cache.
    slots_unit_ = 0;
    if (k + 3 < unit_count_) {
      slots_ = {places, recent_.places_of(pair_key(k + 1)), recent_.places_of(pair_key(k + 2))};
      slots_unit_ = k + 2;
      prefetch<1>(slots_[1]);
      prefetch<1>(slots_[2]);
    }
    for (std::uint32_t i = 0; i < places_; ++i) {
      const std::uint32_t back = (k - places[i]) & kMaxDistance;
      if (back != 0 && (!NearStart || back <= k) && pair_key(k - back) == key) {
        consider(back, switch_bits(back), 2 * kCopyBits,
                 switch_bits(back) + 2 * kCopyBits + (ahead ? kKeepBits + pair_bits<NearStart>(k + 2, back) : 0));
      }
    }
    return choice;
  }

  // Parses the input, writing it when there is a writer; returns its bits.
  std::uint64_t parse() {
    std::uint64_t bits = 0;
    std::uint32_t d = 1;  // the decoder's first distance
    for (std::uint32_t k = 2; k < 8; k += 2) {
      const Choice choice = choose<true>(k, d);
      d = choice.way.distance;
      bits += static_cast<std::uint64_t>(choice.select_bits + 2 + choice.bits);
      if (writer_) writer_->first_block_group(choice.way, k);
    }
    for (std::uint32_t b = 1; b < blocks_; ++b) {
      const std::uint32_t j = 8 * b;
      if (j < kMaxDistance + 8) {
        bits += block<true>(j, d);
      } else {
        bits += block<false>(j, d);
      }
    }
    return bits;
  }

  // Parses and writes the block of units j to j + 7, coming from distance
  // d, which it updates; returns its bits.
  template <bool NearStart>
  int block(std::uint32_t j, std::uint32_t& d) {
    if (eight_copies(j, d)) {
      if (writer_) writer_->eight_copies();
      return kEightCopiesBits;
    }
    const std::uint32_t start = d;
    GroupWay groups[4];
    int cost = kFlaggedBlockBits, switches = 0;
    bool copies = false;
    for (std::uint32_t g = 0; g < 4; ++g) {
      Choice choice = choose<NearStart>(j + 2 * g, d);
      // Four switches in a block without a copy would need a sixteenth
      // bit that the format's bit window does not guarantee.
      if (g == 3 && switches == 3 && !copies && choice.way.switched && !has_copy(choice.bits)) {
        choice = {{d, false}, kKeepBits, choice.kept_bits, choice.kept_bits};
      }
      d = choice.way.distance;
      copies |= has_copy(choice.bits);
      switches += choice.way.switched;
      cost += choice.select_bits + choice.bits;
      groups[g] = choice.way;
    }
    if (cost > kLiteralBlockBits) {
      d = start;  // a literal block leaves the distance as it was
      if (writer_) writer_->literal_block(j);
      return kLiteralBlockBits;
    }
    if (writer_) writer_->flagged_block(groups, j);
    return cost;
  }

  std::span<const std::uint8_t> data_;
  std::uint32_t blocks_;
  const std::uint8_t* unit_bits_;
  std::vector<std::uint32_t> fixed_;  // at most kMaxFixed
  std::array<int, kMaxFixed> fixed_switch_{};
  // The bits of the group at next_unit_ at each fixed distance.
  std::array<int, kMaxFixed> next_bits_{};
  std::uint32_t next_unit_ = 0;
  std::uint32_t places_;  // of the kPlaces kept, those tried
  RecentPairs recent_;
  std::uint32_t inserted_ = 0;
  // The slots of units slots_unit_ - 2 to slots_unit_, when the last group
  // weighed worked them out; slots_unit_ is 0 when it did not.
  std::array<std::uint16_t*, 3> slots_{};
  std::uint32_t slots_unit_ = 0;
  std::vector<std::uint16_t> units_;
  std::uint32_t unit_count_ = 0;
  std::optional<StreamWriter> writer_;
};

}  // namespace

std::vector<std::uint8_t> greedy_second_stage_encode(std::span<const std::uint8_t> data,
                                                     const SecondStageOptions& options) {
  return GreedyEncoder(data, options).run();
}

std::uint64_t greedy_second_stage_size(std::span<const std::uint8_t> data, const SecondStageOptions& options) {
  return GreedyEncoder(data, options).size();
}

}  // namespace kvz::detail
