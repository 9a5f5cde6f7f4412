// SPDX-License-Identifier: MIT
// What the decoders' stream readers tell when they are asked to: each item
// they take, where it lies and what it decodes to. A decode that passes a
// Tally takes the stages' checked paths throughout and calls it once an item
// is whole; a plain decode passes none and runs as ever.
//
// From the items the tally counts the streams' bytes and the items' kinds, and
// spreads each item's cost (in 1/256 bit) over the output bytes it produced,
// and those over the 8x8 tiles of the picture. In plane mode 2 the second
// stage's costs fall on the units of the rebuilt stream, kept beside the work
// memory (and moved with its window), and the first stage reads them from there.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/fault.h"
#include "kvz/anatomy.h"

namespace kvz::detail {

// A cost in 1/256 bit: every share the streams give (a flag bit over a unit,
// a block code over eight) is a whole number of them.
inline constexpr std::uint64_t kByteCost = 8 * 256;

// Where a first-stage stream's parts lie, from its first byte.
struct FirstStageExtents {
  std::int64_t entries = 0;
  std::int64_t index_pos = 0, index_end = 0, run_pos = 0, run_end = 0, literal_pos = 0, literal_end = 0;
};

// A part of the file that the walk found, before the account settles overlaps.
struct Extent {
  Region region = Region::container;  // the plane it belongs to, or the container for the header
  const char* part = "";
  std::int64_t begin = 0, end = 0;
};

class Tally {
 public:
  enum class Selection : std::uint8_t { kept, byte, word };
  enum class Unit : std::uint8_t { copy, literal, xored };
  enum class Block : std::uint8_t { flagged, copies, literals };

  // For a frame of width x height pixels whose container is `file`. The
  // decoder calls it without allocating: reserve() makes its room first.
  Tally(std::span<const std::uint8_t> file, std::int32_t width, std::int32_t height);
  // Room for the tiles, the costs of `units` units of plane mode 2's work
  // memory and `entries` dictionary entries of the largest plane. Throws
  // std::bad_alloc.
  void reserve(std::uint64_t units, std::uint64_t entries);
  // The bytes that reserve() takes.
  static std::uint64_t reserved_bytes(std::int32_t width, std::int32_t height, std::uint64_t units,
                                      std::uint64_t entries);

  // A plane begins at container offset `at`, coded in `mode`; its decoded
  // bytes lie in rows of `row_bytes`, `pixel_bytes` to a pixel.
  void begin_plane(Region region, std::int64_t at, std::int32_t mode, std::int64_t row_bytes, std::int64_t pixel_bytes,
                   std::int64_t decoded_bytes);
  // Raw bytes of the frame data at container offset `at`, decoding to
  // themselves.
  void raw(Region region, std::int64_t at, std::int64_t bytes, std::int64_t row_bytes, std::int64_t pixel_bytes);

  // First stage, on a stream of `size` bytes laid out as `extents` say.
  void first_stage(std::int64_t size, const FirstStageExtents& extents);
  // `count` literal items from output word `word` on: their 0 codes at `codes`, words at `words`.
  void literals(std::int64_t word, std::int64_t count, const std::uint8_t* codes, const std::uint8_t* words);
  // A reference to entry `entry` (at `entry_at`) that gives words `word` to
  // `word` + `repeats`, from its code at `code` and its run code at `run`.
  void reference(std::int64_t word, std::uint64_t repeats, std::uint64_t entry, const std::uint8_t* entry_at,
                 const std::uint8_t* code, std::int64_t code_bytes, const std::uint8_t* run, std::int64_t run_bytes);
  // The plane's last `count` bytes, from output byte `at` on, copied from `from`.
  void plane_tail(std::int64_t at, std::int64_t count, const std::uint8_t* from);

  // Second stage: its streams, from the stream's first byte; the rebuilt
  // stream's S bytes go to `work` (of work.size() bytes), whose costs the tally
  // keeps. False when they cannot be had.
  bool second_stage(std::int64_t rebuilt, std::int64_t bit_bytes, std::int64_t byte_bytes, std::int64_t size,
                    std::span<const std::uint8_t> work);
  // Units 0 and 1, from the word stream.
  void leading_units();
  // A block's code (and flag byte) read, from unit `unit` on: `bits` of the
  // bit stream, `bytes` of the byte stream, `words` of the word stream.
  void block(Block kind, std::uint64_t unit, std::int64_t bits, std::int64_t bytes, std::int64_t words);
  // A group's units `unit` and `unit` + 1, with what each unit and the
  // selection took from the streams (bits, bytes, word bytes).
  struct Taken {
    std::int64_t bits = 0, bytes = 0, words = 0;
    std::uint64_t cost() const { return static_cast<std::uint64_t>(bits * 256 + (bytes + words) * kByteCost); }
  };
  void group(std::uint64_t unit, Selection selection, const Taken& selected, Unit first, const Taken& first_taken,
             Unit second, const Taken& second_taken);
  // S mod 16 bytes from the byte stream, from unit `unit` on.
  void trailing(std::uint64_t unit, std::int64_t count);
  // How far the second stage has read: bits, and the byte and word streams'
  // next bytes from the stream's first.
  void reached(std::int64_t bits, std::int64_t byte_at, std::int64_t word_at);
  // The window moved `bytes` of the rebuilt stream from `from` down to `to`.
  void moved(std::int64_t to, std::int64_t from, std::int64_t bytes);

  // The planes (with the region of each) and the parts of the file found
  // so far, and the tiles.
  std::vector<PlaneAnatomy>& planes() { return planes_; }
  const std::vector<Region>& regions() const { return regions_; }
  const std::vector<Extent>& extents() const { return extents_; }
  const std::vector<double>& tile_bits() const { return tiles_; }
  std::uint32_t tiles_across() const { return across_; }
  std::uint32_t tiles_down() const { return down_; }

 private:
  struct Plane {
    std::int64_t at = 0;  // container offset of its stream
    std::int32_t mode = 0;
    std::int64_t row_bytes = 1, pixel_bytes = 1;
    std::size_t index = 0;  // in planes_
    // Second stage: where its byte and word streams start, and its word
    // stream's extent.
    std::int64_t byte_start = 0, word_start = 0;
    std::size_t word_extent = 0;
    // First stage, in the file (mode 1): its literal stream's start and extent.
    std::int64_t literal_pos = 0;
    std::size_t literal_extent = 0;
  };

  PlaneAnatomy& anatomy() { return planes_[plane_.index]; }
  // The cost of the bytes [p, p + n) that the first stage reads.
  std::uint64_t cost_of(const std::uint8_t* p, std::int64_t n) const;
  // Spreads `cost` over the plane's decoded bytes [begin, end).
  void spread(std::uint64_t cost, std::int64_t begin, std::int64_t end);
  // A part of the current plane's stream, from byte `begin` to `end` of it
  // (clipped to the file); returns its place in extents_.
  std::size_t add_extent(const char* part, std::int64_t begin, std::int64_t end);

  std::span<const std::uint8_t> file_;
  std::int32_t width_, height_;
  std::uint32_t across_, down_;
  std::vector<double> tiles_;  // bits
  std::vector<PlaneAnatomy> planes_;
  std::vector<Region> regions_;
  std::vector<Extent> extents_;
  Plane plane_;
  // Plane mode 2: the cost of each unit of the work memory, and which
  // dictionary entries a reference has named (the first pays for the entry).
  const std::uint8_t* work_ = nullptr;
  std::vector<std::uint16_t> unit_costs_;
  std::vector<bool> entry_named_;
  std::int64_t entries_ = 0;  // of the current first-stage stream, that entry_named_ covers
};

}  // namespace kvz::detail
