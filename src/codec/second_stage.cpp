// SPDX-License-Identifier: MIT
// Second stage: rebuilds S bytes as 16-bit units (unit k = bytes 2k, 2k + 1).
//
// Stream layout (little-endian): S, B (bit stream bytes), Y (byte stream
// bytes), then the bit stream, the byte stream and the word stream. Units 0
// and 1 are the first four bytes of the word stream; units 2 to 7 are three
// groups; every later block of eight units starts with a block code:
//   1   flagged block: a flag byte, then four groups; a set flag bit is a copy,
//       a clear one reads a bit: 1 = literal, 0 = XOR
//   01  eight copies at the current distance
//   00  sixteen literal bytes from the word stream
// A group is a distance selection (1 = keep, 01 = byte, 00 = 16-bit word) and
// two units. In the first block a unit reads its kind: 1 = copy, 01 = literal,
// 00 = XOR with difftableKVZ[next byte]. Trailing S mod 16 bytes come last
// from the byte stream.
//
// Bits are one sequence, each byte most significant bit first; every block
// reads them from a 64-bit window loaded at its first bit. A group is decoded
// from a table indexed by its deciding bits (and in a flagged block its two
// flag bits), without a branch on the unit kinds; where each of a flagged
// block's groups starts follows from the flag byte and the selections' first
// bits, so the four lookups do not wait on one another.
//
// Away from the ends of the three streams blocks are decoded without checks
// (a block takes at most 18 bits, 13 bytes of the byte stream and 24 of the
// word stream), on a copy of the decoder's state kept in registers; near them,
// and for a group or block whose distance reaches no unit, every item is
// checked in the order it comes, so a refusal names the first item at fault.
// Both paths are one template. The fast path decodes a flagged block of
// copies alone (flag byte FF, the commonest) from its distance selections
// only, and as eight copies when all four keep the distance. Every block
// leaves its 16 bytes in registers too, from which eight copies at a distance
// of at most eight units are made: a load there would straddle several of the
// last stores and wait until they reach memory; up to 16 units back they are
// loaded 4 bytes at a time, as the groups stored them. Its loop is
// built once for each block kernel (instruction set level) from one body and
// chosen at open; the careful path and every refusal are built once.
//
// A decode given a tally (codec/inspect.h) is a third instantiation: it takes
// the careful path for every block and tells the tally each item there; the
// fast path and the plain careful path know of none.
#include "codec/second_stage.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>

#include "codec/difftable.h"
#include "codec/inspect.h"
#include "codec/plane_codec.h"
#include "common/bytes.h"
#include "common/cpu.h"

namespace kvz::detail {
namespace {

using kvz::Error;
using Streams = SecondStage::Streams;
using State = SecondStage::State;

constexpr std::int64_t kMaxBlockBits = 18;
constexpr std::int64_t kMaxBlockBytes = 13;
constexpr std::int64_t kMaxBlockWordBytes = 24;

// Everything one group of two units does, for one value of the bits that
// decide it: its distance selection, the kind of each unit (copy, literal,
// XOR) and where their operands lie. The fast path computes a group from
// this without a branch on the kinds: it loads every operand a group could
// take and masks off the ones that this group does not use.
struct GroupStep {
  std::uint32_t keep_distance;       // all ones when the distance stays
  std::uint32_t byte_distance;       // 0xFF when a byte gives the new distance
  std::uint32_t word_distance;       // 0xFFFF when a word gives it
  std::uint32_t reference;           // 0xFFFF for each unit that starts from the unit d back (copy, XOR)
  std::uint32_t literal;             // 0xFFFF for each literal unit
  std::uint32_t xor0, xor1;          // 0xFFFF, 0xFFFF0000 when unit 0, unit 1 is an XOR unit
  std::int32_t literal_at;           // the 4 bytes holding the literals, from the group's first word byte
  std::uint32_t xor_at0, xor_at1;    // the XOR indexes, from the group's first byte-stream byte
  std::uint32_t bits, bytes, words;  // what the group takes from each stream
  // What the selection (0) and the units (1, 2) have taken from each stream
  // once each is done, and whether a unit reads the unit d back: the careful
  // path checks them in this order, as the items come.
  std::uint8_t bits_to[3], bytes_to[3], words_to[3];
  bool refers[3];
};

// Builds the step for the group whose deciding bits are the `width` bits of
// `code`, most significant first. In a flagged block `flags` holds the two
// units' flag bits (unit 0 in bit 1): a set one makes a copy, a clear one
// reads a bit (1 literal, 0 XOR). In the first block each unit reads its kind:
// 1 copy, 01 literal, 00 XOR.
constexpr GroupStep make_step(bool first_block, unsigned flags, unsigned code, int width) {
  GroupStep g{};
  int taken = 0;
  const auto next = [&] { return (code >> (width - 1 - taken++)) & 1; };
  const int select = next() ? 0 : next() ? 1 : 2;
  g.keep_distance = select == 0 ? ~0u : 0;
  g.byte_distance = select == 1 ? 0xFF : 0;
  g.word_distance = select == 2 ? 0xFFFF : 0;
  unsigned bytes = select == 1 ? 1 : 0;
  unsigned words = select == 2 ? 2 : 0;
  g.bits_to[0] = static_cast<std::uint8_t>(taken);
  g.bytes_to[0] = static_cast<std::uint8_t>(bytes);
  g.words_to[0] = static_cast<std::uint8_t>(words);
  bool literal[2] = {};
  unsigned literal_word[2] = {};
  for (int u = 0; u < 2; ++u) {
    const bool copy = first_block ? next() == 1 : ((flags >> (1 - u)) & 1) == 1;
    literal[u] = !copy && next() == 1;
    const bool xored = !copy && !literal[u];
    const std::uint32_t half = u == 0 ? 0xFFFFu : 0xFFFF0000u;
    if (!literal[u]) g.reference |= half;
    if (literal[u]) {
      g.literal |= half;
      literal_word[u] = words;
      words += 2;
    }
    if (xored) {
      (u == 0 ? g.xor0 : g.xor1) = half;
      (u == 0 ? g.xor_at0 : g.xor_at1) = bytes;
      bytes += 1;
    }
    g.bits_to[1 + u] = static_cast<std::uint8_t>(taken);
    g.bytes_to[1 + u] = static_cast<std::uint8_t>(bytes);
    g.words_to[1 + u] = static_cast<std::uint8_t>(words);
    g.refers[1 + u] = !literal[u];
  }
  // Unit 0's literal in the low half, or else unit 1's in the high half.
  g.literal_at = literal[0]   ? static_cast<std::int32_t>(literal_word[0])
                 : literal[1] ? static_cast<std::int32_t>(literal_word[1]) - 2
                              : 0;
  g.bits = static_cast<std::uint32_t>(taken);
  g.bytes = bytes;
  g.words = words;
  return g;
}

// Flagged groups, indexed by the flag pair and the next 4 bits (a group
// takes at most 4); first-block groups by the next 6 bits.
constexpr auto make_steps(bool first_block) {
  std::array<GroupStep, 64> steps{};
  for (unsigned i = 0; i < 64; ++i) {
    steps[i] = first_block ? make_step(true, 0, i, 6) : make_step(false, i >> 4, i & 15, 4);
  }
  return steps;
}

constexpr auto make_deltas() {
  std::array<std::uint32_t, 256> deltas{};
  for (std::size_t i = 0; i < 256; ++i) deltas[i] = difftableKVZ[i] * 0x10001u;
  return deltas;
}

}  // namespace

// The steps, and each XOR delta in both halves of a word so that either unit
// takes it with a mask alone. One object: one base address for all of them.
struct SecondStage::Tables {
  std::array<GroupStep, 64> flagged, first_block;
  std::array<std::uint32_t, 256> deltas;
};

namespace {

constexpr SecondStage::Tables kTables{make_steps(false), make_steps(true), make_deltas()};

// Blocks that every stream holds in full even if each takes the most.
std::int64_t safe_blocks(const Streams& in, const State& st) {
  return std::min({(in.bit_limit - st.bit) / kMaxBlockBits, (in.byte_end - st.bytes) / kMaxBlockBytes,
                   in.left(st.words) / kMaxBlockWordBytes});
}

// The bit stream from `bit` on, most significant first: at least 57 bits.
// Past the end of the source it holds zeros; such bits are never taken, since
// every read is held against the bit stream's length. A block on the fast
// path has 24 word bytes after the bit stream's end, so 8 bytes are there.
template <bool Careful>
KVZ_ALWAYS_INLINE std::uint64_t window(const Streams& in, const State& st) {
  const std::int64_t at = kHeadBytes + (st.bit >> 3);
  const int skip = static_cast<int>(st.bit & 7);
  if (!Careful || in.size - at >= 8) return load_be64(in.s + at) << skip;
  std::uint64_t bytes = 0;
  for (std::int64_t i = 0; i < 8; ++i) bytes = bytes << 8 | (at + i < in.size ? in.s[at + i] : 0);
  return bytes << skip;
}

// Four bytes at `p` + `at`, little-endian. The careful path reads only bytes
// of the source and gives 0 for the others, which no decision then uses.
template <bool Careful>
KVZ_ALWAYS_INLINE std::uint32_t load4(const Streams& in, const std::uint8_t* p, std::int64_t at) {
  if (!Careful || in.left(p) - at >= 4) return load_le32(p + at);
  std::uint32_t v = 0;
  for (std::int64_t i = 0; i < 4 && at + i < in.left(p); ++i) v |= std::uint32_t{p[at + i]} << (8 * i);
  return v;
}

// The careful path's checks of one group, item by item in the order the
// items come, with the distance `d` it selects: a refusal names the first
// item that is missing or reads outside the output.
bool check_group(const Streams& in, const State& st, const GroupStep& g, std::uint32_t d) {
  for (int i = 0; i < 3; ++i) {
    if (g.bits_to[i] > in.bit_limit - st.bit) return refuse(in.fault, Error::missing_bits, in.offset(in.byte_start));
    if (g.bytes_to[i] > in.byte_end - st.bytes) return refuse(in.fault, Error::missing_byte, in.offset(in.byte_end));
    if (g.words_to[i] > in.left(st.words)) return refuse(in.fault, Error::missing_word, in.size, 2);
    const std::uint64_t unit = st.unit + static_cast<std::uint64_t>(i) - 1;
    if (g.refers[i] && d - 1 >= unit) {
      const std::int64_t at = kHeadBytes + (st.bit + g.bits_to[i]) / 8;
      return d == 0 ? refuse(in.fault, Error::distance_zero, at, 0, unit)
                    : refuse(in.fault, Error::distance_beyond_output, at, d, unit);
    }
  }
  return true;
}

// Tells the tally of a group whole, before `st` moves past it.
void tally_group(const Streams& in, const State& st, const GroupStep& g) {
  using Taken = Tally::Taken;
  const auto taken = [&](int from, int to) {
    const auto at = [&](int i, const std::uint8_t(&to_)[3]) { return i < 0 ? 0 : std::int64_t{to_[i]}; };
    return Taken{at(to, g.bits_to) - at(from, g.bits_to), at(to, g.bytes_to) - at(from, g.bytes_to),
                 at(to, g.words_to) - at(from, g.words_to)};
  };
  const auto kind = [&](int u) {
    const std::uint32_t half = u == 0 ? 0xFFFFu : 0xFFFF0000u;
    return (g.literal & half) != 0             ? Tally::Unit::literal
           : ((u == 0 ? g.xor0 : g.xor1) != 0) ? Tally::Unit::xored
                                               : Tally::Unit::copy;
  };
  const Tally::Selection selection = g.keep_distance != 0   ? Tally::Selection::kept
                                     : g.byte_distance != 0 ? Tally::Selection::byte
                                                            : Tally::Selection::word;
  in.tally->group(st.unit, selection, taken(-1, 0), kind(0), taken(0, 1), kind(1), taken(1, 2));
  in.tally->reached(st.bit + g.bits, in.offset(st.bytes + g.bytes), in.offset(st.words + g.words));
}

// The distance that a group selects: kept, or the next byte or word.
template <bool Careful>
KVZ_ALWAYS_INLINE std::uint32_t selected_distance(const Streams& in, const State& st, const GroupStep& g) {
  return (st.distance & g.keep_distance) | (st.bytes[0] & g.byte_distance) |
         (load4<Careful>(in, st.words, 0) & g.word_distance);
}

// Past a group that selected distance `d`.
KVZ_ALWAYS_INLINE void step_past(State& st, const GroupStep& g, std::uint32_t d) {
  st.bit += g.bits;
  st.bytes += g.bytes;
  st.words += g.words;
  st.distance = d;
  st.unit += 2;
}

// One group: the distance selection and two units. Units are written in
// order and read the output as it stands, so at distance 1 the second unit
// starts from the first. The fast path returns false, with nothing changed,
// for a group that it leaves to the careful path.
template <bool Careful, bool Tallied = false>
KVZ_ALWAYS_INLINE bool group(const Streams& in, State& st, const GroupStep& g, std::uint32_t& written) {
  const std::uint32_t d = selected_distance<Careful>(in, st, g);
  std::uint32_t from;  // the units d and d - 1 back from the first unit
  if (d - 1 < st.unit) [[likely]] {
    from = load_le32(in.out + 2 * (st.unit - d));
    if constexpr (Careful) {
      if (!check_group(in, st, g, d)) return false;
    }
  } else {
    // Only a group whose first unit is a literal may have a distance that
    // reaches no unit from there; such a group is refused, or reads unit 0
    // for its second unit, on the careful path.
    if constexpr (!Careful) return false;
    if (!check_group(in, st, g, d)) return false;
    from = d == st.unit + 1 ? std::uint32_t{load_le16(in.out)} << 16 : 0;
  }
  const std::uint32_t operands = (load4<Careful>(in, st.words, g.literal_at) & g.literal) |
                                 (in.tables->deltas[st.bytes[g.xor_at0]] & g.xor0) |
                                 (in.tables->deltas[st.bytes[g.xor_at1]] & g.xor1);
  std::uint32_t units = (from & g.reference) ^ operands;
  if (d == 1) units = (units & 0xFFFF) | (((units << 16) & g.reference & 0xFFFF0000u) ^ (operands & 0xFFFF0000u));
  store_le32(in.out + 2 * st.unit, units);
  written = units;
  if constexpr (Careful && Tallied) tally_group(in, st, g);
  step_past(st, g, d);
  return true;
}

// A group of two copies, on the fast path: a flagged block with flag byte
// FF has no operands but its distances.
KVZ_ALWAYS_INLINE bool copy_group(const Streams& in, State& st, const GroupStep& g, std::uint32_t& written) {
  const std::uint32_t d = selected_distance<false>(in, st, g);
  if (d - 1 >= st.unit) return false;
  std::uint32_t units = load_le32(in.out + 2 * (st.unit - d));
  if (d == 1) units = (units & 0xFFFF) * 0x10001;
  store_le32(in.out + 2 * st.unit, units);
  written = units;
  step_past(st, g, d);
  return true;
}

// The table indexes of a flagged block's four groups, from its flag byte and
// the window after its block code. Where each group's bits start follows from
// the flag bits and each selection's first bit alone, so all four are found
// before the first group is decoded rather than one after another.
struct FlaggedBlock {
  unsigned index[4];
};

// For each flag byte: each group's flag pair placed as in a table index, and
// the group's length in bits when its selection takes 2 (one less when 1):
// 2 plus one bit for each clear flag.
struct FlagPairs {
  std::uint8_t index[4];
  std::uint8_t length[4];
};

constexpr auto make_flag_pairs() {
  std::array<FlagPairs, 256> pairs{};
  for (unsigned flags = 0; flags < 256; ++flags) {
    for (unsigned i = 0; i < 4; ++i) {
      const unsigned pair = (flags >> (6 - 2 * i)) & 3;
      pairs[flags].index[i] = static_cast<std::uint8_t>(pair << 4);
      pairs[flags].length[i] = static_cast<std::uint8_t>(4 - (pair & 1) - (pair >> 1));
    }
  }
  return pairs;
}
constexpr auto kFlagPairs = make_flag_pairs();

// `bits`: the window after the block code.
KVZ_ALWAYS_INLINE FlaggedBlock flagged_block(std::uint32_t flags, std::uint64_t bits) {
  const FlagPairs& f = kFlagPairs[flags];
  const auto next = [&](int i) {
    const unsigned index = f.index[i] | static_cast<unsigned>(bits >> 60);
    bits <<= f.length[i] - static_cast<unsigned>(bits >> 63);
    return index;
  };
  const unsigned i0 = next(0), i1 = next(1), i2 = next(2);
  return {{i0, i1, i2, next(3)}};
}

// A block's four groups' units, as written, are the last 16 bytes.
KVZ_ALWAYS_INLINE void keep_last(State& st, const std::uint32_t (&units)[4]) {
  st.last_low = units[0] | std::uint64_t{units[1]} << 32;
  st.last_high = units[2] | std::uint64_t{units[3]} << 32;
}

// The last 16 bytes from the output, where the registers do not hold them:
// on entering the fast path, and on the careful one.
KVZ_ALWAYS_INLINE void load_last(const Streams& in, State& st) {
  st.last_low = load_le64(in.out + 2 * st.unit - 16);
  st.last_high = load_le64(in.out + 2 * st.unit - 8);
}

// The groups of a flagged block from group `first` on; returns the number of
// groups done (4 unless the fast path leaves one to the careful path, or the
// careful path refuses one).
template <bool Careful, bool Tallied = false>
KVZ_ALWAYS_INLINE int flagged_groups(const Streams& in, State& st, const FlaggedBlock& b, int first) {
  std::uint32_t units[4] = {};
  // Written out: a loop here is not unrolled, and its counter costs.
  switch (first) {
    case 0:
      if (!group<Careful, Tallied>(in, st, in.tables->flagged[b.index[0]], units[0])) return 0;
      [[fallthrough]];
    case 1:
      if (!group<Careful, Tallied>(in, st, in.tables->flagged[b.index[1]], units[1])) return 1;
      [[fallthrough]];
    case 2:
      if (!group<Careful, Tallied>(in, st, in.tables->flagged[b.index[2]], units[2])) return 2;
      [[fallthrough]];
    default:
      if (!group<Careful, Tallied>(in, st, in.tables->flagged[b.index[3]], units[3])) return 3;
  }
  if constexpr (!Careful) keep_last(st, units);
  return 4;
}

// Eight units copied at the current distance, which reaches a unit: from
// the output when it reaches further back than the last block, else from the
// last block's registers (little-endian numbers, the first unit lowest).
KVZ_ALWAYS_INLINE void copy_units(const Streams& in, State& st) {
  std::uint8_t* to = in.out + 2 * st.unit;
  const std::uint8_t* from = to - 2 * st.distance;
  const std::uint32_t d = st.distance;
  std::uint64_t low = st.last_low, high = st.last_high;
  if (d > 8 && d <= 16) {
    // From the last two blocks, 4 bytes a load: at an even distance each
    // lies inside one group's store, where a wider load would straddle two.
    low = load_le32(from) | std::uint64_t{load_le32(from + 4)} << 32;
    high = load_le32(from + 8) | std::uint64_t{load_le32(from + 12)} << 32;
  } else if (d > 16) {
    low = load_le64(from);
    high = load_le64(from + 8);
  } else if (d == 8) {
    // The last block again.
  } else if (d >= 5) {
    // The last d units, then the first 8 - d of them again.
    const unsigned shift = 8 * (16 - 2 * d);
    low = (low >> shift) | (high << (64 - shift));
    high = (high >> shift) | (low << (64 - shift));
  } else if (d == 4) {
    low = high;
  } else if (d == 3) {
    const std::uint64_t units = high >> 16;
    low = units | units << 48;
    high = units >> 16 | units << 32;
  } else if (d == 2) {
    low = high = (high >> 32) * 0x0000000100000001ull;
  } else {
    low = high = (high >> 48) * 0x0001000100010001ull;
  }
  store_le64(to, low);
  store_le64(to + 8, high);
  st.last_low = low;
  st.last_high = high;
  st.unit += 8;
}

// Eight copies at the current distance, as if one unit after another: a
// distance below 8 repeats the units it reaches. The fast path returns false
// for a distance that reaches no unit, which the careful path refuses.
template <bool Careful>
KVZ_ALWAYS_INLINE bool eight_copies(const Streams& in, State& st) {
  if (st.distance - 1 >= st.unit) {
    if constexpr (!Careful) return false;
    const std::int64_t at = kHeadBytes + st.bit / 8;
    return st.distance == 0 ? refuse(in.fault, Error::distance_zero, at, 0, st.unit)
                            : refuse(in.fault, Error::distance_beyond_output, at, st.distance, st.unit);
  }
  if constexpr (Careful) load_last(in, st);
  copy_units(in, st);
  return true;
}

// The four groups of a flagged block of copies alone (flag byte FF), on the
// fast path, from `bits`, the window after its block code; returns the
// groups done. Four selections that keep the distance make eight copies.
KVZ_ALWAYS_INLINE int copy_groups(const Streams& in, State& st, std::uint64_t bits) {
  if (bits >> 60 == 15 && st.distance - 1 < st.unit) {
    st.bit += 4;
    copy_units(in, st);
    return 4;
  }
  std::uint32_t units[4];
  for (int i = 0; i < 4; ++i) {
    const GroupStep& g = in.tables->flagged[0x30 | bits >> 60];
    if (!copy_group(in, st, g, units[i])) return i;
    bits <<= g.bits;
  }
  keep_last(st, units);
  return 4;
}

// Where the fast path stopped: at a group or an eight-copy block that it
// leaves to the careful path.
struct Handoff {
  enum Kind : std::uint8_t { none, group, copies } kind = none;
  int group_index = 0;
  FlaggedBlock block{};
};

// A block after the first. The fast path fills in `handoff` for a block it
// leaves unfinished; the careful path refuses instead.
template <bool Careful, bool Tallied = false>
KVZ_ALWAYS_INLINE bool block(const Streams& in, State& st, Handoff& handoff) {
  if constexpr (Careful) {
    if (in.bit_limit - st.bit < 1) return refuse(in.fault, Error::missing_bits, in.offset(in.byte_start));
  }
  const std::uint64_t bits = window<Careful>(in, st);
  if (bits >> 63) {  // 1: flagged block
    st.bit += 1;
    if constexpr (Careful) {
      if (st.bytes >= in.byte_end) return refuse(in.fault, Error::missing_byte, in.offset(in.byte_end));
    }
    const std::uint32_t flags = *st.bytes++;
    if constexpr (Careful && Tallied) in.tally->block(Tally::Block::flagged, st.unit, 1, 1, 0);
    if constexpr (!Careful) {
      if (flags == 0xFF) {
        const int done = copy_groups(in, st, bits << 1);
        if (done == 4) return true;
        handoff = {Handoff::group, done, flagged_block(flags, bits << 1)};
        return false;
      }
    }
    const FlaggedBlock b = flagged_block(flags, bits << 1);
    const int done = flagged_groups<Careful, Tallied>(in, st, b, 0);
    if (done == 4) return true;
    if constexpr (!Careful) handoff = {Handoff::group, done, b};
    return false;
  }
  if constexpr (Careful) {
    if (in.bit_limit - st.bit < 2) return refuse(in.fault, Error::missing_bits, in.offset(in.byte_start));
  }
  st.bit += 2;
  if ((bits >> 62) & 1) {  // 01: eight copies
    if constexpr (Careful && Tallied) {
      if (st.distance - 1 < st.unit) {
        in.tally->block(Tally::Block::copies, st.unit, 2, 0, 0);
        in.tally->reached(st.bit, in.offset(st.bytes), in.offset(st.words));
      }
    }
    if (eight_copies<Careful>(in, st)) return true;
    if constexpr (!Careful) handoff = {Handoff::copies, 0, {}};
    return false;
  }
  if constexpr (Careful) {  // 00: sixteen literal bytes
    if (in.left(st.words) < 16) return refuse(in.fault, Error::missing_word, in.size, 16);
    if constexpr (Tallied) {
      in.tally->block(Tally::Block::literals, st.unit, 2, 0, 16);
      in.tally->reached(st.bit, in.offset(st.bytes), in.offset(st.words + 16));
    }
  }
  st.last_low = load_le64(st.words);
  st.last_high = load_le64(st.words + 8);
  store_le64(in.out + 2 * st.unit, st.last_low);
  store_le64(in.out + 2 * st.unit + 8, st.last_high);
  st.words += 16;
  st.unit += 8;
  return true;
}

// Up to `count` blocks without checks, on copies of the decoder's state and
// of the stream description held in registers. Returns the blocks finished;
// `handoff` says where an unfinished one stopped. One body for every kernel.
KVZ_ALWAYS_INLINE std::int64_t fast_blocks(const Streams& streams, State& state, std::int64_t count, Handoff& handoff) {
  const Streams in = streams;
  State st = state;
  load_last(in, st);
  Handoff stop;
  std::int64_t done = 0;
  while (done < count && block<false>(in, st, stop)) ++done;
  state = st;
  handoff = stop;
  return done;
}

std::int64_t fast_blocks_baseline(const Streams& in, State& st, std::int64_t count, Handoff& handoff) {
  return fast_blocks(in, st, count, handoff);
}

#if KVZ_X86_64_V3_KERNELS
KVZ_TARGET_X86_64_V3 std::int64_t fast_blocks_x86_64_v3(const Streams& in, State& st, std::int64_t count,
                                                        Handoff& handoff) {
  return fast_blocks(in, st, count, handoff);
}
#endif

std::int64_t fast_blocks_with(BlockKernel kernel, const Streams& in, State& st, std::int64_t count, Handoff& handoff) {
#if KVZ_X86_64_V3_KERNELS
  if (kernel == BlockKernel::x86_64_v3) return fast_blocks_x86_64_v3(in, st, count, handoff);
#endif
  (void)kernel;
  return fast_blocks_baseline(in, st, count, handoff);
}

// A block's decisions on the fast path, without output: what decides where
// the next block starts.
KVZ_ALWAYS_INLINE void walk_block(const Streams& in, State& st) {
  const std::uint64_t bits = window<false>(in, st);
  if (bits >> 63) {
    const FlaggedBlock b = flagged_block(*st.bytes++, bits << 1);
    std::int64_t taken_bits = 1;
    for (const unsigned index : b.index) {
      const GroupStep& g = in.tables->flagged[index];
      taken_bits += g.bits;
      st.bytes += g.bytes;
      st.words += g.words;
    }
    st.bit += taken_bits;
  } else {
    st.bit += 2;
    if (!((bits >> 62) & 1)) st.words += 16;
  }
  st.unit += 8;
}

}  // namespace

const char* block_kernel_name(BlockKernel kernel) {
  return kernel == BlockKernel::x86_64_v3 ? "x86-64-v3" : "baseline";
}

bool block_kernel_runs(BlockKernel kernel) {
  return kernel == BlockKernel::baseline || (KVZ_X86_64_V3_KERNELS && cpu_features().x86_64_v3);
}

BlockKernel best_block_kernel() {
  static const BlockKernel best =
      block_kernel_runs(BlockKernel::x86_64_v3) ? BlockKernel::x86_64_v3 : BlockKernel::baseline;
  return best;
}

std::int64_t SecondStage::walk_blocks(std::int64_t count) {
  const Streams in = in_;
  State st = st_;
  std::int64_t done = 0;
  for (std::int64_t fast; done < count && (fast = std::min(count - done, safe_blocks(in, st))) > 0; done += fast) {
    for (std::int64_t i = 0; i < fast; ++i) walk_block(in, st);
  }
  st_ = st;
  return done;
}

bool SecondStage::open(std::span<const std::uint8_t> source, std::uint64_t room, Fault* fault, BlockKernel kernel) {
  kernel_ = block_kernel_runs(kernel) ? kernel : BlockKernel::baseline;
  const auto size = static_cast<std::int64_t>(source.size());
  if (size < kHeadBytes) return refuse(fault, Error::truncated_data, size, kHeadBytes, size);
  const std::uint8_t* s = source.data();
  S_ = load_le32(s);
  const std::int64_t bits_end = kHeadBytes + static_cast<std::int64_t>(load_le32(s + 4));
  const std::int64_t bytes_end = bits_end + load_le32(s + 8);
  if (S_ < 16) return refuse(fault, Error::size_below_block, 0, S_, 16);
  if (S_ > std::numeric_limits<std::int32_t>::max()) {
    return refuse(fault, Error::limit_exceeded, 0, S_, std::numeric_limits<std::int32_t>::max());
  }
  if (static_cast<std::uint64_t>(S_) > room) {
    return refuse(fault, Error::output_too_small, 0, S_, static_cast<std::int64_t>(room));
  }
  // The word stream starts with units 0 and 1.
  if (size - bytes_end < 4) return refuse(fault, Error::missing_word, std::min(bytes_end, size), 4);
  in_ = Streams{s, size, 8 * (bits_end - kHeadBytes), s + bits_end, s + bytes_end, nullptr, fault, &kTables};
  st_ = State{};
  st_.bytes = s + bits_end;
  st_.words = s + bytes_end;
  return true;
}

// Units 0 and 1, then units 2 to 7 in three groups.
template <bool Tallied>
bool SecondStage::first_block(std::uint8_t* out) {
  in_.out = out;
  const Streams& in = in_;
  State& st = st_;
  std::memcpy(in.out, st.words, 4);
  st.words += 4;
  st.unit = 2;
  if constexpr (Tallied) {
    in.tally->leading_units();
    in.tally->reached(0, in.offset(st.bytes), in.offset(st.words));
  }
  for (int i = 0; i < 3; ++i) {
    std::uint32_t written;
    if (!group<true, Tallied>(in, st, in.tables->first_block[window<true>(in, st) >> 58], written)) return false;
  }
  return true;
}

// As many blocks at once as the streams surely hold without checks, the
// others one at a time with them; every one with them when tallied.
template <bool Tallied>
bool SecondStage::later_blocks(std::int64_t count) {
  const Streams& in = in_;
  State& st = st_;
  Handoff unused;
  while (count > 0) {
    const std::int64_t fast = Tallied ? 0 : std::min(count, safe_blocks(in, st));
    if (fast > 0) {
      Handoff handoff;
      const std::int64_t done = fast_blocks_with(kernel_, in, st, fast, handoff);
      count -= done;
      if (handoff.kind == Handoff::group) {
        if (flagged_groups<true>(in, st, handoff.block, handoff.group_index) < 4) return false;
        --count;
      } else if (handoff.kind == Handoff::copies) {
        return eight_copies<true>(in, st);  // refuses
      }
      continue;
    }
    if (!block<true, Tallied>(in, st, unused)) return false;
    --count;
  }
  return true;
}

template <bool Tallied>
bool SecondStage::trailing_bytes(std::int64_t count) {
  if (in_.byte_end - st_.bytes < count) {
    return refuse(in_.fault, Error::missing_byte, in_.offset(in_.byte_end), count);
  }
  std::memcpy(in_.out + 2 * st_.unit, st_.bytes, static_cast<std::size_t>(count));
  st_.bytes += count;
  if constexpr (Tallied) {
    in_.tally->trailing(st_.unit, count);
    in_.tally->reached(st_.bit, in_.offset(st_.bytes), in_.offset(st_.words));
  }
  return true;
}

template bool SecondStage::first_block<false>(std::uint8_t*);
template bool SecondStage::first_block<true>(std::uint8_t*);
template bool SecondStage::later_blocks<false>(std::int64_t);
template bool SecondStage::later_blocks<true>(std::int64_t);
template bool SecondStage::trailing_bytes<false>(std::int64_t);
template bool SecondStage::trailing_bytes<true>(std::int64_t);

bool decode_second_stage(std::span<const std::uint8_t> source, std::span<std::uint8_t> dest, Fault* fault,
                         BlockKernel kernel) {
  SecondStage stage;
  if (!stage.open(source, dest.size(), fault, kernel)) return false;
  const std::int64_t S = stage.size();
  const std::int64_t blocks = S / 16;
  return stage.first_block(dest.data()) && stage.later_blocks(blocks - 1) && stage.trailing_bytes(S - 16 * blocks);
}

std::int32_t KV_WCodec_2nd_decode(std::span<const std::uint8_t> source, std::span<std::uint8_t> dest, Fault* fault,
                                  BlockKernel kernel) {
  // S, as the stream's first four bytes state it.
  return decode_second_stage(source, dest, fault, kernel) ? static_cast<std::int32_t>(load_le32(source.data()))
                                                          : kRefused;
}

std::uint64_t second_stage_output_bound(std::span<const std::uint8_t> source) {
  if (source.size() < kHeadBytes) return 0;
  const std::uint64_t bit_bytes = std::min<std::uint64_t>(load_le32(source.data() + 4), source.size() - kHeadBytes);
  // The first block, then at most one block for every two bits, then 15 trailing bytes.
  return 16 * (1 + 4 * bit_bytes) + 15;
}

}  // namespace kvz::detail
