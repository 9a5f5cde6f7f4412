// SPDX-License-Identifier: MIT
// The distances a second-stage parse weighs for a group of two units: the
// fixed neighbours, and earlier places of the same two units found by
// hashing pairs of units.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/prefetch.h"
#include "encode/second_stage_cost.h"

namespace kvz::detail {

// The distances a parse always tries: the units just before, the pixel
// before for 4-byte pixels, two pixels before for 3-byte ones, and the row
// above with the pixels either side of it (`row` in units, 0 when rows do
// not end on a unit). Without `all_neighbours`, only 2 units back and the
// row above, and 1 unit back unless pixels are two units: it then sets the
// halves of a pixel against each other, which pays next to nothing.
// Distance 1, when it is there, comes first, as the decoder starts at it.
std::vector<std::uint32_t> neighbour_distances(std::uint32_t row, bool all_neighbours, std::uint32_t pixel_bytes);

// The bits of a hash table over the pairs of units of `data_size` bytes: no
// more than the input needs, as levels weigh their choices on small samples,
// where clearing a large table would cost more than the parse; 16 at most.
int pair_table_bits(std::size_t data_size);

// Every earlier place of a pair of units, latest first, as far back as a
// distance reaches: a head per hash and a link per place.
class PairChain {
 public:
  PairChain(const std::uint16_t* units, std::size_t data_size)
      : units_(units),
        places_(static_cast<std::uint32_t>(data_size / 16 * 8)),
        hash_bits_(pair_table_bits(data_size)),
        head_(std::size_t{1} << hash_bits_, -1),
        chain_(std::min<std::size_t>(data_size / 2, kMaxDistance + 1), 0) {}

  // Enters every place before unit j.
  void insert_before(std::uint32_t j) {
    for (; inserted_ < j; ++inserted_) {
      const std::uint32_t h = hash(inserted_);
      const std::uint32_t back = inserted_ - static_cast<std::uint32_t>(head_[h]);
      chain_[inserted_ & kMaxDistance] = static_cast<std::uint16_t>(head_[h] >= 0 && back <= kMaxDistance ? back : 0);
      head_[h] = static_cast<std::int32_t>(inserted_);
    }
  }
  // Hints the heads that entering and looking up the places from `from` to
  // `to` (exclusive) will take: they are spread over more than a cache holds.
  void prefetch_heads(std::uint32_t from, std::uint32_t to) const {
    for (std::uint32_t p = from; p < std::min(to, places_ - 1); ++p) prefetch(&head_[hash(p)]);
  }
  // Hints the link that a walk from unit j's latest place takes first.
  void prefetch_walk(std::uint32_t j) const {
    const std::int32_t p = latest(j);
    if (p >= 0) prefetch(&chain_[static_cast<std::uint32_t>(p) & kMaxDistance]);
  }
  // The latest entered place whose pair hashes as unit j's, -1 if none.
  std::int32_t latest(std::uint32_t j) const { return head_[hash(j)]; }
  // The place entered before `p` with the same hash, -1 if none or farther
  // back than a distance reaches; for a `p` farther back than that from the
  // latest place entered, a place of another hash.
  std::int32_t earlier(std::int32_t p) const {
    const std::uint16_t back = chain_[static_cast<std::uint32_t>(p) & kMaxDistance];
    return back == 0 ? -1 : p - back;
  }

 private:
  std::uint32_t hash(std::uint32_t p) const {
    const std::uint32_t key = units_[p] | static_cast<std::uint32_t>(units_[p + 1]) << 16;
    return (key * 0x9E3779B1u) >> (32 - hash_bits_);
  }

  const std::uint16_t* units_;
  std::uint32_t places_;  // the units
  int hash_bits_;
  std::vector<std::int32_t> head_;  // pair hash -> latest place
  // place mod 65536 -> how far back the earlier place of the same hash is,
  // 0 if none within a distance: half the memory of places, for a cache.
  std::vector<std::uint16_t> chain_;
  std::uint32_t inserted_ = 0;
};

// The last kPlaces places of each pair hash, modulo 65536: less to keep and
// to search than a chain, for a parse that tries a few places only.
class RecentPairs {
 public:
  static constexpr std::uint32_t kPlaces = 2;

  explicit RecentPairs(std::size_t data_size)
      : hash_bits_(pair_table_bits(data_size)), recent_(std::size_t{kPlaces} << hash_bits_, 0) {}

  // The places of the pair `key` (units k and k + 1, unit k in the low half).
  std::uint16_t* places_of(std::uint32_t key) {
    return &recent_[kPlaces * ((key * 0x9E3779B97F4A7C15ull) >> (64 - hash_bits_))];
  }
  static void enter(std::uint16_t* places, std::uint32_t k) {
    std::memmove(places + 1, places, (kPlaces - 1) * sizeof *places);
    places[0] = static_cast<std::uint16_t>(k);
  }

 private:
  int hash_bits_;
  std::vector<std::uint16_t> recent_;
};

}  // namespace kvz::detail
