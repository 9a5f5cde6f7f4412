// SPDX-License-Identifier: MIT
// First-stage encoder.
//
// The plane's words are taken as runs of equal words. A run coded by
// reference costs the entry's index code plus a run code; coded as literals
// it costs five bytes a word (an index code 0 and the word). An entry costs
// its four dictionary bytes once. Entries are kept when the references save
// more than that, and get their indices in order of use, since index codes
// from 255 on take more than one byte.
#include "encode/first_stage_encoder.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>
#include <span>

#include "common/bytes.h"
#include "common/prefetch.h"

namespace kvz::detail {
namespace {

// Bytes of the count code for `value`: 255 continues, so 254 is one byte and
// 255 is two.
std::uint64_t count_code_bytes(std::uint64_t value) { return value / 255 + 1; }

void put_long_count_code(std::vector<std::uint8_t>& out, std::uint64_t value) {
  out.insert(out.end(), value / 255, 255);
  out.push_back(static_cast<std::uint8_t>(value % 255));
}

// Nearly every code is one byte: that case stays small enough to inline.
void put_count_code(std::vector<std::uint8_t>& out, std::uint64_t value) {
  if (value >= 255) return put_long_count_code(out, value);
  out.push_back(static_cast<std::uint8_t>(value));
}

std::uint32_t word_at(const std::uint8_t* p) {
  std::uint32_t w;
  std::memcpy(&w, p, 4);  // compared and copied only, so the host byte order does not matter
  return w;
}

// A dictionary candidate: a word, the references that would use it, and the
// bytes they save before paying for their index codes and the entry. The
// references never reach 2^32, as a plane has fewer words.
struct Candidate {
  std::uint32_t word = 0;
  std::uint32_t references = 0;
  std::uint64_t saving = 0;
  bool used() const { return references != 0; }
};

// A chosen word and its dictionary index, from 1.
struct Entry {
  std::uint32_t word = 0;
  std::uint32_t index = 0;
  bool used() const { return index != 0; }
};

// Word -> slot, open addressing: a plane of photos has millions of distinct
// words, and lookups are on the encoder's hot path. A slot holds its word,
// so that a probe reads one place; a new slot is the word and the rest of
// Slot{}, which its caller fills in so that it is used().
template <typename Slot>
class WordTable {
 public:
  // The table outgrows the caches, so passes over the plane ask for the
  // slot of a word a few words ahead.
  void prefetch(std::uint32_t word) const {
    if (!slots_.empty()) kvz::detail::prefetch(&slots_[slot_of(word)]);
  }

  const Slot* find(std::uint32_t word) const {
    if (slots_.empty()) return nullptr;
    for (std::size_t at = slot_of(word); slots_[at].used(); at = next(at)) {
      if (slots_[at].word == word) return &slots_[at];
    }
    return nullptr;
  }

  Slot& find_or_add(std::uint32_t word) {
    if (2 * (count_ + 1) > slots_.size()) grow();
    std::size_t at = slot_of(word);
    for (; slots_[at].used(); at = next(at)) {
      if (slots_[at].word == word) return slots_[at];
    }
    ++count_;
    slots_[at] = Slot{};
    slots_[at].word = word;
    return slots_[at];
  }

  std::span<const Slot> slots() const { return slots_; }

 private:
  // The product's top bits, which every bit of the word reaches.
  std::size_t slot_of(std::uint32_t word) const {
    return static_cast<std::size_t>((std::uint64_t{word} * 0x9E3779B97F4A7C15u) >> (64 - slot_bits_));
  }
  std::size_t next(std::size_t at) const { return (at + 1) & (slots_.size() - 1); }

  void grow() {
    std::vector<Slot> old(std::max<std::size_t>(1024, 2 * slots_.size()));
    old.swap(slots_);
    slot_bits_ = std::countr_zero(slots_.size());
    for (const Slot& slot : old) {
      if (!slot.used()) continue;
      std::size_t at = slot_of(slot.word);
      while (slots_[at].used()) at = next(at);
      slots_[at] = slot;
    }
  }

  std::vector<Slot> slots_;
  int slot_bits_ = 0;  // slots_.size() is 2 to this power
  std::size_t count_ = 0;
};

// Whether the 64 words from `at` on are all `word`, as in the long runs of
// flat areas: four words a step, stopping at the first other. Both halves
// of `twice` are the word, so the host's byte order does not matter.
bool continues_run(const std::uint8_t* at, std::uint32_t word) {
  const std::uint64_t twice = word * 0x100000001u;
  for (int i = 0; i < 64; i += 4, at += 16) {
    std::uint64_t first, second;
    std::memcpy(&first, at, 8);
    std::memcpy(&second, at + 8, 8);
    if (((first ^ twice) | (second ^ twice)) != 0) return false;
  }
  return true;
}

// Calls `visit(first_word, length)` for every run of equal words, after
// `ahead(word)` for the word kAhead words further on. Runs are found 64
// words at a time, as a mask of the words that start one, so that no
// branch hangs on a run's length: photos have runs of one, two or three
// words in no order that a branch predictor could learn.
constexpr std::uint64_t kAhead = 16;
template <typename Ahead, typename Visit>
void for_each_run(const std::uint8_t* words, std::uint64_t count, Ahead ahead, Visit visit) {
  std::uint64_t start = 0;  // of the run not yet visited
  for (std::uint64_t base = 0; base < count; base += 64) {
    const std::uint64_t end = std::min<std::uint64_t>(base + 64, count);
    if (base != 0 && end == base + 64 && continues_run(words + 4 * base, word_at(words + 4 * (base - 1)))) continue;
    std::uint64_t starts = 0;
    for (std::uint64_t w = std::max<std::uint64_t>(base, 1); w < end; ++w) {
      starts |= static_cast<std::uint64_t>(word_at(words + 4 * w) != word_at(words + 4 * (w - 1))) << (w - base);
    }
    for (; starts != 0; starts &= starts - 1) {
      const std::uint64_t next = base + static_cast<std::uint64_t>(std::countr_zero(starts));
      if (next + kAhead < count) ahead(word_at(words + 4 * (next + kAhead)));
      visit(word_at(words + 4 * start), next - start);
      start = next;
    }
  }
  if (count != 0) visit(word_at(words + 4 * start), count - start);
}

}  // namespace

std::vector<std::uint8_t> KV_WCodec_1st_encode(std::span<const std::uint8_t> plane, const FirstStageOptions& options,
                                               const DictionaryShape& shape) {
  const std::uint8_t* words = plane.data();
  const std::uint64_t word_count = plane.size() / 4;
  assert(word_count < (std::uint64_t{1} << 32));  // so a word's references fit 32 bits
  const std::uint64_t min_run = options.min_run;
  const auto qualifies = [&](std::uint64_t length) { return min_run != 0 && length >= min_run; };
  // The references that code a run: as many of max_run words as fit, then the rest.
  const std::uint64_t max_run = shape.max_run == 0 ? std::max<std::uint64_t>(word_count, 1) : shape.max_run;
  const auto for_each_piece = [max_run](std::uint64_t length, auto&& piece) {
    for (; length > max_run; length -= max_run) piece(max_run);
    piece(length);
  };

  WordTable<Candidate> candidates;
  if (min_run != 0) {
    for_each_run(
        words, word_count, [&](std::uint32_t word) { candidates.prefetch(word); },
        [&](std::uint32_t word, std::uint64_t length) {
          if (!qualifies(length)) return;
          Candidate& c = candidates.find_or_add(word);
          for_each_piece(length, [&](std::uint64_t piece) {
            ++c.references;
            c.saving += 5 * piece - count_code_bytes(piece - 1);
          });
        });
  }

  // Most used first; ties by saving and then by word, so the output is the same on every run.
  // A candidate that would not pay even with a one-byte index never enters.
  std::vector<Candidate> order;
  for (const Candidate& c : candidates.slots()) {
    if (c.used() && c.saving > c.references + 4) order.push_back(c);
  }
  std::sort(order.begin(), order.end(), [](const Candidate& a, const Candidate& b) {
    if (a.references != b.references) return a.references > b.references;
    if (a.saving != b.saving) return a.saving > b.saving;
    return a.word < b.word;
  });
  std::vector<std::uint32_t> dictionary;
  for (const Candidate& c : order) {
    if (shape.max_entries != 0 && dictionary.size() == shape.max_entries) break;
    const std::uint64_t cost = c.references * count_code_bytes(dictionary.size() + 1) + 4;
    if (c.saving > cost) dictionary.push_back(c.word);
  }
  // Within one-byte index codes the order is free: byte order gives like
  // words like indices, which the second stage codes as small XORs.
  if (dictionary.size() <= 254) {
    std::sort(dictionary.begin(), dictionary.end(), [](const std::uint32_t& a, const std::uint32_t& b) {
      const auto* x = reinterpret_cast<const std::uint8_t*>(&a);
      const auto* y = reinterpret_cast<const std::uint8_t*>(&b);
      return std::lexicographical_compare(x, x + 4, y, y + 4);
    });
  }
  // The dictionary is far smaller than the candidates: its own table keeps
  // the pass that codes the runs in the caches.
  WordTable<Entry> entries;
  for (std::size_t i = 0; i < dictionary.size(); ++i) {
    entries.find_or_add(dictionary[i]).index = static_cast<std::uint32_t>(i + 1);
  }

  // Words between references are literals: a stretch of the plane as it stands.
  std::vector<std::uint8_t> index, runs, literals;
  index.reserve(word_count + 4);
  literals.reserve(plane.size());
  std::uint64_t stretch = 0, at = 0;
  const auto end_stretch = [&] {
    if (at == stretch) return;
    index.resize(index.size() + (at - stretch), 0);
    literals.insert(literals.end(), words + 4 * stretch, words + 4 * at);
  };
  if (!dictionary.empty()) {
    runs.reserve(word_count);  // a run code takes no more bytes than its run has words
    for_each_run(
        words, word_count, [&](std::uint32_t word) { entries.prefetch(word); },
        [&](std::uint32_t word, std::uint64_t length) {
          const Entry* entry = qualifies(length) ? entries.find(word) : nullptr;
          if (entry != nullptr) {
            end_stretch();
            for_each_piece(length, [&](std::uint64_t piece) {
              put_count_code(index, entry->index);
              put_count_code(runs, piece - 1);
            });
            stretch = at + length;
          }
          at += length;
        });
  }
  at = word_count;
  end_stretch();
  index.insert(index.end(), words + 4 * word_count, words + plane.size());

  const std::uint64_t literal_start = 16 + 4 * dictionary.size() + index.size() + runs.size();
  if (options.align_literals) index.resize(index.size() + (4 - literal_start % 4) % 4, 0);  // never read

  std::vector<std::uint8_t> out(16 + 4 * dictionary.size());
  store_le32(out.data(), static_cast<std::uint32_t>(dictionary.size()));
  store_le32(out.data() + 4, static_cast<std::uint32_t>(index.size()));
  store_le32(out.data() + 8, static_cast<std::uint32_t>(runs.size()));
  for (std::size_t i = 0; i < dictionary.size(); ++i) std::memcpy(&out[16 + 4 * i], &dictionary[i], 4);
  out.reserve(out.size() + index.size() + runs.size() + literals.size());
  out.insert(out.end(), index.begin(), index.end());
  out.insert(out.end(), runs.begin(), runs.end());
  out.insert(out.end(), literals.begin(), literals.end());
  return out;
}

}  // namespace kvz::detail
