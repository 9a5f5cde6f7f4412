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
// neighbours (units and pixels before, the row above and either side of it)
// always, and a few distances from a hash chain over pairs of units (earlier
// places where the group's two units appear, which make both units copies).
// After every group each slot keeps its distance or switches to it from the
// cheapest slot, whichever costs less (a switch costs the same from
// anywhere); a chain distance takes the costliest open slot when it is
// cheaper. Costs are kept relative to the cheapest slot in 16-bit lanes, and
// the choice for all slots has no branch on them. Ways are committed every
// kWindowBlocks blocks, from the cheapest slot.
#include "codec/second_stage_encoder.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <cstring>

#include "codec/plane_codec.h"

namespace KVZns {
namespace {

constexpr std::uint32_t kMaxDistance = 65535;
constexpr std::uint32_t kWindowBlocks = 256;
constexpr int kMaxHashBits = 16;
constexpr std::uint32_t kMaxFixed = 6;
constexpr std::uint32_t kSlots = 16;  // fixed and open; more would not pay for the work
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

class BitWriter {
 public:
  void put(std::uint32_t bits, int count) {
    acc_ = acc_ << count | bits;
    for (held_ += count; held_ >= 8;) {
      held_ -= 8;
      bytes_.push_back(static_cast<std::uint8_t>(acc_ >> held_));
    }
  }
  std::vector<std::uint8_t>& finish() {
    if (held_ > 0) bytes_.push_back(static_cast<std::uint8_t>(acc_ << (8 - held_)));
    held_ = 0;
    return bytes_;
  }

 private:
  std::vector<std::uint8_t> bytes_;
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

// One 16-bit value for each slot: compilers turn the loops over them into
// vector code with native minimums.
using Lanes = std::array<std::int16_t, kSlots>;

// The slots at a boundary between groups. Costs are relative to the
// cheapest slot, which has 0; a slot at kFar holds no way (none yet, or
// one so far behind that a switch from the cheapest always costs less).
struct Costs {
  alignas(32) Lanes cost;
  // 1: every group of this flagged block so far switched distance and held no copy.
  alignas(32) Lanes tainted;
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

Cheapest find_cheapest(const Costs& costs) {
  std::int16_t low_clean = kFar;
  for (std::uint32_t s = 0; s < kSlots; ++s) {
    low_clean = std::min(low_clean, costs.tainted[s] != 0 ? kFar : costs.cost[s]);
  }
  std::uint32_t best = 0, clean = 0;
  for (std::uint32_t s = 0; s < kSlots; ++s) {
    best |= static_cast<std::uint32_t>(costs.cost[s] == 0) << s;
    clean |= static_cast<std::uint32_t>(costs.cost[s] == low_clean && costs.tainted[s] == 0) << s;
  }
  const bool any_clean = low_clean < kFar;  // then an untainted slot has that cost
  return {static_cast<std::uint32_t>(std::countr_zero(best)),
          any_clean ? static_cast<std::uint32_t>(std::countr_zero(clean)) : kNoSlot, any_clean ? low_clean : kFar};
}

// Subtracts the lowest cost from every slot that holds a way; returns it.
std::int32_t rebase(Costs& costs) {
  std::int16_t low = kFar;
  for (std::uint32_t s = 0; s < kSlots; ++s) low = std::min(low, costs.cost[s]);
  for (std::uint32_t s = 0; s < kSlots; ++s) {
    costs.cost[s] = costs.cost[s] >= kFar ? kFar : static_cast<std::int16_t>(std::min<int>(costs.cost[s] - low, kFar));
  }
  return low;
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
// is the fourth bare switch of the block). Free of the encoder and through
// pointers that alias nothing, so that it compiles to vector code. Returns
// the lowest new cost, which it subtracts from all.
template <int InBlock>
std::int32_t choose(const std::int16_t* __restrict cost_in, const std::int16_t* __restrict switch_cost,
                    const std::int16_t* __restrict unit_sum, const std::int16_t* __restrict bare,
                    std::int16_t clean_cost, std::int16_t taint_goes_on, std::int16_t* __restrict cost_out,
                    std::int16_t* __restrict taint_out, std::uint8_t* __restrict action_out) {
  constexpr int extra = group_overhead_bits<InBlock>();
  alignas(32) Lanes raw;
  std::int16_t low = kNever;
  for (std::uint32_t s = 0; s < kSlots; ++s) {
    const std::int16_t from_clean = InBlock == 4 ? bare[s] : 0;
    // A slot at kFar holds no way, so it cannot be kept; nor can a switch
    // come from no clean slot, or go to a slot without a distance.
    const auto keep = static_cast<std::int16_t>(cost_in[s] < kFar ? cost_in[s] + kKeepBits : kNever);
    const std::int16_t from = from_clean != 0 ? clean_cost : 0;
    const auto sw = static_cast<std::int16_t>(from < kFar && switch_cost[s] < kFar ? from + switch_cost[s] : kNever);
    const std::int16_t switching = sw < keep;
    raw[s] = static_cast<std::int16_t>(std::min(keep, sw) + unit_sum[s] + extra);
    low = std::min(low, raw[s]);
    taint_out[s] = InBlock >= 1 && InBlock <= 3 ? static_cast<std::int16_t>(switching & bare[s] & taint_goes_on) : 0;
    action_out[s] = static_cast<std::uint8_t>(switching * (kSwitchFromBest + from_clean));
  }
  for (std::uint32_t s = 0; s < kSlots; ++s) cost_out[s] = std::min<std::int16_t>(static_cast<std::int16_t>(raw[s] - low), kFar);
  return low;
}

class Encoder {
 public:
  Encoder(std::span<const std::uint8_t> data, const SecondStageOptions& options)
      : data_(data), blocks_(static_cast<std::uint32_t>(data.size() / 16)), xor_(xor_index()),
        // Tables no larger than the input needs: levels weigh their choices
        // on small samples, where clearing 512 KiB would cost more than the parse.
        hash_bits_(std::clamp(static_cast<int>(std::bit_width(data.size() / 2)), 8, kMaxHashBits)),
        head_(std::size_t{1} << hash_bits_, -1),
        chain_(std::min<std::size_t>(data.size() / 2, kMaxDistance + 1), -1) {
    units_.resize(8 * std::size_t{blocks_});
    for (std::size_t k = 0; k < units_.size(); ++k) {
      units_[k] = static_cast<std::uint16_t>(data[2 * k] | data[2 * k + 1] << 8);
    }
    // Neighbours: the units just before, the pixel before for 4-byte
    // pixels, and the row above with the pixels either side of it.
    std::vector<std::uint32_t> fixed{1, 2, 4};
    const std::uint32_t row = options.row;
    if (row > 4 && row + 2 <= kMaxDistance) {
      for (const std::uint32_t d : {row - 2, row, row + 2}) {
        if (std::find(fixed.begin(), fixed.end(), d) == fixed.end()) fixed.push_back(d);
      }
    }
    fixed_count_ = static_cast<std::uint32_t>(fixed.size());
    slot_count_ = fixed_count_ + std::clamp<std::uint32_t>(options.open_distances, 1, kSlots - kMaxFixed);
    chain_depth_ = std::min(options.chain_depth, kMaxChain);
    // Slots past slot_count_ stay at kFar: their switch costs that much.
    for (std::uint32_t s = 0; s < kSlots; ++s) {
      slot_distance_[s] = static_cast<std::uint16_t>(s < fixed_count_ ? fixed[s] : 0);
      slot_switch_[s] = s < fixed_count_ ? switch_bits(fixed[s]) : kFar;
    }
  }

  // The size in bytes of the stream that the parse would write.
  std::uint64_t size() {
    parse(false);
    return 12 + 4 + (bits_ + 7) / 8 + data_.size() % 16;
  }

  std::vector<std::uint8_t> run() {
    // Operands take at most the input's size, and the bits an eighth more.
    words_.reserve(data_.size() + 4);
    bytes_.reserve(data_.size() / 2 + 16);
    words_.insert(words_.end(), data_.begin(), data_.begin() + 4);
    window_unit_ = 2;
    parse(true);
    bytes_.insert(bytes_.end(), data_.begin() + 16 * std::size_t{blocks_}, data_.end());

    std::vector<std::uint8_t>& bits = bit_writer_.finish();
    std::vector<std::uint8_t> out(12);
    put_le32(&out[0], static_cast<std::uint32_t>(data_.size()));
    put_le32(&out[4], static_cast<std::uint32_t>(bits.size()));
    put_le32(&out[8], static_cast<std::uint32_t>(bytes_.size()));
    out.reserve(12 + bits.size() + bytes_.size() + words_.size());
    out.insert(out.end(), bits.begin(), bits.end());
    out.insert(out.end(), bytes_.begin(), bytes_.end());
    out.insert(out.end(), words_.begin(), words_.end());
    return out;
  }

 private:
  static void put_le32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
  }

  // Bits of unit j at distance d inside a flagged block.
  int unit_bits(std::uint32_t j, std::uint32_t d) const {
    return d > j ? kLiteralBits : xor_.unit_bits()[units_[j] ^ units_[j - d]];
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

  const Costs& now() const { return costs_[now_]; }
  Costs& next() { return costs_[now_ ^ 1]; }
  // Where the steps of the boundary being built go in the history.
  std::size_t next_row() const { return boundaries_.size() * kSlots; }
  std::uint32_t boundary() const { return static_cast<std::uint32_t>(boundaries_.size() - 1); }

  void record(std::uint32_t s, Action action) {
    history_action_[next_row() + s] = action;
    history_distance_[next_row() + s] = slot_distance_[s];
  }

  // Puts a chain distance into the costliest open slot when it is cheaper.
  // Both units are copies at a chain distance, so the switch is never bare.
  // Returns false when the slot costs less: farther distances, which cost
  // no less to switch to, would not take it either.
  bool offer_chain_distance(std::uint32_t d, std::int32_t cost) {
    Costs& to = next();
    for (std::uint32_t s = 0; s < slot_count_; ++s) {
      if (slot_distance_[s] == d) return true;
    }
    std::uint32_t worst = fixed_count_;
    for (std::uint32_t s = fixed_count_ + 1; s < slot_count_; ++s) {
      if (to.cost[s] > to.cost[worst]) worst = s;
    }
    if (cost >= to.cost[worst]) return false;
    slot_distance_[worst] = static_cast<std::uint16_t>(d);
    slot_switch_[worst] = switch_bits(d);
    record(worst, kSwitchFromBest);
    to.cost[worst] = static_cast<std::int16_t>(cost);
    to.tainted[worst] = 0;
    if (cost < 0) next_base_ += rebase(to);
    return true;
  }

  // The slots after the group of units j, j + 1. `InBlock` is 0 for the
  // first block, else the group's place 1 to 4 in a flagged block.
  // `NearStart`: some distance may reach before the first unit.
  template <int InBlock, bool NearStart>
  void group(std::uint32_t j) {
    constexpr int extra = group_overhead_bits<InBlock>();
    // The units' bits at each open slot's distance: table loads.
    const std::uint16_t* const units = units_.data();
    const std::uint8_t* const bits = xor_.unit_bits();
    const std::uint32_t u0 = units[j], u1 = units[j + 1];
    alignas(32) Lanes unit_sum{}, bare{};
    for (std::uint32_t s = 0; s < slot_count_; ++s) {
      const std::uint32_t d = slot_distance_[s];
      // Near the start a unit d back may lie before the first unit.
      const bool first_reaches = !NearStart || d <= j, second_reaches = !NearStart || d <= j + 1;
      const int a = first_reaches ? bits[u0 ^ units[j - (first_reaches ? d : 0)]] : kLiteralBits;
      const int b = second_reaches ? bits[u1 ^ units[j + 1 - (second_reaches ? d : 0)]] : kLiteralBits;
      unit_sum[s] = static_cast<std::int16_t>(a + b);
      bare[s] = InBlock != 0 && a != kCopyBits && b != kCopyBits;
    }
    const std::int16_t taint_goes_on = InBlock == 1 || now().tainted[best_] != 0;
    const std::size_t row = next_row();
    std::copy(slot_distance_.begin(), slot_distance_.end(), &history_distance_[row]);
    next_base_ = base_ + choose<InBlock>(now().cost.data(), slot_switch_.data(), unit_sum.data(), bare.data(), clean_cost_,
                                         taint_goes_on, next().cost.data(), next().tainted.data(), &history_action_[row]);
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
  void whole_blocks(std::uint32_t j, const Costs& start, std::int64_t start_base, const std::array<std::uint16_t, kSlots>& start_distance) {
    Costs& to = next();
    const auto lift = static_cast<std::int32_t>(start_base - next_base_);  // from the start's costs to the new
    for (std::uint32_t s = 0; s < slot_count_; ++s) {
      const std::uint32_t d = start_distance[s];
      if (slot_distance_[s] != d || start.cost[s] >= kFar) continue;  // another distance now, or no way
      const std::int32_t eight = eight_copies(j, d) ? start.cost[s] + kEightCopiesBits : kFar;
      const std::int32_t literal = start.cost[s] + kLiteralBlockBits;
      const std::int32_t cost = lift + std::min(eight, literal);
      if (cost < to.cost[s]) {
        to.cost[s] = static_cast<std::int16_t>(std::min<std::int32_t>(cost, kFar));
        to.tainted[s] = 0;
        record(s, eight <= literal ? kEightCopies : kLiteralBlock);
      }
    }
    next_base_ += rebase(to);
  }

  // Makes the boundary being built the current one.
  void close_boundary(std::uint32_t block_start) {
    now_ ^= 1;
    base_ = next_base_;
    const Cheapest c = find_cheapest(now());
    best_ = c.best;
    clean_cost_ = c.clean_cost;
    boundaries_.push_back(Boundary{block_start, static_cast<std::uint8_t>(c.best), static_cast<std::uint8_t>(c.clean)});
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
      std::copy(slot_distance_.begin(), slot_distance_.end(), &history_distance_[next_row()]);
      whole_blocks(j, now(), base_, slot_distance_);
      close_boundary(start);
      return;
    }
    block_start_costs_ = now();
    block_start_base_ = base_;
    block_start_distance_ = slot_distance_;
    group<1, NearStart>(j);
    close_boundary(start);
    group<2, NearStart>(j + 2);
    close_boundary(start);
    group<3, NearStart>(j + 4);
    close_boundary(start);
    group<4, NearStart>(j + 6);
    whole_blocks(j, block_start_costs_, block_start_base_, block_start_distance_);
    close_boundary(start);
  }

  // Starts a window with the one way that reaches `slot`.
  void start_window(std::uint32_t slot) {
    boundaries_.clear();
    for (std::uint32_t s = 0; s < kSlots; ++s) {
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
    const std::size_t window_steps = (4 * std::size_t{kWindowBlocks} + 4) * kSlots;
    history_action_.resize(window_steps);
    history_distance_.resize(window_steps);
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
        const std::size_t step = std::size_t{at} * kSlots + slot;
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
      bytes_.push_back(static_cast<std::uint8_t>(s.distance));
    } else {
      bit_writer_.put(0, 2);
      words_.push_back(static_cast<std::uint8_t>(s.distance));
      words_.push_back(static_cast<std::uint8_t>(s.distance >> 8));
    }
  }

  // A unit that is not a copy: 1 and the unit, or 0 and the XOR's table index.
  void put_operand(std::uint32_t j) {
    const int bits = unit_bits(j, distance_);
    bit_writer_.put(bits == kLiteralBits ? 1 : 0, 1);
    if (bits == kLiteralBits) {
      words_.push_back(data_[2 * std::size_t{j}]);
      words_.push_back(data_[2 * std::size_t{j} + 1]);
    } else {
      const auto delta = static_cast<std::uint16_t>(units_[j] ^ units_[j - distance_]);
      bytes_.push_back(static_cast<std::uint8_t>(xor_[delta]));
    }
  }

  void put_first_block_group(const Step& s, std::uint32_t j) {
    put_distance(s);
    for (std::uint32_t k = j; k < j + 2; ++k) {
      if (unit_bits(k, distance_) == kCopyBits) {
        bit_writer_.put(1, 1);
      } else {
        bit_writer_.put(0, 1);
        put_operand(k);
      }
    }
  }

  void put_flagged_block(const Step* groups, std::uint32_t j) {
    std::uint32_t flags = 0;
    [[maybe_unused]] int switches = 0;  // checked in debug builds
    for (int g = 0; g < 4; ++g) {
      switches += groups[g].action != kKeep;
      for (std::uint32_t k = j + 2 * g; k < j + 2 * g + 2; ++k) {
        flags = flags << 1 | (unit_bits(k, groups[g].distance) == kCopyBits ? 1 : 0);
      }
    }
    assert(!(switches == 4 && flags == 0));
    bit_writer_.put(1, 1);
    bytes_.push_back(static_cast<std::uint8_t>(flags));
    for (int g = 0; g < 4; ++g) {
      put_distance(groups[g]);
      for (std::uint32_t k = j + 2 * g; k < j + 2 * g + 2; ++k) {
        if (((flags >> (7 - (k - j))) & 1) == 0) put_operand(k);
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
        words_.insert(words_.end(), data_.begin() + 2 * std::size_t{j}, data_.begin() + 2 * std::size_t{j} + 16);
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
  alignas(32) std::array<std::uint16_t, kSlots> slot_distance_{};
  alignas(32) Lanes slot_switch_{};
  // The costs at the last boundary and at the one being built, and what the
  // cheapest way to each cost in the window.
  std::array<Costs, 2> costs_{};
  std::uint32_t now_ = 0;
  std::int64_t base_ = 0;
  std::int64_t next_base_ = 0;
  std::uint32_t best_ = 0;          // the last boundary's cheapest slot
  std::int16_t clean_cost_ = kFar;  // and the cost of its cheapest untainted one
  Costs block_start_costs_{};
  std::int64_t block_start_base_ = 0;
  std::array<std::uint16_t, kSlots> block_start_distance_{};

  // Every boundary of the window, and how each of its slots was reached
  // (kSlots entries a boundary).
  std::vector<std::uint8_t> history_action_;
  std::vector<std::uint16_t> history_distance_;
  std::vector<Boundary> boundaries_;
  std::vector<Step> path_;

  bool write_ = false;
  BitWriter bit_writer_;
  std::vector<std::uint8_t> bytes_;
  std::vector<std::uint8_t> words_;
  std::uint32_t window_unit_ = 0;  // first unit of the window being written
  std::uint64_t bits_ = 0;         // what the parse has spent
  std::uint32_t distance_ = 1;     // the decoder's distance while writing
};

}  // namespace

std::vector<std::uint8_t> KV_WCodec_2nd_encode(std::span<const std::uint8_t> data,
                                               const SecondStageOptions& options) {
  return Encoder(data, options).run();
}

std::uint64_t second_stage_size(std::span<const std::uint8_t> data, const SecondStageOptions& options) {
  return Encoder(data, options).size();
}

}  // namespace KVZns
