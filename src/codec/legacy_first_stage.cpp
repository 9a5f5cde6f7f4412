// SPDX-License-Identifier: MIT
// Legacy first stage: rebuilds a plane as 4-byte words from literal words,
// back-references and runs, steered by 2-bit opcodes.
//
// Stream layout:
//   0  bit 7 form flag (set), bits 6-0 and byte 1: literal offset, 15 bits, big-endian
//   2  opcode offset, 16 bits, big-endian
//   4  data origin: the operand stream starts here; the literal and opcode
//      streams start at origin + their offsets, in any order behind the header.
// The output is the first literal word, then one item per opcode, four
// opcodes a byte from the most significant pair down:
//   0  literal          the next word of the literal stream
//   1  back-reference   count and distance bytes: count words, each a copy of
//                       the word distance + 1 words before it
//   2  run              count byte: count copies of the last word
//   3  end              the plane's (HmW x _2or4) mod 4 trailing bytes from the
//                       operand stream; the rest of the opcodes are never read
//
// The stream states no lengths, so each cursor is bounded by the end of the
// stream and the output by the destination; a stream that would cross them,
// reach back before the first word, or use distance byte 255 (a distance of 0)
// is refused. Bounds are checked once per opcode; copies move 16 bytes at a
// time once they are 4 words behind their source.
#include "codec/legacy_first_stage.h"

#include <algorithm>
#include <cstring>

namespace kvz::detail {
namespace {

using kvz::Error;

// Writes `count` words, each a copy of the word `distance` words before it,
// with the result of copying them one by one. That output repeats with period
// `distance`, so once the first words are written, each later word equals the
// one `far` words back, `far` being the first multiple of the distance of at
// least 4 words: from there on 16-byte moves cannot overlap their source.
inline void copy_words(std::uint8_t* out, std::size_t distance, std::size_t count) {
  const std::size_t far = distance * ((4 + distance - 1) / distance);
  for (std::size_t lead = std::min(count, far - distance); lead > 0; --lead, --count, out += 4) {
    std::memcpy(out, out - 4 * distance, 4);
  }
  const std::size_t back = 4 * far;
  for (; count >= 4; count -= 4, out += 16) std::memcpy(out, out - back, 16);
  for (; count > 0; --count, out += 4) std::memcpy(out, out - back, 4);
}

class LegacyStage {
 public:
  LegacyStage(std::span<const std::uint8_t> src, std::span<std::uint8_t> dst, std::size_t literal, std::size_t opcode,
              Fault* fault)
      : s_(src.data()),
        size_(src.size()),
        out_(dst.data()),
        capacity_(dst.size()),
        literal_(literal),
        opcode_(opcode),
        fault_(fault) {}

  bool next_opcode_byte(std::uint32_t& byte) {
    if (left(opcode_) < 1) return refuse(fault_, Error::legacy_missing_opcode, opcode_);
    byte = s_[opcode_++];
    return true;
  }

  bool literal_word() {
    if (left(literal_) < 4) return refuse(fault_, Error::legacy_missing_literal, literal_);
    if (!room(4, literal_)) return false;
    std::memcpy(out_ + written_, s_ + literal_, 4);
    literal_ += 4;
    written_ += 4;
    return true;
  }

  bool back_reference() {
    const std::size_t at = operand_;
    if (left(operand_) < 2) return refuse(fault_, Error::legacy_missing_operand, operand_);
    const std::size_t count = s_[operand_];
    const std::size_t distance_byte = s_[operand_ + 1];
    operand_ += 2;
    if (count == 0) return true;  // its distance is never used
    if (distance_byte == 255) return refuse(fault_, Error::legacy_distance_zero, at + 1);
    const std::size_t distance = distance_byte + 1;
    if (distance > written_ / 4) {
      return refuse(fault_, Error::legacy_before_start, at + 1, static_cast<std::int64_t>(distance),
                    static_cast<std::int64_t>(written_ / 4));
    }
    return copy(count, distance, at);
  }

  bool run() {
    const std::size_t at = operand_;
    if (left(operand_) < 1) return refuse(fault_, Error::legacy_missing_operand, operand_);
    const std::size_t count = s_[operand_++];
    return copy(count, 1, at);  // the first literal word is always there
  }

  bool trailing_bytes(std::size_t count) {
    if (left(operand_) < count) return refuse(fault_, Error::legacy_missing_operand, operand_);
    if (!room(count, operand_)) return false;
    std::memcpy(out_ + written_, s_ + operand_, count);
    return true;
  }

 private:
  // Bytes of the stream from `pos` on; a cursor may start past the end.
  std::size_t left(std::size_t pos) const { return pos < size_ ? size_ - pos : 0; }

  bool room(std::size_t bytes, std::size_t at) {
    if (capacity_ - written_ >= bytes) return true;
    return refuse(fault_, Error::legacy_output_overflow, at, static_cast<std::int64_t>(written_ + bytes),
                  static_cast<std::int64_t>(capacity_));
  }

  bool copy(std::size_t count, std::size_t distance, std::size_t at) {
    if (!room(4 * count, at)) return false;
    copy_words(out_ + written_, distance, count);
    written_ += 4 * count;
    return true;
  }

  const std::uint8_t* s_;
  std::size_t size_;
  std::uint8_t* out_;
  std::size_t capacity_;
  std::size_t written_ = 0;
  std::size_t operand_ = 4;
  std::size_t literal_;
  std::size_t opcode_;
  Fault* fault_;
};

}  // namespace

bool decode_legacy_first_stage(std::span<const std::uint8_t> src, std::span<std::uint8_t> dst, std::uint32_t HmW,
                               std::uint32_t _2or4, Fault* fault) {
  if (src.size() < 4) {
    const auto size = static_cast<std::int64_t>(src.size());
    return refuse(fault, Error::truncated_data, size, 4, size);
  }
  const std::uint8_t* s = src.data();
  if ((s[0] & 0x80) == 0) return refuse(fault, Error::legacy_form_clear, 0);
  const std::size_t literal_offset = static_cast<std::size_t>(s[0] & 0x7F) << 8 | s[1];
  const std::size_t opcode_offset = static_cast<std::size_t>(s[2]) << 8 | s[3];
  LegacyStage stage(src, dst, 4 + literal_offset, 4 + opcode_offset, fault);

  // The product's low two bits do not depend on its wrapping.
  const std::size_t tail = (HmW * _2or4) & 3;
  if (!stage.literal_word()) return false;
  for (;;) {
    std::uint32_t byte;
    if (!stage.next_opcode_byte(byte)) return false;
    for (int shift = 6; shift >= 0; shift -= 2) {
      bool ok;
      switch ((byte >> shift) & 3) {
        case 0: ok = stage.literal_word(); break;
        case 1: ok = stage.back_reference(); break;
        case 2: ok = stage.run(); break;
        default: return stage.trailing_bytes(tail);
      }
      if (!ok) return false;
    }
  }
}

void KV_WCodec_1st_decode_old(std::span<const std::uint8_t> src, std::span<std::uint8_t> dst, std::uint32_t HmW,
                              std::uint32_t _2or4, Fault* fault) {
  decode_legacy_first_stage(src, dst, HmW, _2or4, fault);
}

}  // namespace kvz::detail
