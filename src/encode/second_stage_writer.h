// SPDX-License-Identifier: MIT
// The writer of the second-stage stream: a parse's decisions, block by
// block, as the bit, byte and word streams that KV_WCodec_2nd_decode reads.
#pragma once

#include <array>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "codec/plane_codec.h"
#include "common/bytes.h"
#include "encode/second_stage_cost.h"

namespace kvz::detail {

// Bytes written into room for the most that a stream can take, which the
// writer has worked out, so that a write does not check for room.
// The room is not cleared: memory is touched only where bytes are written.
class ByteSink {
 public:
  void open(std::size_t room) {
    // As make_unique_for_overwrite, which Emscripten's C++ library lacks.
    bytes_.reset(new std::uint8_t[room + kSpare]);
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
  // A writer that puts many bytes at once takes a cursor: its stores are
  // then through a local pointer, which the compiler keeps in a register,
  // where each store through the sink would make it reload the sink.
  // `count`: the most bytes that will be put before commit().
  std::uint8_t* cursor([[maybe_unused]] std::size_t count) {
    assert(count <= room_ - size_);
    return &bytes_[size_];
  }
  void commit(const std::uint8_t* end) { size_ = static_cast<std::size_t>(end - bytes_.get()); }
  static constexpr std::size_t kSpare = 16;
  std::span<const std::uint8_t> written() const { return {bytes_.get(), size_}; }

 private:
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::size_t room_ = 0;
  std::size_t size_ = 0;
};

// Writes `Count` bytes at the cursor and moves past them only `when`, so
// that a writer need not branch on its data: a sink has kSpare bytes of
// room for the ones not kept.
template <std::size_t Count>
void put_if(std::uint8_t*& at, const std::uint8_t* from, bool when) {
  std::memcpy(at, from, Count);
  at += when ? Count : 0;
}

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

// A group's distance, and whether the stream selects it (else keeps it).
struct GroupWay {
  std::uint32_t distance;
  bool switched;
};

// Writes a parse's decisions, block by block from the first, as the stream
// that KV_WCodec_2nd_decode reads back.
class StreamWriter {
 public:
  // `units`: the 16-bit units of `data`'s whole blocks.
  StreamWriter(std::span<const std::uint8_t> data, const std::uint16_t* units)
      : data_(data), units_(units), xor_(xor_index()) {
    // A block of 16 bytes takes at most 24 bytes of the word stream (16 of
    // literals, 8 of distances), 13 of the byte stream and 18 bits; the
    // first block less, and the trailing bytes fewer than 16.
    words_.open(data.size() * 3 / 2 + 4);
    bytes_.open(data.size() + 16);
    bits_.open(data.size() / 7 + 16);
    words_.put(data.data(), 4);  // the first two units, as they stand
  }

  // One of the first block's three groups, units j and j + 1: each unit has
  // a copy flag, as the block has no flag byte.
  void first_block_group(const GroupWay& group, std::uint32_t j) {
    Cursors at = cursors(3, 6);
    Bits bits;
    put_distance(group, bits, at);
    for (std::uint32_t k = j; k < j + 2; ++k) {
      const std::uint32_t change = delta(k, distance_);
      bits.add(change == 0 ? 1 : 0, 1);
      put_operand(k, change, bits, at);
    }
    commit(at);
    bits_.put(bits.value, bits.count);
  }

  // The block of units j to j + 7 as a flag byte and four groups. Its bits,
  // 18 at most, are gathered and put at once; no step branches on the data,
  // which pixels make hard to predict.
  void flagged_block(const GroupWay* groups, std::uint32_t j) {
    std::array<std::uint32_t, 8> changes;
    std::uint32_t flags = 0;
    [[maybe_unused]] int switches = 0;  // checked in debug builds
    for (std::uint32_t k = 0; k < 8; ++k) {
      changes[k] = delta(j + k, groups[k / 2].distance);
      flags = flags << 1 | (changes[k] == 0 ? 1 : 0);
    }
    for (int g = 0; g < 4; ++g) switches += groups[g].switched;
    assert(!(switches == 4 && flags == 0));
    Cursors at = cursors(13, 24);
    Bits bits;
    bits.add(1, 1);  // the block code
    *at.bytes++ = static_cast<std::uint8_t>(flags);
    for (std::uint32_t g = 0; g < 4; ++g) {
      put_distance(groups[g], bits, at);
      for (std::uint32_t k = 2 * g; k < 2 * g + 2; ++k) put_operand(j + k, changes[k], bits, at);
    }
    commit(at);
    bits_.put(bits.value, bits.count);
  }

  // A block that copies all eight units at the current distance.
  void eight_copies() { bits_.put(1, 2); }

  // The block of units j to j + 7 as sixteen literal bytes.
  void literal_block(std::uint32_t j) {
    bits_.put(0, 2);
    words_.put(&data_[2 * std::size_t{j}], 16);
  }

  // The header and the three streams, after the trailing bytes.
  std::vector<std::uint8_t> finish() {
    bytes_.put(data_.data() + data_.size() / 16 * 16, data_.size() % 16);
    const std::span<const std::uint8_t> bits = bits_.finish(), bytes = bytes_.written(), words = words_.written();
    std::vector<std::uint8_t> out(kHeadBytes);
    store_le32(&out[0], static_cast<std::uint32_t>(data_.size()));
    store_le32(&out[4], static_cast<std::uint32_t>(bits.size()));
    store_le32(&out[8], static_cast<std::uint32_t>(bytes.size()));
    out.reserve(kHeadBytes + bits.size() + bytes.size() + words.size());
    out.insert(out.end(), bits.begin(), bits.end());
    out.insert(out.end(), bytes.begin(), bytes.end());
    out.insert(out.end(), words.begin(), words.end());
    return out;
  }

 private:
  // Bits gathered for one put: a group's or a block's, 18 at most.
  struct Bits {
    std::uint32_t value = 0;
    int count = 0;
    void add(std::uint32_t bits, int n) {
      value = value << n | bits;
      count += n;
    }
  };

  // Where the bytes and words of a group or block go, with room for the
  // most they take: a group 3 bytes and 6 of words, a flagged block 13 and 24.
  struct Cursors {
    std::uint8_t* bytes;
    std::uint8_t* words;
  };
  Cursors cursors(std::size_t bytes, std::size_t words) { return {bytes_.cursor(bytes), words_.cursor(words)}; }
  void commit(const Cursors& at) {
    bytes_.commit(at.bytes);
    words_.commit(at.words);
  }

  // Keep is 1; a byte distance 01 and the byte; a 16-bit one 00 and the word.
  void put_distance(const GroupWay& group, Bits& bits, Cursors& at) {
    assert(group.switched || group.distance == distance_);
    // Bitwise, not short-circuit: no branch on the data.
    const bool near = group.distance <= 255;
    const bool byte = group.switched & near, word = group.switched & !near;
    bits.add(static_cast<std::uint32_t>(!word), 1 + static_cast<int>(group.switched));
    const std::uint8_t distance[2] = {static_cast<std::uint8_t>(group.distance),
                                      static_cast<std::uint8_t>(group.distance >> 8)};
    put_if<1>(at.bytes, distance, byte);
    put_if<2>(at.words, distance, word);
    distance_ = group.distance;
  }

  // The change from the unit d back to unit j; all ones when there is no
  // unit d back, which no table entry matches.
  std::uint32_t delta(std::uint32_t j, std::uint32_t d) const {
    return d > j ? ~0u : static_cast<std::uint32_t>(units_[j] ^ units_[j - d]);
  }

  // Unit j, `change` from the unit at its distance: nothing for a copy, else
  // 1 and the unit, or 0 and the XOR's table index.
  void put_operand(std::uint32_t j, std::uint32_t change, Bits& bits, Cursors& at) {
    const int index = change <= 0xFFFF ? xor_[static_cast<std::uint16_t>(change)] : -1;
    const bool copy = change == 0, literal = !copy && index < 0;
    bits.add(static_cast<std::uint32_t>(literal), static_cast<int>(!copy));
    const auto index_byte = static_cast<std::uint8_t>(index);
    put_if<1>(at.bytes, &index_byte, !copy && !literal);
    put_if<2>(at.words, &data_[2 * std::size_t{j}], literal);
  }

  std::span<const std::uint8_t> data_;
  const std::uint16_t* units_;
  const XorIndex& xor_;
  BitWriter bits_;
  ByteSink bytes_;
  ByteSink words_;
  std::uint32_t distance_ = 1;  // the decoder's distance
};

}  // namespace kvz::detail
