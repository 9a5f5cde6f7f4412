// Greedy second-stage parse.
//
// Group by group, the current distance is kept when it copies both units;
// else the parse weighs keeping it against switching to each neighbour
// distance and to the last two earlier places of the same two units, over
// this group and the next, and takes the cheapest. Each block is then the
// cheapest of eight copies, the flagged block so chosen and sixteen literal
// bytes, and is written at once. Against the shortest-path parse it gives up
// a few percent of size for far less work a group: no slots, no history.
#include "codec/second_stage_greedy.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <cstring>
#include <optional>

#include "codec/second_stage_stream.h"

namespace KVZns {
namespace {

constexpr std::uint32_t kMaxFixed = 6;  // neighbour distances
constexpr std::uint32_t kPlaces = 2;  // earlier places of a pair that are kept

class GreedyEncoder {
 public:
  GreedyEncoder(std::span<const std::uint8_t> data, const SecondStageOptions& options)
      : data_(data), blocks_(static_cast<std::uint32_t>(data.size() / 16)), unit_bits_(xor_index().unit_bits()),
        fixed_(neighbour_distances(options.row, options.all_neighbours)),
        places_(std::min(options.chain_depth, kPlaces)),
        hash_bits_(pair_table_bits(data.size())), recent_(std::size_t{kPlaces} << hash_bits_, 0),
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
  template <bool NearStart>
  int pair_bits(std::uint32_t k, std::uint32_t d) const {
    return unit_bits<NearStart>(k, d) + unit_bits<NearStart>(k + 1, d);
  }
  std::uint32_t pair_key(std::uint32_t k) const { return units_[k] | static_cast<std::uint32_t>(units_[k + 1]) << 16; }
  std::uint16_t* places_of(std::uint32_t key) {
    return &recent_[kPlaces * ((key * 0x9E3779B1u) >> (32 - hash_bits_))];
  }

  bool eight_copies(std::uint32_t j, std::uint32_t d) const { return KVZns::eight_copies(units_.data(), j, d); }

  // The distance for the group of units k, k + 1, coming from distance d.
  template <bool NearStart>
  GroupWay choose(std::uint32_t k, std::uint32_t d) {
    const int keep_now = pair_bits<NearStart>(k, d);
    if (keep_now == 0) return {d, false};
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
    GroupWay way{d, false};
    const auto consider = [&](std::uint32_t c, int cost) {
      const bool cheaper = cost < best;
      best = cheaper ? cost : best;
      way = cheaper ? GroupWay{c, true} : way;
    };
    for (std::uint32_t f = 0; f < fixed_count; ++f) {
      if (fixed_[f] != d) consider(fixed_[f], fixed_switch_[f] + now[f] + (ahead ? kKeepBits + next_bits_[f] : 0));
    }
    if (places_ == 0) return way;
    // Every place before k enters the table, the latest first. Places are
    // kept modulo 65536, the farthest distance, and checked against the units.
    for (; inserted_ < k; ++inserted_) {
      std::uint16_t* places = places_of(pair_key(inserted_));
      std::memmove(places + 1, places, (kPlaces - 1) * sizeof *places);
      places[0] = static_cast<std::uint16_t>(inserted_);
    }
    const std::uint32_t key = pair_key(k);
    const std::uint16_t* places = places_of(key);
    // The next group enters places k and k + 1 and looks up k + 2: their
    // slots are far apart in a table larger than the first-level cache.
    if (k + 3 < unit_count_) {
      __builtin_prefetch(places_of(pair_key(k + 1)), 1);
      __builtin_prefetch(places_of(pair_key(k + 2)), 1);
    }
    for (std::uint32_t i = 0; i < places_; ++i) {
      const std::uint32_t back = (k - places[i]) & kMaxDistance;
      if (back != 0 && (!NearStart || back <= k) && back != d && pair_key(k - back) == key) {
        consider(back, switch_bits(back) + kCopyBits + (ahead ? kKeepBits + pair_bits<NearStart>(k + 2, back) : 0));
      }
    }
    return way;
  }

  // Parses the input, writing it when there is a writer; returns its bits.
  std::uint64_t parse() {
    std::uint64_t bits = 0;
    std::uint32_t d = 1;  // the decoder's first distance
    for (std::uint32_t k = 2; k < 8; k += 2) {
      const GroupWay way = choose<true>(k, d);
      d = way.distance;
      bits += static_cast<std::uint64_t>((way.switched ? switch_bits(d) : kKeepBits) + 2 + pair_bits<true>(k, d));
      if (writer_) writer_->first_block_group(way, k);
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
      const std::uint32_t k = j + 2 * g;
      GroupWay way = choose<NearStart>(k, d);
      // Four switches in a block without a copy would need a sixteenth
      // bit that the format's bit window does not guarantee.
      if (g == 3 && switches == 3 && !copies && way.switched && unit_bits<NearStart>(k, way.distance) != kCopyBits &&
          unit_bits<NearStart>(k + 1, way.distance) != kCopyBits) {
        way = {d, false};
      }
      d = way.distance;
      const int first = unit_bits<NearStart>(k, d), second = unit_bits<NearStart>(k + 1, d);
      copies |= first == kCopyBits || second == kCopyBits;
      switches += way.switched;
      cost += (way.switched ? switch_bits(d) : kKeepBits) + first + second;
      groups[g] = way;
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
  int hash_bits_;
  std::vector<std::uint16_t> recent_;  // pair hash -> its latest places, modulo 65536
  std::uint32_t inserted_ = 0;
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

}  // namespace KVZns
