// SPDX-License-Identifier: MIT
#include "reference_decoder.h"

#include <algorithm>
#include <limits>

#include "codec/difftable.h"

namespace kvz_reference {
namespace {

using kvz::Error;
using Bytes = std::vector<std::uint8_t>;
using Input = std::span<const std::uint8_t>;

constexpr std::int64_t kStageRefused = -2;
constexpr std::int64_t kMaxResult = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t kSmallFrameBytes = 47;

// Passes a refusal on to the caller.
#define REF_TRY(expr)                                        \
  do {                                                       \
    if (const Error e_ = (expr); e_ != Error::ok) return e_; \
  } while (false)

Outcome refused_stage(Error error) { return {error, kStageRefused, {}}; }
Outcome refused_frame(Error error) { return {error, 0, {}}; }

// One part of an input: `length` bytes from `begin`, as far as the input
// reaches. A part declared at a negative place or with a negative length holds
// nothing. Every byte is fetched through next(), which checks it.
class Part {
 public:
  Part(Input input, std::int64_t begin, std::int64_t length) : input_(input), pos_(begin), end_(begin) {
    if (begin >= 0 && length >= 0) end_ = std::min(begin + length, static_cast<std::int64_t>(input.size()));
  }

  bool next(std::uint8_t& byte) {
    if (pos_ >= end_) return false;
    byte = input_[static_cast<std::size_t>(pos_++)];
    return true;
  }

  // `count` bytes appended to `out`, or `missing` when the part runs out.
  Error take(std::uint64_t count, Error missing, Bytes& out) {
    for (std::uint64_t i = 0; i < count; ++i) {
      std::uint8_t byte;
      if (!next(byte)) return missing;
      out.push_back(byte);
    }
    return Error::ok;
  }

  Error le(int bytes, Error missing, std::uint32_t& value) {
    value = 0;
    for (int i = 0; i < bytes; ++i) {
      std::uint8_t byte;
      if (!next(byte)) return missing;
      value |= static_cast<std::uint32_t>(byte) << (8 * i);
    }
    return Error::ok;
  }

 private:
  Input input_;
  std::int64_t pos_;
  std::int64_t end_;
};

std::uint32_t le32_at(Input input, std::size_t at) {
  std::uint32_t v = 0;
  Part(input, static_cast<std::int64_t>(at), 4).le(4, Error::truncated_data, v);
  return v;
}

// A count code: the sum of its bytes, continued while the byte read is 255. It
// is too large as soon as its sum passes `limit`, and missing when the part
// ends before its last byte.
Error count_code(Part& part, std::uint64_t limit, Error too_large, Error missing, std::uint64_t& value) {
  value = 0;
  std::uint8_t byte;
  do {
    if (!part.next(byte)) return missing;
    value += byte;
    if (value > limit) return too_large;
  } while (byte == 255);
  return Error::ok;
}

// ---- First stage ----------------------------------------------------------

Error first_stage_words(Input stream, std::int64_t plane, Bytes& out) {
  const auto entries = static_cast<std::int32_t>(le32_at(stream, 0));
  const auto index_bytes = static_cast<std::int32_t>(le32_at(stream, 4));
  const auto run_bytes = static_cast<std::int32_t>(le32_at(stream, 8));
  if (entries < 0) return Error::negative_dictionary;
  const std::int64_t index_at = 16 + 4 * std::int64_t{entries};
  const std::int64_t run_at = index_at + index_bytes;
  const std::int64_t literal_at = run_at + run_bytes;
  Part index(stream, index_at, index_bytes);
  Part run(stream, run_at, run_bytes);
  Part literal(stream, literal_at, static_cast<std::int64_t>(stream.size()) - literal_at);

  const auto words = static_cast<std::uint64_t>(plane / 4);
  while (out.size() < 4 * words) {
    std::uint64_t v;
    REF_TRY(count_code(index, static_cast<std::uint64_t>(entries), Error::index_above_dictionary,
                       Error::missing_index_code, v));
    if (v == 0) {
      REF_TRY(literal.take(4, Error::missing_literal, out));
      continue;
    }
    // Entry v is the v-th word of the dictionary, at stream offset 12 + 4v.
    Bytes entry;
    REF_TRY(Part(stream, static_cast<std::int64_t>(12 + 4 * v), 4).take(4, Error::index_above_dictionary, entry));
    const std::uint64_t room = words - out.size() / 4 - 1;
    std::uint64_t repeats;
    REF_TRY(count_code(run, room, Error::run_past_plane, Error::missing_run_code, repeats));
    for (std::uint64_t i = 0; i <= repeats; ++i) out.insert(out.end(), entry.begin(), entry.end());
  }
  return index.take(static_cast<std::uint64_t>(plane % 4), Error::missing_trailing_bytes, out);
}

// ---- Second stage ---------------------------------------------------------

// The bits of the bit stream as one sequence, each byte most significant bit first.
class BitSequence {
 public:
  explicit BitSequence(Part bytes) : bytes_(bytes) {}

  Error next(std::uint32_t& bit) {
    if (left_ == 0) {
      if (!bytes_.next(current_)) return Error::missing_bits;
      left_ = 8;
    }
    --left_;
    bit = (current_ >> left_) & 1u;
    return Error::ok;
  }

 private:
  Part bytes_;
  std::uint8_t current_ = 0;
  int left_ = 0;
};

class SecondStage {
 public:
  SecondStage(Input stream, std::int64_t bit_bytes, std::int64_t byte_bytes)
      : bits_(Part(stream, 12, bit_bytes)),
        bytes_(stream, 12 + bit_bytes, byte_bytes),
        words_(stream, 12 + bit_bytes + byte_bytes,
               static_cast<std::int64_t>(stream.size()) - (12 + bit_bytes + byte_bytes)) {}

  Error decode(std::uint32_t size, Bytes& out) {
    out_ = &out;
    REF_TRY(words_.take(4, Error::missing_word, out));
    units_ = 2;
    for (int group = 0; group < 3; ++group) {
      REF_TRY(select_distance());
      for (int u = 0; u < 2; ++u) {
        std::uint32_t copy;
        REF_TRY(bits_.next(copy));
        REF_TRY(copy ? copy_unit() : literal_or_xor_unit());
      }
    }
    for (std::uint32_t block = 1; block < size / 16; ++block) REF_TRY(later_block());
    return bytes_.take(size % 16, Error::missing_byte, out);
  }

 private:
  // A block after the first: 1 = flagged, 01 = eight copies, 00 = eight literals.
  Error later_block() {
    std::uint32_t flagged, copies;
    REF_TRY(bits_.next(flagged));
    if (flagged) {
      std::uint32_t flags;
      REF_TRY(byte(flags));
      for (int unit = 0; unit < 8; ++unit) {
        if (unit % 2 == 0) REF_TRY(select_distance());
        REF_TRY((flags >> (7 - unit)) & 1u ? copy_unit() : literal_or_xor_unit());
      }
      return Error::ok;
    }
    REF_TRY(bits_.next(copies));
    for (int unit = 0; unit < 8; ++unit) REF_TRY(copies ? copy_unit() : literal_unit());
    return Error::ok;
  }

  // 1 keeps the distance; 01 takes it from the byte stream, 00 from the word stream.
  Error select_distance() {
    std::uint32_t keep, small;
    REF_TRY(bits_.next(keep));
    if (keep) return Error::ok;
    REF_TRY(bits_.next(small));
    if (small) return byte(distance_);
    return words_.le(2, Error::missing_word, distance_);
  }

  Error byte(std::uint32_t& value) { return bytes_.le(1, Error::missing_byte, value); }

  // The unit `distance_` back from the one being written.
  Error earlier(std::uint32_t& value) const {
    if (distance_ == 0) return Error::distance_zero;
    if (distance_ > units_) return Error::distance_beyond_output;
    const std::size_t at = 2 * (units_ - distance_);
    value = (*out_)[at] | (*out_)[at + 1] << 8;
    return Error::ok;
  }

  void put(std::uint32_t value) {
    out_->push_back(static_cast<std::uint8_t>(value));
    out_->push_back(static_cast<std::uint8_t>(value >> 8));
    ++units_;
  }

  Error copy_unit() {
    std::uint32_t value;
    REF_TRY(earlier(value));
    put(value);
    return Error::ok;
  }

  Error literal_unit() {
    std::uint32_t value;
    REF_TRY(words_.le(2, Error::missing_word, value));
    put(value);
    return Error::ok;
  }

  Error xor_unit() {
    std::uint32_t index, value;
    REF_TRY(byte(index));
    REF_TRY(earlier(value));
    put(value ^ kvz::detail::difftableKVZ[index]);
    return Error::ok;
  }

  Error literal_or_xor_unit() {
    std::uint32_t literal;
    REF_TRY(bits_.next(literal));
    return literal ? literal_unit() : xor_unit();
  }

  BitSequence bits_;
  Part bytes_;
  Part words_;
  Bytes* out_ = nullptr;
  std::uint32_t units_ = 0;
  std::uint32_t distance_ = 1;
};

// ---- Limits held before anything is allocated -----------------------------

// No byte of a first-stage stream yields more than 255 words (a run code byte
// of 255 adds 255 repeats), and the plane ends in at most 3 trailing bytes.
std::uint64_t first_stage_bound(std::uint64_t stream_bytes) { return 1020 * stream_bytes + 3; }

// The first block, then at most one block for each two bits of the bit stream
// that the stream really holds, then at most 15 trailing bytes.
std::uint64_t second_stage_bound(Input stream) {
  if (stream.size() < 12) return 0;
  const std::uint64_t bit_bytes = std::min<std::uint64_t>(le32_at(stream, 4), stream.size() - 12);
  return 16 * (1 + 4 * bit_bytes) + 15;
}

// A plane stream is checked before anything is allocated for it, as its
// stages would refuse it: its 12-byte head must be there, a plane mode 2
// stream's rebuilt size must be one its bits could give, and a plane of
// `bytes` must be one the stream could decode to.
Error check_plane(Input stream, std::int32_t mode, std::int64_t bytes) {
  if (mode == 2) {
    if (stream.size() < 4) return Error::truncated_data;
    if (le32_at(stream, 0) > second_stage_bound(stream)) return Error::implausible_size;
  }
  if (stream.size() < 12) return Error::truncated_data;
  const std::uint64_t first_stage_bytes = mode == 2 ? second_stage_bound(stream) : stream.size();
  return static_cast<std::uint64_t>(bytes) <= first_stage_bound(first_stage_bytes) ? Error::ok
                                                                                   : Error::implausible_size;
}

// The work memory that a checked plane stream's decode allocates. In plane
// mode 2 the first stage reads the rebuilt stream's head, dictionary, index
// and run streams in place and its literal words through a window of 384 KiB
// from the next multiple of 16 on: so much, or the whole rebuilt stream when
// smaller, or 16 bytes when its first block does not decode.
std::uint64_t temporary_bytes(Input stream, std::int32_t mode) {
  if (mode != 2) return 0;
  constexpr std::int64_t kWindow = 384 * 1024;
  constexpr std::uint64_t kFirstBlock = 16;
  if (stream.size() < 12) return kFirstBlock;
  const std::int64_t size = le32_at(stream, 0);
  Bytes head;
  if (size < 16 || size > kMaxResult ||
      SecondStage(stream, le32_at(stream, 4), le32_at(stream, 8)).decode(16, head) != Error::ok) {
    return kFirstBlock;
  }
  const auto entries = static_cast<std::int32_t>(le32_at(head, 0));
  const auto index_bytes = static_cast<std::int32_t>(le32_at(head, 4));
  const auto run_bytes = static_cast<std::int32_t>(le32_at(head, 8));
  // Where a part declared at `begin` for `length` bytes ends in the stream.
  const auto end_of = [&](std::int64_t begin, std::int64_t length) {
    if (begin < 0 || begin > size || length < 0) return std::clamp<std::int64_t>(begin, 0, size);
    return std::min(begin + length, size);
  };
  const std::int64_t index_start = 16 + 4 * std::int64_t{entries};
  const std::int64_t resident =
      entries < 0 ? 12 : std::max(end_of(index_start, index_bytes), end_of(index_start + index_bytes, run_bytes));
  return static_cast<std::uint64_t>(std::min(size, (resident + 15) / 16 * 16 + kWindow));
}

// The limits of the call: the decoded bytes against the input's size, then
// everything the decode holds at once.
Error check_limits(std::uint64_t n, std::uint64_t input, std::uint64_t held, const kvz::Limits& limits) {
  const long double by_ratio = static_cast<long double>(limits.max_expansion) * input;
  if (n > limits.expansion_floor && n > by_ratio) return Error::expansion_exceeded;
  return held > limits.max_memory_bytes ? Error::limit_exceeded : Error::ok;
}

// One coded plane of `units` units of `unit_bytes` bytes, in plane mode 1 or 2.
Outcome plane(Input stream, std::int32_t units, std::int32_t unit_bytes, std::int32_t mode, std::uint64_t max_memory) {
  const std::uint64_t bytes = static_cast<std::uint64_t>(units) * static_cast<std::uint64_t>(unit_bytes);
  if (mode == 1) return first_stage(stream, units, unit_bytes, bytes);
  if (stream.size() < 4) return refused_stage(Error::truncated_data);
  const std::uint32_t rebuilt_bytes = le32_at(stream, 0);
  if (rebuilt_bytes > second_stage_bound(stream)) return refused_stage(Error::implausible_size);
  if (temporary_bytes(stream, 2) > max_memory) return refused_stage(Error::limit_exceeded);
  const Outcome rebuilt = second_stage(stream, rebuilt_bytes);
  if (rebuilt.error != Error::ok) return rebuilt;
  return first_stage(rebuilt.bytes, units, unit_bytes, bytes);
}

// ---- Container header -----------------------------------------------------

struct Header {
  std::int32_t width = 0, height = 0, color_type = 0, bytes_per_pixel = 0, size = 0;
  std::int32_t alpha_offset = 0, raw = 0, colour_mode = 1, alpha_mode = 1;
};

Error parse_header(Input c, Header& h) {
  if (c.size() < 2) return Error::truncated_header;
  if (c[0] != 'K' || c[1] != 'V') return Error::bad_magic;
  if (c.size() < 4) return Error::truncated_header;
  if (c[3] > 7) return Error::unsupported_color_type;
  h.color_type = c[3];
  h.bytes_per_pixel = h.color_type == 0 ? 2 : h.color_type <= 4 ? 3 : 4;
  const bool animated = c.size() > 4 && (c[4] & 0x80) != 0;
  h.size = animated ? 24 : h.color_type >= 3 ? 16 : 12;
  if (c.size() < static_cast<std::size_t>(h.size)) return Error::truncated_header;
  h.raw = (c[4] >> 5) & 1;
  h.colour_mode = (c[5] & 0x40) ? 2 : 1;
  h.alpha_mode = (c[5] & 0x20) ? 2 : 1;
  h.width = c[6] | c[7] << 8;
  h.height = c[8] | c[9] << 8;
  if (h.width == 0 || h.height == 0) return Error::zero_dimension;
  if (h.size >= 16) h.alpha_offset = static_cast<std::int32_t>(le32_at(c, 12));
  return Error::ok;
}

}  // namespace

Outcome first_stage(Input stream, std::int32_t HmW, std::int32_t _2or4, std::uint64_t capacity) {
  const std::int64_t plane = std::int64_t{HmW} * _2or4;
  if (plane < 0 || plane > kMaxResult) return refused_stage(Error::negative_plane_size);
  if (static_cast<std::uint64_t>(plane) > capacity) return refused_stage(Error::output_too_small);
  if (stream.size() < 12) return refused_stage(Error::truncated_data);
  Outcome o;
  o.error = first_stage_words(stream, plane, o.bytes);
  if (o.error != Error::ok) return refused_stage(o.error);
  o.result = plane;
  return o;
}

Outcome second_stage(Input stream, std::uint64_t capacity) {
  if (stream.size() < 12) return refused_stage(Error::truncated_data);
  const std::uint32_t size = le32_at(stream, 0);
  if (size < 16) return refused_stage(Error::size_below_block);
  if (size > kMaxResult) return refused_stage(Error::limit_exceeded);
  if (size > capacity) return refused_stage(Error::output_too_small);
  Outcome o;
  o.error = SecondStage(stream, le32_at(stream, 4), le32_at(stream, 8)).decode(size, o.bytes);
  if (o.error != Error::ok) return refused_stage(o.error);
  o.result = size;
  return o;
}

Outcome frame(Input c, std::uint64_t capacity, const kvz::Limits& limits) {
  Header h;
  if (const Error e = parse_header(c, h); e != Error::ok) return refused_frame(e);
  const std::int64_t size = static_cast<std::int64_t>(c.size());
  const std::int64_t pixels = std::int64_t{h.width} * h.height;
  const std::int64_t n = pixels * h.bytes_per_pixel;
  const Input data = c.subspan(static_cast<std::size_t>(h.size));
  Outcome o;

  // A small frame is its own n bytes.
  if (n <= kSmallFrameBytes) {
    if (h.size + n > size) return refused_frame(Error::truncated_data);
    if (const Error e = check_limits(n, c.size(), n, limits); e != Error::ok) return refused_frame(e);
    if (static_cast<std::uint64_t>(n) > capacity) return refused_frame(Error::output_too_small);
    o.bytes.assign(data.begin(), data.begin() + n);
    o.result = n + h.size;
    return o;
  }

  const bool two_plane = h.color_type == 3 || h.color_type == 4;
  const std::int64_t colour_bytes = 2 * pixels;
  const std::int32_t alpha_units = ((h.width + 1) >> 1) * h.height;
  const std::int64_t alpha_bytes = 2 * std::int64_t{alpha_units};
  // Every result of the frame, including the raw colour plane's count, fits 32 bits.
  if ((two_plane ? colour_bytes + h.size + alpha_bytes : n + h.size) > kMaxResult) {
    return refused_frame(Error::frame_too_large);
  }
  const bool raw_colour = h.raw == 1 && (two_plane || h.color_type == 0);
  if (raw_colour && h.size + colour_bytes > size) return refused_frame(Error::truncated_data);
  if (!raw_colour) {
    if (const Error e = check_plane(data, h.colour_mode, two_plane ? colour_bytes : n); e != Error::ok) {
      return refused_frame(e);
    }
  }
  const std::uint64_t colour_temporary = raw_colour ? 0 : temporary_bytes(data, h.colour_mode);
  const std::int64_t alpha_at = h.size + std::int64_t{h.alpha_offset};
  std::uint64_t held = static_cast<std::uint64_t>(n) + colour_temporary;
  if (two_plane) {
    if (alpha_at < 0 || alpha_at >= size) return refused_frame(Error::alpha_offset_outside);
    const Input alpha_stream = c.subspan(static_cast<std::size_t>(alpha_at));
    if (const Error e = check_plane(alpha_stream, h.alpha_mode, alpha_bytes); e != Error::ok) return refused_frame(e);
    // Both planes are held while one plane's work memory is.
    held = static_cast<std::uint64_t>(n + colour_bytes + alpha_bytes) +
           std::max(colour_temporary, temporary_bytes(alpha_stream, h.alpha_mode));
  }
  if (const Error e = check_limits(n, c.size(), held, limits); e != Error::ok) return refused_frame(e);
  if (static_cast<std::uint64_t>(n) > capacity) return refused_frame(Error::output_too_small);

  if (!two_plane) {
    if (raw_colour) {
      o.bytes.assign(data.begin(), data.begin() + n);
      o.result = n + h.size;
      return o;
    }
    Outcome p =
        plane(data, static_cast<std::int32_t>(pixels), h.bytes_per_pixel, h.colour_mode, limits.max_memory_bytes);
    if (p.error != Error::ok) return refused_frame(p.error);
    return p;
  }

  Bytes colour;
  std::int64_t rc;
  if (raw_colour) {
    colour.assign(data.begin(), data.begin() + colour_bytes);
    rc = colour_bytes + h.size;
  } else {
    Outcome p = plane(data, static_cast<std::int32_t>(pixels), 2, h.colour_mode, limits.max_memory_bytes);
    if (p.error != Error::ok) return refused_frame(p.error);
    colour = std::move(p.bytes);
    rc = p.result;
  }
  const Outcome alpha =
      plane(c.subspan(static_cast<std::size_t>(alpha_at)), alpha_units, 2, h.alpha_mode, limits.max_memory_bytes);
  if (alpha.error != Error::ok) return refused_frame(alpha.error);

  // Pixel (x, y) takes colour bytes 2k and 2k + 1 (k = y W + x) and the alpha
  // byte at y (W + W mod 2) + x: alpha rows are padded to an even length.
  const std::int64_t alpha_row = h.width + (h.width & 1);
  for (std::int64_t y = 0; y < h.height; ++y) {
    for (std::int64_t x = 0; x < h.width; ++x) {
      const std::size_t k = static_cast<std::size_t>(y * h.width + x);
      const std::uint8_t c0 = colour[2 * k], c1 = colour[2 * k + 1];
      const std::uint8_t a = alpha.bytes[static_cast<std::size_t>(y * alpha_row + x)];
      if (h.color_type == 3) {
        o.bytes.insert(o.bytes.end(), {c0, c1, a});
      } else {
        o.bytes.insert(o.bytes.end(), {a, c0, c1});
      }
    }
  }
  o.result = rc + alpha.result;
  return o;
}

}  // namespace kvz_reference
