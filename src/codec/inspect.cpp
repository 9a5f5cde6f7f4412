// SPDX-License-Identifier: MIT
#include "codec/inspect.h"

#include <algorithm>
#include <cstring>

namespace kvz::detail {
namespace {

// Builds up a byte and cost account of a picture while its streams are decoded. begin_plane()
// opens a record and the stage calls after it write to that record through anatomy(), so it has to
// come first; reserve() has to precede both, as the cost and tile tables are not grown later. In
// plane mode 2 the block, group and trailing calls fill unit_costs_, and the first-stage calls
// then look those costs up by address through cost_of(). Either way spread() turns the cost into
// bits on the tiles.
constexpr std::int64_t kTile = 8;

// Rounds up, so 17 pixels take (17 + 7) / 8 = 3 tiles; a negative size counts as 0. kTile is
// 64-bit, which keeps the addition from overflowing near the int32 limit.
std::uint32_t tiles_for(std::int32_t pixels) {
  return static_cast<std::uint32_t>((std::max(pixels, 0) + kTile - 1) / kTile);
}

}  // namespace

Tally::Tally(std::span<const std::uint8_t> file, std::int32_t width, std::int32_t height)
    : file_(file), width_(width), height_(height), across_(tiles_for(width)), down_(tiles_for(height)) {}

std::uint64_t Tally::reserved_bytes(std::int32_t width, std::int32_t height, std::uint64_t units,
                                    std::uint64_t entries) {
  // Mirrors the three assign() calls of reserve(). The vector<bool> is counted at one bit an
  // entry, with 8 bytes more for rounding up to a whole word.
  return std::uint64_t{tiles_for(width)} * tiles_for(height) * sizeof(double) + units * sizeof(std::uint16_t) +
         entries / 8 + 8;
}

void Tally::reserve(std::uint64_t units, std::uint64_t entries) {
  tiles_.assign(std::size_t{across_} * down_, 0.0);
  unit_costs_.assign(static_cast<std::size_t>(units), 0);
  entry_named_.assign(static_cast<std::size_t>(entries), false);
  planes_.reserve(2);
  regions_.reserve(2);
  // A plane adds one extent through raw(), four through second_stage(), or five through
  // first_stage() outside mode 2, so two planes fit without growing.
  extents_.reserve(16);
}

// Clamping the end to at least the clamped begin keeps an extent from having negative length. With
// a plane at 100 in a 120-byte file, part 16 to 40 becomes 116 to 120.
std::size_t Tally::add_extent(const char* part, std::int64_t begin, std::int64_t end) {
  const auto size = static_cast<std::int64_t>(file_.size());
  const std::int64_t b = std::clamp<std::int64_t>(plane_.at + begin, 0, size);
  const std::int64_t e = std::clamp<std::int64_t>(plane_.at + end, b, size);
  extents_.push_back(Extent{regions_.back(), part, b, e});
  return extents_.size() - 1;
}

void Tally::begin_plane(Region region, std::int64_t at, std::int32_t mode, std::int64_t row_bytes,
                        std::int64_t pixel_bytes, std::int64_t decoded_bytes) {
  plane_ = Plane{};
  plane_.at = at;
  plane_.mode = mode;
  // At least 1, because spread() divides by both sizes.
  plane_.row_bytes = std::max<std::int64_t>(row_bytes, 1);
  plane_.pixel_bytes = std::max<std::int64_t>(pixel_bytes, 1);
  plane_.index = planes_.size();
  planes_.emplace_back();
  regions_.push_back(region);
  // Valid only now that index is set and the record is appended.
  PlaneAnatomy& p = anatomy();
  p.mode = mode;
  p.offset = static_cast<std::uint64_t>(at);
  p.decoded_bytes = static_cast<std::uint64_t>(decoded_bytes);
}

void Tally::raw(Region region, std::int64_t at, std::int64_t bytes, std::int64_t row_bytes, std::int64_t pixel_bytes) {
  begin_plane(region, at, 0, row_bytes, pixel_bytes, bytes);
  add_extent("raw bytes", 0, bytes);
  spread(static_cast<std::uint64_t>(bytes) * kByteCost, 0, bytes);
}

std::uint64_t Tally::cost_of(const std::uint8_t* p, std::int64_t n) const {
  if (plane_.mode != 2) return static_cast<std::uint64_t>(n) * kByteCost;
  // A byte of the rebuilt stream costs half of its unit.
  std::uint64_t cost = 0;
  for (std::int64_t i = 0; i < n; ++i) {
    const auto unit = static_cast<std::size_t>((p + i - work_) / 2);
    if (unit < unit_costs_.size()) cost += unit_costs_[unit];
  }
  // Halved once after summing, so the four bytes of two whole units cost exactly those two units.
  return cost / 2;
}

// Walks the range in segments that end at a tile's edge, the row's end or `end`. With 20 pixels of
// 4 bytes in an 80-byte row, bytes 0 to 80 split into 32, 32 and 16, and each tile gets its share
// by length.
void Tally::spread(std::uint64_t cost, std::int64_t begin, std::int64_t end) {
  if (end <= begin || tiles_.empty()) return;
  const double per_byte = static_cast<double>(cost) / 256.0 / static_cast<double>(end - begin);
  const std::int64_t row = plane_.row_bytes, pixel = plane_.pixel_bytes;
  // One tile's bytes of one row at a time; a pad byte past the last pixel
  // counts with it.
  for (std::int64_t b = begin; b < end;) {
    const std::int64_t y = b / row;
    // Bytes below the picture's last row have no tile, so their share is left out of the tile
    // sums.
    if (y >= height_) break;
    const std::int64_t x = std::min<std::int64_t>(width_ - 1, (b % row) / pixel);
    const std::int64_t tile_end = (x / kTile + 1) * kTile;
    const std::int64_t segment_end = std::min(end, y * row + (tile_end >= width_ ? row : tile_end * pixel));
    tiles_[static_cast<std::size_t>(y / kTile * across_ + x / kTile)] +=
        per_byte * static_cast<double>(segment_end - b);
    b = segment_end;
  }
}

void Tally::first_stage(std::int64_t size, const FirstStageExtents& e) {
  PlaneAnatomy& p = anatomy();
  p.has_first_stage = true;
  FirstStageAnatomy& f = p.first;
  f.stream_bytes = static_cast<std::uint64_t>(size);
  f.dictionary_entries = static_cast<std::uint64_t>(e.entries);
  // The upper bound is raised to 16 because std::clamp needs low <= high even for a stream shorter
  // than its head. 100 entries in a 200-byte stream end at 200, not 416, which gives 184
  // dictionary bytes.
  const std::int64_t dictionary_end =
      std::clamp<std::int64_t>(16 + 4 * e.entries, 16, std::max<std::int64_t>(size, 16));
  f.dictionary_bytes = static_cast<std::uint64_t>(std::min(dictionary_end, size) - std::min<std::int64_t>(16, size));
  f.index_bytes = static_cast<std::uint64_t>(e.index_end - e.index_pos);
  f.run_bytes = static_cast<std::uint64_t>(e.run_end - e.run_pos);
  // Entries that a reference can name lie before the index stream.
  entries_ = std::clamp<std::int64_t>((e.index_pos - 16) / 4, 0, static_cast<std::int64_t>(entry_named_.size()));
  // Each stream has its own dictionary, so flags left by the previous one would make its entries
  // look paid for. reference() tests no flag past entries_.
  std::fill_n(entry_named_.begin(), entries_, false);
  // In mode 2 this stream lies in the rebuilt bytes, not in the file, so it has no file extents.
  if (plane_.mode == 2) return;
  add_extent("first-stage head", 0, std::min<std::int64_t>(16, size));
  add_extent("dictionary", 16, dictionary_end);
  add_extent("index stream", e.index_pos, e.index_end);
  add_extent("run stream", e.run_pos, e.run_end);
  plane_.literal_pos = e.literal_pos;
  // Starts empty; literals() moves its end as words are taken.
  plane_.literal_extent = add_extent("literal stream", e.literal_pos, e.literal_pos);
}

void Tally::literals(std::int64_t word, std::int64_t count, const std::uint8_t* codes, const std::uint8_t* words) {
  FirstStageAnatomy& f = anatomy().first;
  f.literal_words += static_cast<std::uint64_t>(count);
  f.literal_bytes += static_cast<std::uint64_t>(4 * count);
  if (plane_.mode != 2) {
    // Each a 0 code and a word of the file.
    spread(static_cast<std::uint64_t>(count) * 5 * kByteCost, 4 * word, 4 * (word + count));
    extents_[plane_.literal_extent].end =
        std::min<std::int64_t>(static_cast<std::int64_t>(file_.size()),
                               plane_.at + plane_.literal_pos + static_cast<std::int64_t>(f.literal_bytes));
    return;
  }
  // Word by word here, since the units behind each word may differ in cost.
  for (std::int64_t i = 0; i < count; ++i) {
    spread(cost_of(codes + i, 1) + cost_of(words + 4 * i, 4), 4 * (word + i), 4 * (word + i + 1));
  }
}

void Tally::reference(std::int64_t word, std::uint64_t repeats, std::uint64_t entry, const std::uint8_t* entry_at,
                      const std::uint8_t* code, std::int64_t code_bytes, const std::uint8_t* run,
                      std::int64_t run_bytes) {
  FirstStageAnatomy& f = anatomy().first;
  f.references += 1;
  f.reference_words += repeats + 1;
  std::uint64_t cost = cost_of(code, code_bytes) + cost_of(run, run_bytes);
  // The first reference to an entry pays for it.
  if (entry >= 1 && entry <= static_cast<std::uint64_t>(entries_) && !entry_named_[entry - 1]) {
    entry_named_[entry - 1] = true;
    f.entries_used += 1;
    cost += cost_of(entry_at, 4);
  }
  // Word 5 with 2 repeats covers output bytes 20 to 32.
  spread(cost, 4 * word, 4 * (word + 1 + static_cast<std::int64_t>(repeats)));
}

void Tally::plane_tail(std::int64_t at, std::int64_t count, const std::uint8_t* from) {
  anatomy().first.trailing_bytes = static_cast<std::uint64_t>(count);
  spread(cost_of(from, count), at, at + count);
}

bool Tally::second_stage(std::int64_t rebuilt, std::int64_t bit_bytes, std::int64_t byte_bytes, std::int64_t size,
                         std::span<const std::uint8_t> work) {
  PlaneAnatomy& p = anatomy();
  p.has_second_stage = true;
  SecondStageAnatomy& s = p.second;
  s.rebuilt_bytes = static_cast<std::uint64_t>(rebuilt);
  plane_.byte_start = 12 + bit_bytes;
  plane_.word_start = plane_.byte_start + byte_bytes;
  s.bit_stream_bytes = static_cast<std::uint64_t>(std::clamp<std::int64_t>(size - 12, 0, bit_bytes));
  s.byte_stream_bytes = static_cast<std::uint64_t>(std::clamp<std::int64_t>(size - plane_.byte_start, 0, byte_bytes));
  add_extent("second-stage head", 0, 12);
  add_extent("bit stream", 12, plane_.byte_start);
  add_extent("byte stream", plane_.byte_start, plane_.word_start);
  // Empty until reached() reports how far the word stream was read.
  plane_.word_extent = add_extent("word stream", plane_.word_start, plane_.word_start);
  work_ = work.data();
  // The extra unit makes room for an odd last byte.
  return work.size() / 2 + 1 <= unit_costs_.size();
}

void Tally::leading_units() {
  anatomy().second.first_blocks += 1;
  // Clears old costs, because group() adds to what a unit already holds and no block() share has
  // been written here.
  std::fill_n(unit_costs_.begin(), 8, 0);
  unit_costs_[0] = unit_costs_[1] = static_cast<std::uint16_t>(2 * kByteCost);
}

void Tally::block(Block kind, std::uint64_t unit, std::int64_t bits, std::int64_t bytes, std::int64_t words) {
  SecondStageAnatomy& s = anatomy().second;
  (kind == Block::flagged ? s.flagged_blocks : kind == Block::copies ? s.copy_blocks : s.literal_blocks) += 1;
  if (kind == Block::copies) s.copy_units += 8;
  if (kind == Block::literals) s.literal_units += 8;
  const auto share = static_cast<std::uint16_t>(Taken{bits, bytes, words}.cost() / 8);
  // Overwrites what the units held, so block() has to come before the group() calls that add to
  // them. A block that took 2 bits and 1 byte costs 512 + 2048 = 2560, or 320 a unit.
  if (unit + 8 <= unit_costs_.size()) std::fill_n(unit_costs_.begin() + static_cast<std::ptrdiff_t>(unit), 8, share);
}

void Tally::group(std::uint64_t unit, Selection selection, const Taken& selected, Unit first, const Taken& first_taken,
                  Unit second, const Taken& second_taken) {
  SecondStageAnatomy& s = anatomy().second;
  (selection == Selection::kept   ? s.distance_kept
   : selection == Selection::byte ? s.distance_from_byte
                                  : s.distance_from_word) += 1;
  for (const Unit kind : {first, second}) {
    (kind == Unit::copy ? s.copy_units : kind == Unit::literal ? s.literal_units : s.xor_units) += 1;
  }
  if (unit + 2 > unit_costs_.size()) return;
  // The selection serves both units, so each bears half of it on top of its own cost.
  const std::uint64_t half = selected.cost() / 2;
  unit_costs_[unit] = static_cast<std::uint16_t>(unit_costs_[unit] + half + first_taken.cost());
  unit_costs_[unit + 1] = static_cast<std::uint16_t>(unit_costs_[unit + 1] + half + second_taken.cost());
}

void Tally::trailing(std::uint64_t unit, std::int64_t count) {
  anatomy().second.trailing_bytes = static_cast<std::uint64_t>(count);
  // 5 bytes take 3 units. The last is priced as two full bytes, but cost_of() charges half a unit
  // per byte read, so the sum still comes to 5 bytes.
  const auto units = static_cast<std::uint64_t>((count + 1) / 2);
  if (unit + units <= unit_costs_.size()) {
    std::fill_n(unit_costs_.begin() + static_cast<std::ptrdiff_t>(unit), units,
                static_cast<std::uint16_t>(2 * kByteCost));
  }
}

// Positions are absolute and the fields are set, not added to, so a later call simply replaces an
// earlier one.
void Tally::reached(std::int64_t bits, std::int64_t byte_at, std::int64_t word_at) {
  SecondStageAnatomy& s = anatomy().second;
  s.bits_read = static_cast<std::uint64_t>(bits);
  s.bytes_read = static_cast<std::uint64_t>(byte_at - plane_.byte_start);
  s.word_stream_bytes = static_cast<std::uint64_t>(word_at - plane_.word_start);
  extents_[plane_.word_extent].end = std::clamp<std::int64_t>(plane_.at + word_at, extents_[plane_.word_extent].begin,
                                                              static_cast<std::int64_t>(file_.size()));
}

// Costs are found by address, so they have to follow the bytes. The ranges may overlap, hence
// memmove; checking the source range is enough because `to` lies below `from`.
void Tally::moved(std::int64_t to, std::int64_t from, std::int64_t bytes) {
  const auto count = static_cast<std::size_t>(bytes / 2);
  if (static_cast<std::size_t>(from / 2) + count > unit_costs_.size()) return;
  std::memmove(unit_costs_.data() + to / 2, unit_costs_.data() + from / 2, count * sizeof(std::uint16_t));
}

}  // namespace kvz::detail
