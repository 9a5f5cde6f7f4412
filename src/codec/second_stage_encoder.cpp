// Second-stage encoder.
//
// Costs in bits, which is what the stream spends (operands included):
//   distance selection: keep 1, byte distance 10, 16-bit distance 18;
//   unit in a flagged block: copy 0, XOR 9, literal 17 (the first block pays
//   one bit more for each unit, as it has no flag byte);
//   block: flagged 9 (code and flag byte) plus its groups, eight copies 2,
//   sixteen literal bytes 130.
// A unit's kind follows from its distance: a copy when the unit d back is
// equal, an XOR when the two differ by a table entry, else a literal. So a
// parse is a choice of distance per group, plus a block kind per block.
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
// 16-bit lanes of one or two vectors, and the choice for all slots has no
// branch on them. Ways are committed every kWindowBlocks blocks, from the
// cheapest slot.
#include "codec/second_stage_encoder.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <cstring>
#include <memory>

#include "codec/plane_codec.h"

namespace KVZns {
namespace {

constexpr std::uint32_t kMaxDistance = 65535;
constexpr std::uint32_t kWindowBlocks = 256;
constexpr int kMaxHashBits = 16;
constexpr std::uint32_t kMaxSlots = 16;  // fixed and open; more would not pay for the work
constexpr std::uint32_t kMaxChain = 64;

constexpr int kCopyBits = 0, kXorBits = 9, kLiteralBits = 17;
constexpr int kKeepBits = 1, kByteDistanceBits = 10, kWordDistanceBits = 18;
constexpr int kFlaggedBlockBits = 9, kEightCopiesBits = 2, kLiteralBlockBits = 130;
// Relative costs are held at most this far above the cheapest slot's; a
// slot at kFar holds no way. kNever stands for a choice that cannot be made.
constexpr std::int16_t kFar = 1024;
constexpr std::int16_t kNever = 4 * kFar;

// Table entry -> its index, and delta -> the bits of a unit with that delta
// from the unit at its distance (copy, XOR or literal), one load for the parse.
class XorIndex {
 public:
  XorIndex() {
    index_.fill(-1);
    bits_.fill(static_cast<std::uint8_t>(kLiteralBits));
    for (int i = 0; i < 256; ++i) {
      const std::uint16_t v = difftableKVZ[static_cast<std::size_t>(i)];
      index_[v] = static_cast<std::int16_t>(i);
      bits_[v] = static_cast<std::uint8_t>(kXorBits);
    }
    bits_[0] = static_cast<std::uint8_t>(kCopyBits);
  }
  int operator[](std::uint16_t delta) const { return index_[delta]; }
  const std::uint8_t* unit_bits() const { return bits_.data(); }

 private:
  std::array<std::int16_t, 65536> index_;
  std::array<std::uint8_t, 65536> bits_;
};

const XorIndex& xor_index() {
  static const XorIndex table;
  return table;
}

// Bytes written into room for the most that a stream can take, which the
// writer has worked out, so that a write does not check for room.
// The room is not cleared: memory is touched only where bytes are written.
class ByteSink {
 public:
  void open(std::size_t room) {
    bytes_ = std::make_unique_for_overwrite<std::uint8_t[]>(room);
    room_ = room;
  }
  void put(std::uint8_t byte) {
    assert(size_ < room_);
    bytes_[size_++] = byte;
  }
  void put(const std::uint8_t* from, std::size_t count) {
    assert(count <= room_ - size_);
    std::memcpy(&bytes_[size_], from, count);
    size_ += count;
  }
  std::span<const std::uint8_t> written() const { return {bytes_.get(), size_}; }

 private:
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::size_t room_ = 0;
  std::size_t size_ = 0;
};

// Bits most significant first, stored four bytes at a time.
class BitWriter {
 public:
  void open(std::size_t room) { sink_.open(room); }
  void put(std::uint32_t bits, int count) {  // count at most 32
    acc_ = acc_ << count | bits;
    held_ += count;
    if (held_ >= 32) {
      held_ -= 32;
      const auto word = static_cast<std::uint32_t>(acc_ >> held_);
      const std::uint8_t four[4] = {static_cast<std::uint8_t>(word >> 24), static_cast<std::uint8_t>(word >> 16),
                                    static_cast<std::uint8_t>(word >> 8), static_cast<std::uint8_t>(word)};
      sink_.put(four, 4);
    }
  }
  std::span<const std::uint8_t> finish() {
    for (; held_ >= 8; held_ -= 8) sink_.put(static_cast<std::uint8_t>(acc_ >> (held_ - 8)));
    if (held_ > 0) sink_.put(static_cast<std::uint8_t>(acc_ << (8 - held_)));
    held_ = 0;
    return sink_.written();
  }

 private:
  ByteSink sink_;
  std::uint64_t acc_ = 0;
  int held_ = 0;
};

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

// Eight slots' 16-bit values, which compilers keep in one vector register
// on every target; a comparison gives all ones in each lane where it holds.
typedef std::int16_t Vec __attribute__((vector_size(16)));
typedef std::uint8_t ByteVec __attribute__((vector_size(8)));
constexpr std::uint32_t kLanes = 8;

Vec splat(int v) { return Vec{} + static_cast<std::int16_t>(v); }
Vec vmin(Vec a, Vec b) { return a < b ? a : b; }
// Eight 16-bit values from p on: costs, or distances, whose bits compare alike.
template <typename Value>
Vec load(const Value* p) {
  static_assert(sizeof(Value) == 2);
  Vec v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <typename Value>
void store(Value* p, Vec v) {
  static_assert(sizeof(Value) == 2);
  std::memcpy(p, &v, sizeof v);
}

std::int16_t lowest(Vec v) {
  v = vmin(v, __builtin_shufflevector(v, v, 4, 5, 6, 7, 0, 1, 2, 3));
  v = vmin(v, __builtin_shufflevector(v, v, 2, 3, 0, 1, 2, 3, 0, 1));
  v = vmin(v, __builtin_shufflevector(v, v, 1, 0, 3, 2, 5, 4, 7, 6));
  return v[0];
}

// The first lane set in a comparison's result, kLanes if none.
std::uint32_t first_lane(Vec mask) {
  std::uint64_t half[2];
  std::memcpy(half, &mask, sizeof half);
  if (half[0] != 0) return static_cast<std::uint32_t>(std::countr_zero(half[0])) / 16;
  return half[1] != 0 ? 4 + static_cast<std::uint32_t>(std::countr_zero(half[1])) / 16 : kLanes;
}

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

// The cheapest slot (cost 0) and the cheapest untainted one.
struct Cheapest {
  std::uint32_t best;
  std::uint32_t clean;         // kNoSlot if none
  std::int16_t clean_cost;     // kFar if none
};

// Of rebased costs. Only the fourth group of a flagged block switches from
// the cheapest untainted slot, so only the boundary before it needs that one.
template <bool WithClean, std::uint32_t Slots>
Cheapest find_cheapest(const Costs<Slots>& costs) {
  Cheapest c{kNoSlot, kNoSlot, kFar};
  if constexpr (WithClean) {
    Vec low_clean = splat(kFar);
    for (std::uint32_t s = 0; s < Slots; s += kLanes) {
      low_clean = vmin(low_clean, load(&costs.tainted[s]) != 0 ? splat(kFar) : load(&costs.cost[s]));
    }
    c.clean_cost = lowest(low_clean);
  }
  for (std::uint32_t s = Slots; s > 0;) {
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
std::int32_t rebase(Costs<Slots>& costs) {
  Vec low = splat(kFar);
  for (std::uint32_t s = 0; s < Slots; s += kLanes) low = vmin(low, load(&costs.cost[s]));
  const std::int16_t lowest_cost = lowest(low);
  if (lowest_cost == 0) return 0;
  for (std::uint32_t s = 0; s < Slots; s += kLanes) {
    const Vec cost = load(&costs.cost[s]);
    store(&costs.cost[s], cost >= kFar ? splat(kFar) : vmin(cost - lowest_cost, splat(kFar)));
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
            const Lanes<Slots>& bare, std::int16_t clean_cost, bool taint_goes_on, Costs<Slots>& out,
            std::uint8_t* action_out) {
  constexpr int extra = group_overhead_bits<InBlock>();
  for (std::uint32_t s = 0; s < Slots; s += kLanes) {
    const Vec cost = load(&in.cost[s]), to = load(&switch_cost[s]), bare_lanes = load(&bare[s]);
    // A slot at kFar holds no way, so it cannot be kept; nor can a switch
    // come from no clean slot, or go to a slot without a distance.
    const Vec keep = cost < kFar ? cost + kKeepBits : splat(kNever);
    const Vec from_clean = InBlock == 4 ? bare_lanes : Vec{};
    const Vec from = from_clean & clean_cost;
    const Vec sw = ((from < kFar) & (to < kFar)) ? from + to : splat(kNever);
    const Vec switching = sw < keep;
    store(&out.cost[s], vmin(vmin(keep, sw) + load(&unit_sum[s]) + extra, splat(kFar)));
    store(&out.tainted[s], InBlock >= 1 && InBlock <= 3 && taint_goes_on ? switching & bare_lanes : Vec{});
    const Vec action = switching & (static_cast<std::int16_t>(kSwitchFromBest) + (from_clean & 1));
    const ByteVec action_bytes = __builtin_convertvector(action, ByteVec);
    std::memcpy(action_out + s, &action_bytes, sizeof action_bytes);
  }
}

// The distances the parse always keeps: the units just before, the pixel
// before for 4-byte pixels, and the row above with the pixels either side
// of it. Distance 1 comes first, as the decoder starts at it.
// Without `all_neighbours`, only 1 and 2 units back and the row above.
std::vector<std::uint32_t> neighbour_distances(std::uint32_t row, bool all_neighbours) {
  std::vector<std::uint32_t> fixed{1, 2};
  if (all_neighbours) fixed.push_back(4);
  if (row > 4 && row + 2 <= kMaxDistance) {
    for (const std::uint32_t d : {row - 2, row, row + 2}) {
      if ((all_neighbours || d == row) && std::find(fixed.begin(), fixed.end(), d) == fixed.end()) fixed.push_back(d);
    }
  }
  return fixed;
}

// `Slots`: the slots the parse works on, a multiple of kLanes.
template <std::uint32_t Slots>
class Encoder {
  static_assert(Slots % kLanes == 0);

 public:
  Encoder(std::span<const std::uint8_t> data, const SecondStageOptions& options, const std::vector<std::uint32_t>& fixed)
      : data_(data), blocks_(static_cast<std::uint32_t>(data.size() / 16)), xor_(xor_index()),
        // Tables no larger than the input needs: levels weigh their choices
        // on small samples, where clearing 512 KiB would cost more than the parse.
        hash_bits_(std::clamp(static_cast<int>(std::bit_width(data.size() / 2)), 8, kMaxHashBits)),
        head_(std::size_t{1} << hash_bits_, -1),
        chain_(std::min<std::size_t>(data.size() / 2, kMaxDistance + 1), -1) {
    units_.resize(8 * std::size_t{blocks_});
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(units_.data(), data.data(), 2 * units_.size());
    } else {
      for (std::size_t k = 0; k < units_.size(); ++k) {
        units_[k] = static_cast<std::uint16_t>(data[2 * k] | data[2 * k + 1] << 8);
      }
    }
    fixed_count_ = static_cast<std::uint32_t>(fixed.size());
    slot_count_ = std::min(Slots, fixed_count_ + std::max<std::uint32_t>(options.open_distances, 1));
    chain_depth_ = std::min(options.chain_depth, kMaxChain);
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
    return 12 + 4 + (bits_ + 7) / 8 + data_.size() % 16;
  }

  std::vector<std::uint8_t> run() {
    // A block of 16 bytes takes at most 24 bytes of the word stream (16 of
    // literals, 8 of distances), 13 of the byte stream and 18 bits; the
    // first block less, and the trailing bytes fewer than 16.
    words_.open(data_.size() * 3 / 2 + 4);
    bytes_.open(data_.size() + 16);
    bit_writer_.open(data_.size() / 7 + 16);
    words_.put(data_.data(), 4);
    window_unit_ = 2;
    parse(true);
    bytes_.put(data_.data() + 16 * std::size_t{blocks_}, data_.size() % 16);

    const std::span<const std::uint8_t> bits = bit_writer_.finish(), bytes = bytes_.written(), words = words_.written();
    std::vector<std::uint8_t> out(12);
    put_le32(&out[0], static_cast<std::uint32_t>(data_.size()));
    put_le32(&out[4], static_cast<std::uint32_t>(bits.size()));
    put_le32(&out[8], static_cast<std::uint32_t>(bytes.size()));
    out.reserve(12 + bits.size() + bytes.size() + words.size());
    out.insert(out.end(), bits.begin(), bits.end());
    out.insert(out.end(), bytes.begin(), bytes.end());
    out.insert(out.end(), words.begin(), words.end());
    return out;
  }

 private:
  static void put_le32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
  }

  static std::int16_t switch_bits(std::uint32_t d) { return d <= 255 ? kByteDistanceBits : kWordDistanceBits; }

  bool eight_copies(std::uint32_t j, std::uint32_t d) const {
    return d != 0 && d <= j && std::memcmp(&units_[j], &units_[j - d], 16) == 0;
  }

  // --- Candidate distances from the hash chain. ---

  std::uint32_t pair_hash(std::uint32_t p) const {
    const std::uint32_t key = units_[p] | static_cast<std::uint32_t>(units_[p + 1]) << 16;
    return (key * 0x9E3779B1u) >> (32 - hash_bits_);
  }

  // Enters every place before unit j into the hash chain.
  void insert_before(std::uint32_t j) {
    for (; inserted_ < j; ++inserted_) {
      const std::uint32_t h = pair_hash(inserted_);
      chain_[inserted_ & kMaxDistance] = head_[h];
      head_[h] = static_cast<std::int32_t>(inserted_);
    }
  }

  // --- The parse. ---

  const Costs<Slots>& now() const { return costs_[now_]; }
  Costs<Slots>& next() { return costs_[now_ ^ 1]; }
  // Where the steps of the boundary being built go in the history.
  std::size_t next_row() const { return std::size_t{boundary_count_} * Slots; }
  std::uint32_t boundary() const { return boundary_count_ - 1; }

  void record_distances(std::size_t row) {
    std::memcpy(&history_distance_[row], slot_distance_.data(), sizeof slot_distance_);
  }

  void record(std::uint32_t s, Action action) {
    history_action_[next_row() + s] = action;
    history_distance_[next_row() + s] = slot_distance_[s];
  }

  // Puts a chain distance into the costliest open slot when it is cheaper.
  // Both units are copies at a chain distance, so the switch is never bare.
  // Returns false when the slot costs less: farther distances, which cost
  // no less to switch to, would not take it either.
  bool offer_chain_distance(std::uint32_t d, std::int32_t cost) {
    Costs<Slots>& to = next();
    const auto distance = static_cast<std::int16_t>(d);
    Vec held{};
    for (std::uint32_t s = 0; s < Slots; s += kLanes) held |= load(&slot_distance_[s]) == distance;
    if (lowest(held) != 0) return true;
    // The first open slot of the highest cost: a few slots, one after another.
    std::uint32_t worst = fixed_count_;
    for (std::uint32_t s = fixed_count_ + 1; s < slot_count_; ++s) {
      if (to.cost[s] > to.cost[worst]) worst = s;
    }
    if (cost >= to.cost[worst]) return false;
    // Written as whole vectors, which the vector loads that follow can take
    // straight from the stores. Whether the distance copies the block's
    // units before this group is not known; it matters only where the slot
    // has its start distance again. A cost below the cheapest is rebased
    // when the boundary closes.
    const Vec lane_index = {0, 1, 2, 3, 4, 5, 6, 7};
    for (std::uint32_t s = 0; s < Slots; s += kLanes) {
      const Vec at = lane_index + static_cast<std::int16_t>(s) == static_cast<std::int16_t>(worst);
      store(&to.cost[s], at ? splat(cost) : load(&to.cost[s]));
      store(&to.tainted[s], load(&to.tainted[s]) & ~at);
      store(&block_copies_[s], load(&block_copies_[s]) & ~at);
      store(&slot_switch_[s], at ? splat(switch_bits(d)) : load(&slot_switch_[s]));
      store(&slot_distance_[s], at ? splat(distance) : load(&slot_distance_[s]));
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
    alignas(16) Lanes<Slots> first{}, second{}, unit_sum, bare;
    for (std::uint32_t s = 0; s < slot_count_; ++s) {
      const std::uint32_t d = slot_distance_[s];
      // Near the start a unit d back may lie before the first unit.
      const bool first_reaches = !NearStart || d <= j, second_reaches = !NearStart || d <= j + 1;
      first[s] = first_reaches ? bits[u0 ^ units[j - (first_reaches ? d : 0)]] : kLiteralBits;
      second[s] = second_reaches ? bits[u1 ^ units[j + 1 - (second_reaches ? d : 0)]] : kLiteralBits;
    }
    for (std::uint32_t s = 0; s < Slots; s += kLanes) {
      const Vec a = load(&first[s]), b = load(&second[s]), sum = a + b;
      store(&unit_sum[s], sum);
      store(&bare[s], InBlock != 0 ? (a != kCopyBits) & (b != kCopyBits) : Vec{});
      store(&block_copies_[s], load(&block_copies_[s]) & (sum == 0));
    }
    const bool taint_goes_on = InBlock == 1 || now().tainted[best_] != 0;
    const std::size_t row = next_row();
    record_distances(row);
    next_base_ = base_;
    choose<InBlock, Slots>(now(), slot_switch_, unit_sum, bare, clean_cost_, taint_goes_on, next(), &history_action_[row]);
    insert_before(j);
    // When the cheapest slot copies both units, a switch here costs more
    // than the same switch in a later group.
    if (chain_depth_ == 0 || unit_sum[best_] == 0) return;
    std::int32_t p = head_[pair_hash(j)];
    for (std::uint32_t depth = 0; p >= 0 && depth < chain_depth_; ++depth) {
      const std::uint32_t back = j - static_cast<std::uint32_t>(p);
      if (back > kMaxDistance) break;
      // From the old cheapest slot, as a cost against the new ones.
      const std::int32_t cost = static_cast<std::int32_t>(base_ - next_base_) + switch_bits(back) + extra;
      if (units[p] == u0 && units[p + 1] == u1 && !offer_chain_distance(back, cost)) break;
      p = chain_[static_cast<std::uint32_t>(p) & kMaxDistance];
    }
  }

  // Offers the block kinds that keep the distance of a slot from the block's
  // start: eight copies and sixteen literal bytes.
  // The history holds the slots' distances already, which are the start's
  // wherever a whole block can be taken.
  // `copies`: all ones in the lanes whose distance copies the whole block.
  void whole_blocks(const Costs<Slots>& start, std::int64_t start_base, const std::array<std::uint16_t, Slots>& start_distance,
                    const Lanes<Slots>& copies) {
    Costs<Slots>& to = next();
    // From the start's costs to the new: minus what the cheapest way spent
    // on the block's groups, a few hundred bits at most.
    const auto lift = static_cast<std::int16_t>(start_base - next_base_);
    std::uint8_t* const actions = &history_action_[next_row()];
    for (std::uint32_t s = 0; s < Slots; s += kLanes) {
      const Vec from = load(&start.cost[s]);
      const Vec held = (load(&slot_distance_[s]) == load(&start_distance[s])) & (from < kFar);
      const Vec eight = load(&copies[s]) != 0 ? from + kEightCopiesBits : splat(kNever);
      const Vec literal = from + kLiteralBlockBits;
      const Vec cost = vmin(eight, literal) + lift;
      const Vec now_cost = load(&to.cost[s]);
      const Vec take = held & (cost < now_cost);
      store(&to.cost[s], take ? vmin(cost, splat(kFar)) : now_cost);
      store(&to.tainted[s], load(&to.tainted[s]) & ~take);
      ByteVec old_actions;
      std::memcpy(&old_actions, actions + s, sizeof old_actions);
      const Vec kind = eight < literal ? splat(kEightCopies) : splat(kLiteralBlock);
      const ByteVec take_bytes = __builtin_convertvector(take, ByteVec);
      const ByteVec new_actions = (__builtin_convertvector(kind, ByteVec) & take_bytes) | (old_actions & ~take_bytes);
      std::memcpy(actions + s, &new_actions, sizeof new_actions);
    }
  }

  // Makes the boundary being built the current one.
  // `WithClean`: the next group is the fourth of a flagged block.
  template <bool WithClean = false>
  void close_boundary(std::uint32_t block_start) {
    next_base_ += rebase(next());
    now_ ^= 1;
    base_ = next_base_;
    const Cheapest c = find_cheapest<WithClean>(now());
    best_ = c.best;
    clean_cost_ = c.clean_cost;
    boundaries_[boundary_count_++] = Boundary{block_start, static_cast<std::uint8_t>(c.best), static_cast<std::uint8_t>(c.clean)};
  }

  template <bool NearStart>
  void block(std::uint32_t j) {
    const std::uint32_t start = boundary();
    // Eight copies from the cheapest slot cost 2 bits, less than any flagged
    // block; a distance that a flagged block could switch to here can be
    // switched to in the next block for no more.
    if (eight_copies(j, slot_distance_[best_])) {
      next().cost.fill(kFar);
      next().tainted.fill(0);
      next_base_ = base_;
      record_distances(next_row());
      for (std::uint32_t s = 0; s < Slots; ++s) block_copies_[s] = static_cast<std::int16_t>(eight_copies(j, slot_distance_[s]) ? -1 : 0);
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

  void put_distance(const Step& s) {
    if (s.action == kKeep) {
      assert(s.distance == distance_);
      bit_writer_.put(1, 1);
      return;
    }
    distance_ = s.distance;
    if (s.distance <= 255) {
      bit_writer_.put(1, 2);
      bytes_.put(static_cast<std::uint8_t>(s.distance));
    } else {
      bit_writer_.put(0, 2);
      const std::uint8_t word[2] = {static_cast<std::uint8_t>(s.distance), static_cast<std::uint8_t>(s.distance >> 8)};
      words_.put(word, 2);
    }
  }

  // The change from the unit d back to unit j; all ones when there is no
  // unit d back, which no table entry matches.
  std::uint32_t delta(std::uint32_t j, std::uint32_t d) const {
    return d > j ? ~0u : static_cast<std::uint32_t>(units_[j] ^ units_[j - d]);
  }

  // A unit that is not a copy: 1 and the unit, or 0 and the XOR's table index.
  void put_operand(std::uint32_t j, std::uint32_t change) {
    const int index = change <= 0xFFFF ? xor_[static_cast<std::uint16_t>(change)] : -1;
    bit_writer_.put(index < 0 ? 1 : 0, 1);
    if (index < 0) {
      words_.put(&data_[2 * std::size_t{j}], 2);
    } else {
      bytes_.put(static_cast<std::uint8_t>(index));
    }
  }

  void put_first_block_group(const Step& s, std::uint32_t j) {
    put_distance(s);
    for (std::uint32_t k = j; k < j + 2; ++k) {
      const std::uint32_t change = delta(k, distance_);
      bit_writer_.put(change == 0 ? 1 : 0, 1);
      if (change != 0) put_operand(k, change);
    }
  }

  void put_flagged_block(const Step* groups, std::uint32_t j) {
    std::array<std::uint32_t, 8> changes;
    std::uint32_t flags = 0;
    [[maybe_unused]] int switches = 0;  // checked in debug builds
    for (std::uint32_t k = 0; k < 8; ++k) {
      changes[k] = delta(j + k, groups[k / 2].distance);
      flags = flags << 1 | (changes[k] == 0 ? 1 : 0);
    }
    for (int g = 0; g < 4; ++g) switches += groups[g].action != kKeep;
    assert(!(switches == 4 && flags == 0));
    bit_writer_.put(1, 1);
    bytes_.put(static_cast<std::uint8_t>(flags));
    for (std::uint32_t g = 0; g < 4; ++g) {
      put_distance(groups[g]);
      for (std::uint32_t k = 2 * g; k < 2 * g + 2; ++k) {
        if (changes[k] != 0) put_operand(j + k, changes[k]);
      }
    }
  }

  // Writes the groups and blocks of path_, from unit window_unit_ on.
  void write_path() {
    std::uint32_t j = window_unit_;
    std::size_t i = 0;
    for (; j < 8; j += 2, ++i) put_first_block_group(path_[i], j);
    while (i < path_.size()) {
      if (path_[i].action == kEightCopies) {
        bit_writer_.put(1, 2);
        ++i;
      } else if (path_[i].action == kLiteralBlock) {
        bit_writer_.put(0, 2);
        words_.put(&data_[2 * std::size_t{j}], 16);
        ++i;
      } else {
        put_flagged_block(&path_[i], j);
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

  int hash_bits_;
  std::vector<std::int32_t> head_;   // pair hash -> latest place
  std::vector<std::int32_t> chain_;  // place mod 65536 -> earlier place, same hash
  std::uint32_t inserted_ = 0;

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
  // All ones in the slots whose distance has copied every unit of the block so far.
  alignas(16) Lanes<Slots> block_copies_{};
  bool recheck_copies_ = false;  // a slot has been given its start distance again

  // Every boundary of the window, and how each of its slots was reached
  // (Slots entries a boundary).
  std::vector<std::uint8_t> history_action_;
  std::vector<std::uint16_t> history_distance_;
  std::vector<Boundary> boundaries_;  // of the window, boundary_count_ so far
  std::uint32_t boundary_count_ = 0;
  std::vector<Step> path_;

  bool write_ = false;
  BitWriter bit_writer_;
  ByteSink bytes_;
  ByteSink words_;
  std::uint32_t window_unit_ = 0;  // first unit of the window being written
  std::uint64_t bits_ = 0;         // what the parse has spent
  std::uint32_t distance_ = 1;     // the decoder's distance while writing
};

// Runs `job` on an encoder with as few lanes as the slots need.
template <typename Job>
auto with_encoder(std::span<const std::uint8_t> data, const SecondStageOptions& options, Job job) {
  const std::vector<std::uint32_t> fixed = neighbour_distances(options.row, options.all_neighbours);
  if (fixed.size() + std::max<std::uint32_t>(options.open_distances, 1) <= kLanes) {
    Encoder<kLanes> encoder(data, options, fixed);
    return job(encoder);
  }
  Encoder<kMaxSlots> encoder(data, options, fixed);
  return job(encoder);
}

}  // namespace

std::vector<std::uint8_t> KV_WCodec_2nd_encode(std::span<const std::uint8_t> data,
                                               const SecondStageOptions& options) {
  return with_encoder(data, options, [](auto& encoder) { return encoder.run(); });
}

std::uint64_t second_stage_size(std::span<const std::uint8_t> data, const SecondStageOptions& options) {
  return with_encoder(data, options, [](auto& encoder) { return encoder.size(); });
}

}  // namespace KVZns
