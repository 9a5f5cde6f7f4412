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
// Bits are one sequence, each byte most significant bit first; a 64-bit window
// is refilled at every block. Away from the ends of the three streams a block
// is decoded without operand checks (it can take at most 18 bits, 13 bytes of
// the byte stream and 24 of the word stream); near them every read is checked.
#include <algorithm>
#include <cstring>
#include <limits>

#include "codec/bytes.h"
#include "codec/plane_codec.h"

namespace KVZns {
namespace {

using kvz::Error;

constexpr std::int64_t kMaxBlockBits = 18;
constexpr std::int64_t kMaxBlockBytes = 13;
constexpr std::int64_t kMaxBlockWordBytes = 24;

class SecondStage {
 public:
  SecondStage(const std::uint8_t* s, std::int64_t size, std::int64_t bits_end,
              std::int64_t bytes_end, std::uint8_t* out, Fault* fault)
      : s_(s), size_(size), bit_pos_(12), bit_limit_(8 * (bits_end - 12)), byte_start_(bits_end),
        byte_pos_(bits_end), byte_end_(bytes_end), word_pos_(bytes_end), out_(out), fault_(fault) {}

  // Units 0 and 1, then units 2 to 7 in three groups.
  bool first_block() {
    std::memcpy(out_, s_ + word_pos_, 4);
    word_pos_ += 4;
    unit_ = 2;
    refill();
    return near_end() ? first_block_groups<true>() : first_block_groups<false>();
  }

  bool later_block() {
    refill();
    return near_end() ? block<true>() : block<false>();
  }

  bool trailing_bytes(std::int64_t count) {
    if (byte_end_ - byte_pos_ < count) return refuse(Error::missing_byte, byte_end_, count);
    std::memcpy(out_ + 2 * unit_, s_ + byte_pos_, static_cast<std::size_t>(count));
    byte_pos_ += count;
    return true;
  }

 private:
  // Bits of the bit stream taken so far.
  std::int64_t bits_taken() const { return 8 * (bit_pos_ - 12) - held_; }

  bool near_end() const {
    return bit_limit_ - bits_taken() < kMaxBlockBits || byte_end_ - byte_pos_ < kMaxBlockBytes ||
           size_ - word_pos_ < kMaxBlockWordBytes;
  }

  // Tops the window up to at least 56 bits. Past the end of the source it
  // shifts in zeros; such bits are never taken, as bits_taken() tells.
  void refill() {
    if (size_ - bit_pos_ >= 8) {
      window_ |= load_be64(s_ + bit_pos_) >> held_;
      bit_pos_ += (63 - held_) >> 3;
      held_ |= 56;
      return;
    }
    for (; held_ <= 56; held_ += 8, ++bit_pos_) {
      const std::uint64_t byte = bit_pos_ < size_ ? s_[bit_pos_] : 0;
      window_ |= byte << (56 - held_);
    }
  }

  template <bool Careful>
  bool bit(std::uint32_t& b) {
    if constexpr (Careful) {
      if (bits_taken() >= bit_limit_) return refuse(Error::missing_bits, byte_start_);
    }
    b = static_cast<std::uint32_t>(window_ >> 63);
    window_ <<= 1;
    --held_;
    return true;
  }

  template <bool Careful>
  bool byte(std::uint32_t& v) {
    if constexpr (Careful) {
      if (byte_pos_ >= byte_end_) return refuse(Error::missing_byte, byte_end_);
    }
    v = s_[byte_pos_++];
    return true;
  }

  template <bool Careful>
  bool word_bytes(std::uint8_t* to, std::int64_t count) {
    if constexpr (Careful) {
      if (size_ - word_pos_ < count) return refuse(Error::missing_word, size_, count);
    }
    std::memcpy(to, s_ + word_pos_, static_cast<std::size_t>(count));
    word_pos_ += count;
    return true;
  }

  template <bool Careful>
  bool select_distance() {
    std::uint32_t keep, small;
    if (!bit<Careful>(keep)) return false;
    if (keep) return true;
    if (!bit<Careful>(small)) return false;
    if (small) return byte<Careful>(distance_);
    std::uint8_t le[2];
    if (!word_bytes<Careful>(le, 2)) return false;
    distance_ = load_le16(le);
    return true;
  }

  // The unit `distance_` back from the next unit, which must exist.
  bool reference(const std::uint8_t*& from) {
    if (distance_ == 0) return refuse(Error::distance_zero, reference_offset(), 0, unit_);
    if (distance_ > unit_) {
      return refuse(Error::distance_beyond_output, reference_offset(), distance_, unit_);
    }
    from = out_ + 2 * (unit_ - distance_);
    return true;
  }

  // The byte of the bit stream that holds the decision being carried out.
  std::int64_t reference_offset() const {
    return 12 + bits_taken() / 8;
  }

  bool copy_unit() {
    const std::uint8_t* from;
    if (!reference(from)) return false;
    std::memcpy(out_ + 2 * unit_, from, 2);
    ++unit_;
    return true;
  }

  template <bool Careful>
  bool literal_unit() {
    if (!word_bytes<Careful>(out_ + 2 * unit_, 2)) return false;
    ++unit_;
    return true;
  }

  template <bool Careful>
  bool xor_unit() {
    std::uint32_t index;
    if (!byte<Careful>(index)) return false;
    const std::uint8_t* from;
    if (!reference(from)) return false;
    const auto value = static_cast<std::uint16_t>(load_le16(from) ^ difftableKVZ[index]);
    out_[2 * unit_] = static_cast<std::uint8_t>(value);
    out_[2 * unit_ + 1] = static_cast<std::uint8_t>(value >> 8);
    ++unit_;
    return true;
  }

  // A literal or an XOR unit, told apart by one bit.
  template <bool Careful>
  bool literal_or_xor_unit() {
    std::uint32_t literal;
    if (!bit<Careful>(literal)) return false;
    return literal ? literal_unit<Careful>() : xor_unit<Careful>();
  }

  template <bool Careful>
  bool first_block_groups() {
    for (int group = 0; group < 3; ++group) {
      if (!select_distance<Careful>()) return false;
      for (int u = 0; u < 2; ++u) {
        std::uint32_t copy;
        if (!bit<Careful>(copy)) return false;
        if (!(copy ? copy_unit() : literal_or_xor_unit<Careful>())) return false;
      }
    }
    return true;
  }

  template <bool Careful>
  bool block() {
    std::uint32_t flagged, copies;
    if (!bit<Careful>(flagged)) return false;
    if (flagged) return flagged_block<Careful>();
    if (!bit<Careful>(copies)) return false;
    if (copies) return eight_copies();
    if (!word_bytes<Careful>(out_ + 2 * unit_, 16)) return false;
    unit_ += 8;
    return true;
  }

  template <bool Careful>
  bool flagged_block() {
    std::uint32_t flags;
    if (!byte<Careful>(flags)) return false;
    for (int group = 0; group < 4; ++group) {
      if (!select_distance<Careful>()) return false;
      for (int u = 0; u < 2; ++u, flags <<= 1) {
        if (!((flags & 0x80) ? copy_unit() : literal_or_xor_unit<Careful>())) return false;
      }
    }
    return true;
  }

  bool eight_copies() {
    const std::uint8_t* from;
    if (!reference(from)) return false;
    std::uint8_t* to = out_ + 2 * unit_;
    if (distance_ >= 8) {
      std::memcpy(to, from, 16);  // 16 bytes back or more: no overlap
    } else {
      for (int i = 0; i < 16; i += 2) std::memcpy(to + i, from + i, 2);  // repeats the pattern
    }
    unit_ += 8;
    return true;
  }

  bool refuse(Error code, std::int64_t offset, std::int64_t value = 0, std::int64_t bound = 0) {
    note(fault_, code, offset, value, bound);
    return false;
  }

  const std::uint8_t* s_;
  std::int64_t size_;
  std::int64_t bit_pos_;    // next byte to load into the window
  std::int64_t bit_limit_;  // bits in the bit stream
  std::int64_t byte_start_;  // end of the bit stream, start of the byte stream
  std::int64_t byte_pos_;
  std::int64_t byte_end_;
  std::int64_t word_pos_;
  std::uint8_t* out_;
  Fault* fault_;
  std::uint64_t window_ = 0;  // unread bits at the top
  int held_ = 0;              // bits held in the window
  std::uint32_t distance_ = 1;
  std::uint32_t unit_ = 0;
};

}  // namespace

std::int32_t KV_WCodec_2nd_decode(std::span<const std::uint8_t> source,
                                  std::span<std::uint8_t> dest, Fault* fault) {
  const auto size = static_cast<std::int64_t>(source.size());
  if (size < 12) {
    note(fault, Error::truncated_data, size, 12, size);
    return kRefused;
  }
  const std::uint8_t* s = source.data();
  const std::int64_t S = load_le32(s);
  const std::int64_t bits_end = 12 + static_cast<std::int64_t>(load_le32(s + 4));
  const std::int64_t bytes_end = bits_end + load_le32(s + 8);
  if (S < 16) {
    note(fault, Error::size_below_block, 0, S, 16);
    return kRefused;
  }
  if (S > std::numeric_limits<std::int32_t>::max()) {
    note(fault, Error::limit_exceeded, 0, S, std::numeric_limits<std::int32_t>::max());
    return kRefused;
  }
  if (static_cast<std::uint64_t>(S) > dest.size()) {
    note(fault, Error::output_too_small, 0, S, static_cast<std::int64_t>(dest.size()));
    return kRefused;
  }
  if (size - bytes_end < 4) {  // the word stream starts with units 0 and 1
    note(fault, Error::missing_word, std::min(bytes_end, size), 4);
    return kRefused;
  }

  SecondStage stage(s, size, bits_end, bytes_end, dest.data(), fault);
  const std::int64_t blocks = S / 16;
  if (!stage.first_block()) return kRefused;
  for (std::int64_t b = 1; b < blocks; ++b) {
    if (!stage.later_block()) return kRefused;
  }
  if (!stage.trailing_bytes(S - 16 * blocks)) return kRefused;
  return static_cast<std::int32_t>(S);
}

std::uint64_t second_stage_output_bound(std::span<const std::uint8_t> source) {
  if (source.size() < 12) return 0;
  const std::uint64_t bit_bytes = std::min<std::uint64_t>(load_le32(source.data() + 4),
                                                          source.size() - 12);
  // The first block, then at most one block for every two bits, then 15 trailing bytes.
  return 16 * (1 + 4 * bit_bytes) + 15;
}

}  // namespace KVZns
