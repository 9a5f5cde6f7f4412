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
// The parse is a shortest path whose state is the current distance. After
// every group it keeps, for each distance still open, the cheapest way there:
// by keeping that distance, or by switching to it from the cheapest state
// (a switch costs the same from anywhere). New distances come from a hash
// chain over pairs of units (earlier places where the group's two units
// appear, which make both units copies) and from a few fixed distances. Ways
// are committed every kWindowBlocks blocks, from the cheapest state. With
// one state the parse is greedy, and its size can be had without writing.
#include "codec/second_stage_encoder.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <limits>

#include "codec/plane_codec.h"

namespace KVZns {
namespace {

constexpr std::uint32_t kMaxDistance = 65535;
constexpr std::uint32_t kWindowBlocks = 512;
constexpr int kHashBits = 16;

constexpr int kCopyBits = 0, kXorBits = 9, kLiteralBits = 17;
constexpr int kKeepBits = 1, kByteDistanceBits = 10, kWordDistanceBits = 18;
constexpr int kFlaggedBlockBits = 9, kEightCopiesBits = 2, kLiteralBlockBits = 130;

// Table entry -> its index, or -1 for a value that no entry holds.
class XorIndex {
 public:
  XorIndex() {
    index_.fill(-1);
    for (int i = 0; i < 256; ++i) index_[difftableKVZ[static_cast<std::size_t>(i)]] = static_cast<std::int16_t>(i);
  }
  int operator[](std::uint16_t delta) const { return index_[delta]; }

 private:
  std::array<std::int16_t, 65536> index_;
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

enum Action : std::uint8_t { kStart, kKeep, kSwitch, kEightCopies, kLiteralBlock };

// One way to reach a distance at a group boundary.
struct Node {
  std::int32_t cost;
  std::uint32_t parent;
  std::uint16_t distance;
  Action action;
  // Every group of this flagged block so far switched distance and held no copy.
  bool tainted;
};

struct GroupCost {
  int bits;
  bool has_copy;
};

class Encoder {
 public:
  Encoder(std::span<const std::uint8_t> data, const SecondStageOptions& options)
      : data_(data), options_(options), blocks_(static_cast<std::uint32_t>(data.size() / 16)),
        xor_(xor_index()), head_(std::size_t{1} << kHashBits, -1), chain_(kMaxDistance + 1, -1) {
    units_.resize(8 * std::size_t{blocks_});
    for (std::size_t k = 0; k < units_.size(); ++k) {
      units_[k] = static_cast<std::uint16_t>(data[2 * k] | data[2 * k + 1] << 8);
    }
    options_.max_states = std::max<std::uint32_t>(1, options_.max_states);
    options_.margin = std::max(0, options_.margin);
    // Neighbours: the units just before, the pixel before for 4-byte pixels,
    // and the row above, with the units either side of it when the parse
    // keeps more than one state (a greedy parse gains too little from them).
    const std::uint32_t row = options_.row;
    const bool greedy = options_.max_states == 1;
    fixed_ = greedy ? std::vector<std::uint32_t>{1, 2} : std::vector<std::uint32_t>{1, 2, 4};
    if (greedy && row > 2 && row <= kMaxDistance) fixed_.push_back(row);
    if (!greedy && row > 4 && row + 2 <= kMaxDistance) fixed_.insert(fixed_.end(), {row - 2, row, row + 2});
    // Operands take at most the input's size, and the bits an eighth more.
    words_.reserve(data.size() + 4);
    bytes_.reserve(data.size() / 2 + 16);
  }

  // The size in bytes of the stream that the greedy parse would write.
  std::uint64_t greedy_size() {
    greedy(false);
    return 12 + 4 + (bits_ + 7) / 8 + data_.size() % 16;
  }

  std::vector<std::uint8_t> run() {
    words_.insert(words_.end(), data_.begin(), data_.begin() + 4);
    window_unit_ = 2;
    if (options_.max_states == 1) {
      greedy(true);
    } else {
      shortest_path();
    }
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
    if (d == 0 || d > j) return kLiteralBits;
    const auto delta = static_cast<std::uint16_t>(units_[j] ^ units_[j - d]);
    // Without branches: the kinds of neighbouring units follow no pattern.
    const int not_copy = delta != 0;
    const int literal = xor_[delta] < 0;
    return not_copy * (kXorBits + literal * (kLiteralBits - kXorBits));
  }

  GroupCost group_cost(std::uint32_t j, std::uint32_t d) const {
    const int a = unit_bits(j, d), b = unit_bits(j + 1, d);
    return {a + b, a == kCopyBits || b == kCopyBits};
  }

  static int switch_bits(std::uint32_t d) { return d <= 255 ? kByteDistanceBits : kWordDistanceBits; }

  // --- Boundaries: the states after one group, kept at the end of nodes_. ---

  void open_boundary() {
    ++generation_;
    open_begin_ = static_cast<std::uint32_t>(nodes_.size());
  }

  void offer(std::uint32_t d, std::int32_t cost, std::uint32_t parent, Action action, bool tainted) {
    if (seen_[d] != generation_) {
      seen_[d] = generation_;
      slot_[d] = static_cast<std::uint32_t>(nodes_.size());
      nodes_.push_back(Node{cost, parent, static_cast<std::uint16_t>(d), action, tainted});
      return;
    }
    Node& n = nodes_[slot_[d]];
    if (cost < n.cost || (cost == n.cost && n.tainted && !tainted)) {
      n = Node{cost, parent, static_cast<std::uint16_t>(d), action, tainted};
    }
  }

  // Drops the states that are too costly to matter, keeping at most
  // max_states, the cheapest (first come among equal costs). Costs kept lie
  // within the margin of the best, so counting them by cost finds the cut.
  void close_boundary() {
    std::int32_t best = std::numeric_limits<std::int32_t>::max();
    for (auto i = open_begin_; i < nodes_.size(); ++i) best = std::min(best, nodes_[i].cost);
    by_cost_.assign(static_cast<std::size_t>(options_.margin) + 1, 0);
    for (auto i = open_begin_; i < nodes_.size(); ++i) {
      const std::int64_t above = nodes_[i].cost - std::int64_t{best};
      if (above <= options_.margin) ++by_cost_[static_cast<std::size_t>(above)];
    }
    std::int32_t cut = 0;  // costs below best + cut are all kept; `quota` more at best + cut
    std::uint32_t kept = 0;
    for (; cut < options_.margin && kept + by_cost_[static_cast<std::size_t>(cut)] < options_.max_states; ++cut) {
      kept += by_cost_[static_cast<std::size_t>(cut)];
    }
    std::uint32_t quota = options_.max_states - kept;
    auto to = open_begin_;
    for (auto i = open_begin_; i < nodes_.size(); ++i) {
      const std::int64_t above = nodes_[i].cost - std::int64_t{best};
      if (above < cut || (above == cut && quota > 0)) {
        if (above == cut) --quota;
        nodes_[to++] = nodes_[i];
      }
    }
    nodes_.resize(to);
    last_begin_ = open_begin_;
  }

  // --- Candidate distances. ---

  std::uint32_t pair_hash(std::uint32_t p) const {
    const std::uint32_t key = units_[p] | static_cast<std::uint32_t>(units_[p + 1]) << 16;
    return (key * 0x9E3779B1u) >> (32 - kHashBits);
  }

  // Enters every place before unit j into the hash chain.
  void insert_before(std::uint32_t j) {
    for (; inserted_ < j; ++inserted_) {
      const std::uint32_t h = pair_hash(inserted_);
      chain_[inserted_ & kMaxDistance] = head_[h];
      head_[h] = static_cast<std::int32_t>(inserted_);
    }
  }

  void gather_candidates(std::uint32_t j) {
    candidates_.insert(candidates_.end(), fixed_.begin(), fixed_.end());
    std::int32_t p = head_[pair_hash(j)];
    for (std::uint32_t depth = 0; p >= 0 && depth < options_.chain_depth; ++depth) {
      const std::uint32_t d = j - static_cast<std::uint32_t>(p);
      if (d > kMaxDistance) break;
      if (units_[p] == units_[j] && units_[p + 1] == units_[j + 1] &&
          std::find(fixed_.begin(), fixed_.end(), d) == fixed_.end()) {
        candidates_.push_back(d);
      }
      p = chain_[static_cast<std::uint32_t>(p) & kMaxDistance];
    }
  }

  // --- The parse. ---

  // The states after the group of units j, j + 1, from the last boundary.
  // `in_block` is 0 for the first block, else the group's place 1 to 4 in a
  // flagged block. The last group of a flagged block leaves its boundary open.
  void group(std::uint32_t j, int in_block) {
    const std::uint32_t prev_begin = last_begin_;
    const auto prev_end = static_cast<std::uint32_t>(nodes_.size());
    std::uint32_t best = prev_begin, best_clean = prev_end;
    for (std::uint32_t i = prev_begin; i < prev_end; ++i) {
      if (nodes_[i].cost < nodes_[best].cost) best = i;
      if (!nodes_[i].tainted && (best_clean == prev_end || nodes_[i].cost < nodes_[best_clean].cost)) {
        best_clean = i;
      }
    }
    const int extra = (in_block == 0 ? 2 : 0) + (in_block == 1 ? kFlaggedBlockBits : 0);

    // When the cheapest state copies both units, a switch here costs more
    // than the same switch in a later group, so none is tried.
    insert_before(j);
    candidates_.clear();
    if (group_cost(j, nodes_[best].distance).bits != 0) gather_candidates(j);
    open_boundary();
    for (std::uint32_t i = prev_begin; i < prev_end; ++i) {
      const Node n = nodes_[i];
      offer(n.distance, n.cost + extra + kKeepBits + group_cost(j, n.distance).bits, i, kKeep, false);
    }
    for (const std::uint32_t d : candidates_) {
      const GroupCost g = group_cost(j, d);
      std::uint32_t parent = best;
      bool tainted = false;
      if (in_block != 0 && !g.has_copy) {
        if (in_block == 4) {
          if (best_clean == prev_end) continue;
          parent = best_clean;  // all four groups switching and no copy: never written
        } else {
          tainted = in_block == 1 || nodes_[best].tainted;
        }
      }
      offer(d, nodes_[parent].cost + extra + switch_bits(d) + g.bits, parent, kSwitch, tainted);
    }
  }

  bool eight_copies(std::uint32_t j, std::uint32_t d) const {
    if (d == 0 || d > j) return false;
    for (std::uint32_t i = j; i < j + 8; ++i) {
      if (units_[i] != units_[i - d]) return false;
    }
    return true;
  }

  void block(std::uint32_t b) {
    const std::uint32_t j = 8 * b;
    const std::uint32_t start_begin = last_begin_;
    const auto start_end = static_cast<std::uint32_t>(nodes_.size());
    // Eight copies from the cheapest state cost 2 bits, less than any flagged
    // block; a distance that a flagged block could switch to here can be
    // switched to in the next block for no more.
    std::uint32_t best = start_begin;
    for (std::uint32_t i = start_begin; i < start_end; ++i) {
      if (nodes_[i].cost < nodes_[best].cost) best = i;
    }
    if (eight_copies(j, nodes_[best].distance)) {
      open_boundary();
      for (std::uint32_t i = start_begin; i < start_end; ++i) {
        const Node n = nodes_[i];
        if (eight_copies(j, n.distance)) offer(n.distance, n.cost + kEightCopiesBits, i, kEightCopies, false);
      }
      close_boundary();
      return;
    }
    for (int g = 1; g <= 4; ++g) {
      group(j + 2 * (g - 1), g);
      if (g < 4) close_boundary();
    }
    for (std::uint32_t i = start_begin; i < start_end; ++i) {
      const Node n = nodes_[i];
      if (eight_copies(j, n.distance)) offer(n.distance, n.cost + kEightCopiesBits, i, kEightCopies, false);
      offer(n.distance, n.cost + kLiteralBlockBits, i, kLiteralBlock, false);
    }
    close_boundary();
  }

  void shortest_path() {
    seen_.assign(kMaxDistance + 1, 0);
    slot_.assign(kMaxDistance + 1, 0);
    nodes_.push_back(Node{0, 0, 1, kStart, false});
    last_begin_ = 0;
    for (std::uint32_t j = 2; j < 8; j += 2) {
      group(j, 0);
      close_boundary();
    }
    for (std::uint32_t b = 1; b < blocks_; ++b) {
      if (b % kWindowBlocks == 0) commit();
      block(b);
    }
    commit();
  }

  // --- Writing the chosen way. ---

  void put_distance(const Node& n) {
    if (n.action == kKeep) {
      assert(n.distance == distance_);
      bit_writer_.put(1, 1);
      return;
    }
    distance_ = n.distance;
    if (n.distance <= 255) {
      bit_writer_.put(1, 2);
      bytes_.push_back(static_cast<std::uint8_t>(n.distance));
    } else {
      bit_writer_.put(0, 2);
      words_.push_back(static_cast<std::uint8_t>(n.distance));
      words_.push_back(static_cast<std::uint8_t>(n.distance >> 8));
    }
  }

  void put_literal(std::uint32_t j) {
    words_.push_back(data_[2 * std::size_t{j}]);
    words_.push_back(data_[2 * std::size_t{j} + 1]);
  }

  // A unit that is not a copy: 1 and the unit, or 0 and the XOR's table index.
  void put_operand(std::uint32_t j) {
    const int bits = unit_bits(j, distance_);
    bit_writer_.put(bits == kLiteralBits ? 1 : 0, 1);
    if (bits == kLiteralBits) {
      put_literal(j);
    } else {
      const auto delta = static_cast<std::uint16_t>(units_[j] ^ units_[j - distance_]);
      bytes_.push_back(static_cast<std::uint8_t>(xor_[delta]));
    }
  }

  void put_first_block_group(const Node& n, std::uint32_t j) {
    put_distance(n);
    for (std::uint32_t k = j; k < j + 2; ++k) {
      if (unit_bits(k, distance_) == kCopyBits) {
        bit_writer_.put(1, 1);
      } else {
        bit_writer_.put(0, 1);
        put_operand(k);
      }
    }
  }

  void put_flagged_block(const Node* groups, std::uint32_t j) {
    std::uint32_t flags = 0;
    [[maybe_unused]] int switches = 0;  // checked in debug builds
    for (int g = 0; g < 4; ++g) {
      switches += groups[g].action == kSwitch;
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

  // Writes the cheapest way from the window's start to its last boundary and
  // starts the next window from its end state.
  void commit() {
    std::uint32_t at = last_begin_;
    for (auto i = last_begin_; i < nodes_.size(); ++i) {
      if (nodes_[i].cost < nodes_[at].cost) at = i;
    }
    for (; nodes_[at].action != kStart; at = nodes_[at].parent) path_.push_back(nodes_[at]);
    std::reverse(path_.begin(), path_.end());
    const std::uint16_t end_distance = path_.back().distance;
    write_path();
    nodes_.clear();
    nodes_.push_back(Node{0, 0, end_distance, kStart, false});
    last_begin_ = 0;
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

  // --- The greedy parse: one state, the cheapest choice in every group. ---

  // The cheapest choice for the group of units j, j + 1 at current distance
  // d, with the same `in_block` as group(). `no_bare_switch`: a switch must
  // come with a copy (the three groups before it switched without one).
  Node greedy_group(std::uint32_t j, std::uint32_t d, int in_block, bool no_bare_switch) {
    const int extra = in_block == 0 ? 2 : 0;
    const GroupCost keep = group_cost(j, d);
    Node choice{kKeepBits + keep.bits + extra, 0, static_cast<std::uint16_t>(d), kKeep, false};
    insert_before(j);
    if (keep.bits < kByteDistanceBits) return choice;  // no switch can cost less
    candidates_.clear();
    gather_candidates(j);
    for (const std::uint32_t c : candidates_) {
      const GroupCost g = group_cost(j, c);
      const int cost = switch_bits(c) + g.bits + extra;
      if (cost < choice.cost && !(no_bare_switch && !g.has_copy)) {
        choice = Node{cost, 0, static_cast<std::uint16_t>(c), kSwitch, in_block != 0 && !g.has_copy};
      }
    }
    return choice;
  }

  // Parses greedily; writes the stream when `write`, else only counts its bits.
  void greedy(bool write) {
    std::uint32_t d = 1;
    for (std::uint32_t j = 2; j < 8; j += 2) {
      path_.push_back(greedy_group(j, d, 0, false));
      bits_ += static_cast<std::uint64_t>(path_.back().cost);
      d = path_.back().distance;
    }
    for (std::uint32_t b = 1; b < blocks_; ++b) {
      if (b % kWindowBlocks == 0) write ? write_path() : path_.clear();
      const std::uint32_t j = 8 * b;
      if (eight_copies(j, d)) {
        path_.push_back(Node{0, 0, static_cast<std::uint16_t>(d), kEightCopies, false});
        bits_ += kEightCopiesBits;
        continue;
      }
      std::int32_t cost = kFlaggedBlockBits;
      bool tainted = true;
      std::uint32_t at = d;
      for (int g = 1; g <= 4; ++g) {
        const Node n = greedy_group(j + 2 * (g - 1), at, g, g == 4 && tainted);
        tainted = tainted && n.tainted;
        cost += n.cost;
        at = n.distance;
        path_.push_back(n);
      }
      if (cost > kLiteralBlockBits) {
        path_.resize(path_.size() - 4);
        path_.push_back(Node{0, 0, static_cast<std::uint16_t>(d), kLiteralBlock, false});
        cost = kLiteralBlockBits;
      } else {
        d = at;
      }
      bits_ += static_cast<std::uint64_t>(cost);
    }
    write ? write_path() : path_.clear();
  }

  std::span<const std::uint8_t> data_;
  SecondStageOptions options_;
  std::uint32_t blocks_;
  const XorIndex& xor_;
  std::vector<std::uint16_t> units_;

  std::vector<Node> nodes_;
  std::uint32_t last_begin_ = 0;  // first state of the last closed boundary
  std::uint32_t open_begin_ = 0;  // first state of the boundary being built
  std::uint32_t generation_ = 0;
  std::vector<std::int32_t> head_;   // pair hash -> latest place
  std::vector<std::int32_t> chain_;  // place mod 65536 -> earlier place, same hash
  std::uint32_t inserted_ = 0;
  std::vector<std::uint32_t> seen_;  // distance -> generation of its state
  std::vector<std::uint32_t> slot_;  // distance -> its state in the open boundary
  std::vector<std::uint32_t> by_cost_;  // states of a boundary by cost above its best
  std::vector<std::uint32_t> fixed_;    // distances tried in every group
  std::vector<std::uint32_t> candidates_;
  std::vector<Node> path_;

  BitWriter bit_writer_;
  std::vector<std::uint8_t> bytes_;
  std::vector<std::uint8_t> words_;
  std::uint32_t window_unit_ = 0;  // first unit of the window being parsed
  std::uint64_t bits_ = 0;         // what the greedy parse has spent
  std::uint32_t distance_ = 1;     // the decoder's distance while writing
};

}  // namespace

std::vector<std::uint8_t> KV_WCodec_2nd_encode(std::span<const std::uint8_t> data,
                                               const SecondStageOptions& options) {
  return Encoder(data, options).run();
}

std::uint64_t second_stage_greedy_size(std::span<const std::uint8_t> data, std::uint32_t row) {
  return Encoder(data, {1, 0, 1, row}).greedy_size();
}

}  // namespace KVZns
