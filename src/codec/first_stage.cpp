// SPDX-License-Identifier: MIT
// First stage: rebuilds a plane as 4-byte words from dictionary references,
// runs and literal words.
//
// Stream layout (little-endian):
//   0  D   dictionary entries        4  I   index stream bytes
//   8  R   run stream bytes         12  (unused)
//   16 dictionary, D words (entry v at 12 + 4v)
//   then I bytes of index stream, R bytes of run stream, literal words to the end.
// A count code is a sum of bytes, continued while the byte read is 255.
//
// Each sub-stream is bounded by its own declared length, so a well-formed
// stream decodes exactly as the format describes and every other stream is
// refused before a byte outside it is touched. Bounds are checked once per
// item. Items away from every stream's end and the plane's end are taken in
// a fast loop of their own: count codes of up to 8 bytes decoded from one
// load, up to seven literal words in one 32-byte copy, runs in 32- and 64-byte
// stores past the item into output that later items write. The careful loop takes the rest, one item
// at a time, exactly: long runs are copied from their own first bytes by
// memcpy; short ones are filled in whole 16-byte steps where the plane has
// room, running past the run into output that later items or the trailing
// bytes write.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>

#include "common/bytes.h"
#include "codec/first_stage.h"
#include "codec/inspect.h"
#include "codec/plane_codec.h"

namespace kvz::detail {
namespace {

using kvz::Error;

// A sub-stream [pos, end) of the stream; empty when its declared place is not
// inside the stream at all, and then placed at the nearer end of the stream,
// so that a refusal for it names a byte of the stream.
struct Cursor {
  std::int64_t pos;
  std::int64_t end;

  static Cursor within(std::int64_t start, std::int64_t length, std::int64_t size) {
    if (start < 0 || start > size || length < 0) {
      const std::int64_t at = std::clamp<std::int64_t>(start, 0, size);
      return {at, at};
    }
    return {start, std::min(start + length, size)};
  }
};

// Reads one count code from [p, end), giving up as soon as it exceeds `bound`
// (its sum could otherwise grow past any integer). Returns false when the
// code is missing. Most codes are one byte; the loop is for the others.
inline bool read_count_code(const std::uint8_t*& p, const std::uint8_t* end, std::uint64_t bound,
                            std::uint64_t& value) {
  if (p == end) return false;
  std::uint8_t byte = *p++;
  value = byte;
  while (byte == 255) [[unlikely]] {
      if (value > bound) return true;
      if (p == end) return false;
      byte = *p++;
      value += byte;
    }
  return true;
}

// Runs from this many bytes on are filled by the C library's memcpy, which
// uses the widest stores the machine has, from the run's own first bytes.
constexpr std::int64_t kLongRun = 1024;
constexpr std::size_t kRunChunk = 16384;  // copied from the run's start while it is in L1

// Writes `count` copies of the 4-byte word at `word` to `out`, which has
// `room` bytes up to the end of the plane. A long run copies its own first
// bytes; a shorter one, with 12 bytes to spare, is whole 16-byte steps past
// the run into output that later items write anyway; else word by word.
inline void fill_words(std::uint8_t* out, std::int64_t room, const std::uint8_t* word, std::uint64_t count) {
  std::uint32_t w;
  std::memcpy(&w, word, 4);
  const std::uint64_t pair = w * 0x100000001ull;  // the word twice, as its bytes stand
  const std::uint64_t pattern[2] = {pair, pair};
  const auto bytes = static_cast<std::int64_t>(4 * count);
  if (bytes >= kLongRun) {
    // 64 bytes, then copies of what is written: doubling, then in chunks.
    for (int i = 0; i < 64; i += 16) std::memcpy(out + i, pattern, 16);
    for (auto done = std::size_t{64}; done < static_cast<std::size_t>(bytes);) {
      const std::size_t n = std::min({done, kRunChunk, static_cast<std::size_t>(bytes) - done});
      std::memcpy(out + done, out, n);
      done += n;
    }
    return;
  }
  if (room - bytes >= 12) {
    std::uint8_t* const stop = out + bytes;
    do {
      std::memcpy(out, pattern, 16);
      out += 16;
    } while (out < stop);
    return;
  }
  for (; count >= 2; count -= 2, out += 8) std::memcpy(out, pattern, 8);
  if (count > 0) std::memcpy(out, pattern, 4);
}

// How many of the first `limit` bytes at `p` are zero, 8 at a time.
inline std::int64_t zero_bytes(const std::uint8_t* p, std::int64_t limit) {
  std::int64_t n = 0;
  for (; n + 8 <= limit; n += 8) {
    std::uint64_t bytes;
    std::memcpy(&bytes, p + n, 8);
    if (bytes != 0) {
      if constexpr (std::endian::native == std::endian::little)
        return n + std::countr_zero(bytes) / 8;
      else
        return n + std::countl_zero(bytes) / 8;
    }
  }
  while (n < limit && p[n] == 0) ++n;
  return n;
}

// The count code at the start of the 8 stream bytes `x` (first byte lowest)
// whose first byte is 255, without a loop: the first byte below 255 ends it.
// Returns false when all eight bytes are 255 (a longer code still).
inline bool long_count_code(std::uint64_t x, std::uint64_t& value, std::uint64_t& length) {
  const std::uint64_t below_255 = ~x;  // a nonzero byte wherever x's byte is below 255
  if (below_255 == 0) return false;
  const auto last = static_cast<unsigned>(std::countr_zero(below_255)) & ~7u;  // bit offset of its last byte
  length = last / 8 + 1;
  value = 255 * (last / 8) + ((x >> last) & 255);
  return true;
}

// Output words kept free past every item that the fast loop takes, for its
// whole 16-byte stores past the item's end.
constexpr std::int64_t kSlackWords = 16;

// A bound for `p` (reading from [p, end)) that holds, p < bound, while at
// least n bytes are left; it never leaves [p, end].
inline const std::uint8_t* while_n_left(const std::uint8_t* p, const std::uint8_t* end, std::ptrdiff_t n) {
  return end - std::min(end - p, n - 1);
}

// Items away from every stream's end and the plane's end, taken with one
// test of each stream they read: count codes of up to 8 bytes from one load,
// up to 7 literal words in one 32-byte copy, runs in 32- and 64-byte steps
// past their end into words that later items write. Stops, with nothing of it
// taken, at the first item that it cannot take whole this way (near an end,
// a longer code, an index above the dictionary, a run too long); the careful
// loop takes that one. `entry`: entry v at entry + 4v. Returns the words now
// written.
inline std::int64_t fast_items(const std::uint8_t*& ip, const std::uint8_t* index_end, const std::uint8_t*& rp,
                               const std::uint8_t* run_end, const std::uint8_t*& lp, const std::uint8_t* literal_end,
                               const std::uint8_t* entry, std::uint64_t entries, std::uint8_t* out, std::int64_t w,
                               std::int64_t words) {
  if (words - w < kSlackWords) return w;
  const std::uint8_t* i = ip;
  const std::uint8_t* r = rp;
  const std::uint8_t* l = lp;
  const std::uint8_t* const index_bound = while_n_left(i, index_end, 8);
  const std::uint8_t* const run_bound = while_n_left(r, run_end, 8);
  const std::uint8_t* const literal_bound = while_n_left(l, literal_end, 32);
  // References end at or before `last`, kSlackWords words before the
  // plane's end; literals start at or before it. The tests are joined, so
  // that each is one branch.
  std::uint8_t* to = out + 4 * w;
  std::uint8_t* const last = out + 4 * (words - kSlackWords);
  while ((i < index_bound) & (r < run_bound)) {
    const std::uint64_t x = load_le64(i);
    if ((x & 255) == 0) {
      // A literal, and the literals whose 0 codes follow it: up to 7 in one
      // 32-byte copy, more (a stretch of literal words) in one exact copy.
      if ((l >= literal_bound) | (to > last)) break;
      std::size_t n;
      if (x != 0) {
        n = static_cast<unsigned>(std::countr_zero(x)) / 8;
        std::memcpy(to, l, 32);
      } else {
        n = static_cast<std::size_t>(zero_bytes(
            i, std::min<std::int64_t>({index_end - i, (literal_end - l) / 4, (last - to) / 4 + kSlackWords})));
        std::memcpy(to, l, 4 * n);
      }
      i += n;
      l += 4 * n;
      to += 4 * n;
      continue;
    }
    const std::uint64_t y = load_le64(r);
    std::uint64_t v = x & 255, v_length = 1, repeats = y & 255, repeats_length = 1;
    if ((v == 255) | (repeats == 255)) [[unlikely]] {
      if (v == 255 && !long_count_code(x, v, v_length)) break;
      if (repeats == 255 && !long_count_code(y, repeats, repeats_length)) break;
    }
    // The run's end as an address: it may lie past the plane, where no pointer may point.
    if ((v > entries) |
        (reinterpret_cast<std::uintptr_t>(to) + 4 * (repeats + 1) > reinterpret_cast<std::uintptr_t>(last)))
      break;
    std::uint8_t* const stop = to + 4 * (repeats + 1);
    std::uint32_t word;
    std::memcpy(&word, entry + 4 * v, 4);
    const std::uint32_t pattern[4] = {word, word, word, word};
    // Most runs end within 32 bytes; longer ones go on in 64-byte steps.
    std::memcpy(to, pattern, 16);
    std::memcpy(to + 16, pattern, 16);
    for (to += 32; to < stop; to += 64) {
      for (int k = 0; k < 64; k += 16) std::memcpy(to + k, pattern, 16);
    }
    to = stop;
    i += v_length;
    r += repeats_length;
  }
  ip = i;
  rp = r;
  lp = l;
  return (to - out) / 4;
}

// The three sub-streams of a stream of `size` bytes whose head is at `s`.
struct Layout {
  std::int32_t entries;
  Cursor index, run, literal;
};

Layout layout(const std::uint8_t* s, std::int64_t size) {
  const auto entries = static_cast<std::int32_t>(load_le32(s));
  const auto index_bytes = static_cast<std::int32_t>(load_le32(s + 4));
  const auto run_bytes = static_cast<std::int32_t>(load_le32(s + 8));
  const std::int64_t index_start = 16 + 4 * static_cast<std::int64_t>(entries);
  const std::int64_t literal_start = index_start + index_bytes + run_bytes;
  return {entries, Cursor::within(index_start, index_bytes, size),
          Cursor::within(index_start + index_bytes, run_bytes, size),
          Cursor::within(literal_start, size - literal_start, size)};
}

// What a plain decode tells: nothing, and its fast loop may take items.
struct NoWatch {
  static constexpr bool fast = true;
  void literals(std::int64_t, std::int64_t, const std::uint8_t*, const std::uint8_t*) {}
  void reference(std::int64_t, std::uint64_t, std::uint64_t, const std::uint8_t*, const std::uint8_t*, std::int64_t,
                 const std::uint8_t*, std::int64_t) {}
  void plane_tail(std::int64_t, std::int64_t, const std::uint8_t*) {}
};

// A tally sees every item, so the fast loop, which takes them in bulk, stays out.
struct TallyWatch {
  static constexpr bool fast = false;
  Tally& tally;
  void literals(std::int64_t word, std::int64_t count, const std::uint8_t* codes, const std::uint8_t* words) {
    tally.literals(word, count, codes, words);
  }
  void reference(std::int64_t word, std::uint64_t repeats, std::uint64_t entry, const std::uint8_t* entry_at,
                 const std::uint8_t* code, std::int64_t code_bytes, const std::uint8_t* run, std::int64_t run_bytes) {
    tally.reference(word, repeats, entry, entry_at, code, code_bytes, run, run_bytes);
  }
  void plane_tail(std::int64_t at, std::int64_t count, const std::uint8_t* from) { tally.plane_tail(at, count, from); }
};

}  // namespace

std::int64_t FirstStage::resident_bytes(const std::uint8_t* head, std::int64_t size) {
  const Layout l = layout(head, size);
  if (l.entries < 0) return kHeadBytes;  // refused on its head
  return std::max(l.index.end, l.run.end);
}

bool FirstStage::open(const std::uint8_t* s, std::int64_t size, std::span<std::uint8_t> dst, std::int32_t HmW,
                      std::int32_t _2or4, Fault* fault) {
  const std::int64_t plane = static_cast<std::int64_t>(HmW) * _2or4;
  if (plane < 0 || plane > std::numeric_limits<std::int32_t>::max()) {
    return refuse(fault, Error::negative_plane_size, 0, plane);
  }
  if (static_cast<std::uint64_t>(plane) > dst.size()) {
    return refuse(fault, Error::output_too_small, 0, plane, static_cast<std::int64_t>(dst.size()));
  }
  if (size < kHeadBytes) return refuse(fault, Error::truncated_data, size, kHeadBytes, size);
  const Layout l = layout(s, size);
  if (l.entries < 0) return refuse(fault, Error::negative_dictionary, 0, l.entries);
  s_ = s;
  out_ = dst.data();
  fault_ = fault;
  plane_ = plane;
  words_ = plane >> 2;
  tail_ = plane & 3;
  entries_ = static_cast<std::uint32_t>(l.entries);
  index_end_ = l.index.end;
  run_end_ = l.run.end;
  literal_end_ = l.literal.end;
  moved_ = 0;
  done_ = false;
  ip_ = s + l.index.pos;
  rp_ = s + l.run.pos;
  lp_ = s + l.literal.pos;
  w_ = 0;
  return true;
}

FirstStageExtents FirstStage::extents() const {
  return {entries_, ip_ - s_, index_end_, rp_ - s_, run_end_, lp_ - s_, literal_end_};
}

FirstStage::Step FirstStage::decode(std::int64_t available) {
  NoWatch none;
  return run(available, none);
}

FirstStage::Step FirstStage::inspect(std::int64_t available, Tally& tally) {
  TallyWatch watch{tally};
  return run(available, watch);
}

template <class Watch>
FirstStage::Step FirstStage::run(std::int64_t available, Watch& watch) {
  const std::uint8_t* s = s_;
  Fault* const fault = fault_;
  const std::int64_t plane = plane_, words = words_, tail = tail_;
  const std::uint32_t entries = entries_;
  const bool last = available >= literal_end_;
  // The read positions as locals, which the loop keeps in registers.
  const std::uint8_t* ip = ip_;
  const std::uint8_t* const index_end = s + index_end_;
  const std::uint8_t* rp = rp_;
  const std::uint8_t* const run_end = s + run_end_;
  const std::uint8_t* lp = lp_;
  const std::uint8_t* const literal_end = s + std::min(available, literal_end_) - moved_;
  std::uint8_t* out = out_;
  std::int64_t w = w_;
  const auto pause = [&](Step step) {
    ip_ = ip;
    rp_ = rp;
    lp_ = lp;
    w_ = w;
    return step;
  };
  while (w < words) {
    if constexpr (Watch::fast) {
      w = fast_items(ip, index_end, rp, run_end, lp, literal_end, s + kHeadBytes, static_cast<std::uint64_t>(entries),
                     out, w, words);
      if (w >= words) break;
    }
    const std::uint8_t* const code_at = ip;
    std::uint64_t v = 0;
    if (!read_count_code(ip, index_end, static_cast<std::uint64_t>(entries), v)) {
      refuse(fault, Error::missing_index_code, index_end_);
      return pause(Step::refused);
    }
    if (v == 0) {
      if (literal_end - lp < 4) {
        if (!last) {
          ip = code_at;  // taken again with the words that come
          return pause(Step::needs_literals);
        }
        refuse(fault, Error::missing_literal, literal_end_);
        return pause(Step::refused);
      }
      // Literal items often follow each other: take every further 0 code that
      // the plane and the literal stream still have room for in one copy.
      const std::int64_t more =
          zero_bytes(ip, std::min<std::int64_t>({index_end - ip, words - w - 1, (literal_end - lp) / 4 - 1}));
      std::memcpy(out + 4 * w, lp, static_cast<std::size_t>(4 * (1 + more)));
      watch.literals(w, 1 + more, code_at, lp);
      lp += 4 * (1 + more);
      ip += more;
      w += 1 + more;
      continue;
    }
    if (v > static_cast<std::uint64_t>(entries)) {
      refuse(fault, Error::index_above_dictionary, code_at - s, static_cast<std::int64_t>(v), entries);
      return pause(Step::refused);
    }
    // Entry v ends at 16 + 4v <= index_start <= code_at: always inside the stream.
    const std::uint8_t* entry = s + kHeadBytes + 4 * v;
    const std::uint8_t* const run_at = rp;
    const auto room = static_cast<std::uint64_t>(words - w - 1);
    std::uint64_t repeats = 0;
    if (!read_count_code(rp, run_end, room, repeats)) {
      refuse(fault, Error::missing_run_code, run_end_);
      return pause(Step::refused);
    }
    if (repeats > room) {
      refuse(fault, Error::run_past_plane, run_at - s, static_cast<std::int64_t>(repeats),
             static_cast<std::int64_t>(room));
      return pause(Step::refused);
    }
    fill_words(out + 4 * w, plane - 4 * w, entry, repeats + 1);
    watch.reference(w, repeats, v, entry, code_at, ip - code_at, run_at, rp - run_at);
    w += static_cast<std::int64_t>(repeats) + 1;
  }
  if (index_end - ip < tail) {
    refuse(fault, Error::missing_trailing_bytes, index_end_, tail);
    return pause(Step::refused);
  }
  if (tail > 0) std::memcpy(out + 4 * words, ip, static_cast<std::size_t>(tail));
  watch.plane_tail(4 * words, tail, ip);
  done_ = true;
  return pause(Step::done);
}

bool decode_first_stage(std::span<const std::uint8_t> src, std::span<std::uint8_t> dst, std::int32_t HmW,
                        std::int32_t _2or4, Fault* fault, Tally* tally, std::int64_t* verified) {
  FirstStage stage;
  const auto size = static_cast<std::int64_t>(src.size());
  if (!stage.open(src.data(), size, dst, HmW, _2or4, fault)) return false;
  if (tally != nullptr) tally->first_stage(size, stage.extents());
  const FirstStage::Step step = tally != nullptr ? stage.inspect(size, *tally) : stage.decode(size);
  if (verified != nullptr) *verified = stage.verified();
  return step == FirstStage::Step::done;
}

std::int32_t KV_WCodec_1st_decode(std::span<const std::uint8_t> src, std::span<std::uint8_t> dst, std::int32_t HmW,
                                  std::int32_t _2or4, Fault* fault) {
  // A decoded plane's size fits 32 bits: the stage refuses one that does not.
  return decode_first_stage(src, dst, HmW, _2or4, fault) ? HmW * _2or4 : kRefused;
}

std::int32_t _KV_WCodec_1st_decode(std::span<const std::uint8_t> src, std::span<std::uint8_t> dst, std::uint16_t H,
                                   std::uint16_t W, std::uint32_t _2or4, Fault* fault) {
  // The product of two 16-bit factors and the byte size keep their 32 bits, as given.
  const auto HmW = static_cast<std::int32_t>(static_cast<std::uint32_t>(H) * W);
  return KV_WCodec_1st_decode(src, dst, HmW, static_cast<std::int32_t>(_2or4), fault);
}

std::uint64_t first_stage_output_bound(std::uint64_t stream_bytes) {
  // An item takes at least one index byte; the widest is a reference whose
  // run code of r bytes repeats its entry fewer than 255 r times, so no byte
  // of the stream yields more than 255 words. Plus up to 3 trailing bytes.
  return 1020 * stream_bytes + 3;
}

}  // namespace kvz::detail
