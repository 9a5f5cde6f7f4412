// First-stage encoder.
//
// The plane's words are taken as runs of equal words. A run coded by
// reference costs the entry's index code plus a run code; coded as literals
// it costs five bytes a word (an index code 0 and the word). An entry costs
// its four dictionary bytes once. Entries are kept when the references save
// more than that, and get their indices in order of use, since index codes
// from 255 on take more than one byte.
#include "codec/first_stage_encoder.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace KVZns {
namespace {

// Bytes of the count code for `value`: 255 continues, so 254 is one byte and
// 255 is two.
std::uint64_t count_code_bytes(std::uint64_t value) { return value / 255 + 1; }

void put_count_code(std::vector<std::uint8_t>& out, std::uint64_t value) {
  for (; value >= 255; value -= 255) out.push_back(255);
  out.push_back(static_cast<std::uint8_t>(value));
}

void put_le32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint32_t word_at(const std::uint8_t* p) {
  std::uint32_t w;
  std::memcpy(&w, p, 4);  // compared and copied only, so the host byte order does not matter
  return w;
}

// A dictionary candidate: a word, the references that would use it, and the
// bytes they save before paying for their index codes and the entry.
struct Candidate {
  std::uint32_t word;
  std::uint64_t references = 0;
  std::uint64_t saving = 0;
  std::uint32_t index = 0;  // dictionary index once chosen, else 0
};

// Word -> candidate, open addressing: a plane of photos has millions of
// distinct words, and this table is on the encoder's hot path. A slot holds
// its word, so that a probe reads one place.
class CandidateTable {
 public:
  Candidate& find_or_add(std::uint32_t word) {
    if (2 * (candidates_.size() + 1) > slots_.size()) grow();
    std::size_t at = slot_of(word);
    for (; slots_[at].candidate != 0; at = (at + 1) & (slots_.size() - 1)) {
      if (slots_[at].word == word) return candidates_[slots_[at].candidate - 1];
    }
    candidates_.push_back(Candidate{word});
    slots_[at] = Slot{word, static_cast<std::uint32_t>(candidates_.size())};
    return candidates_.back();
  }

  const Candidate* find(std::uint32_t word) const {
    if (slots_.empty()) return nullptr;
    for (std::size_t at = slot_of(word); slots_[at].candidate != 0; at = (at + 1) & (slots_.size() - 1)) {
      if (slots_[at].word == word) return &candidates_[slots_[at].candidate - 1];
    }
    return nullptr;
  }

  std::vector<Candidate>& candidates() { return candidates_; }

 private:
  // The product's top bits, which every bit of the word reaches.
  std::size_t slot_of(std::uint32_t word) const {
    return static_cast<std::size_t>((std::uint64_t{word} * 0x9E3779B97F4A7C15u) >> (64 - slot_bits_));
  }

  void grow() {
    slots_.assign(std::max<std::size_t>(1024, 2 * slots_.size()), Slot{});
    slot_bits_ = std::countr_zero(slots_.size());
    for (std::size_t i = 0; i < candidates_.size(); ++i) {
      std::size_t at = slot_of(candidates_[i].word);
      while (slots_[at].candidate != 0) at = (at + 1) & (slots_.size() - 1);
      slots_[at] = Slot{candidates_[i].word, static_cast<std::uint32_t>(i + 1)};
    }
  }

  struct Slot {
    std::uint32_t word = 0;
    std::uint32_t candidate = 0;  // index + 1; 0 = empty
  };
  std::vector<Slot> slots_;
  int slot_bits_ = 0;  // slots_.size() is 2 to this power
  std::vector<Candidate> candidates_;
};

// Calls `visit(first_word, length)` for every run of equal words.
template <typename Visit>
void for_each_run(const std::uint8_t* words, std::uint64_t count, Visit visit) {
  for (std::uint64_t w = 0; w < count;) {
    const std::uint32_t word = word_at(words + 4 * w);
    std::uint64_t end = w + 1;
    while (end < count && word_at(words + 4 * end) == word) ++end;
    visit(word, end - w);
    w = end;
  }
}

}  // namespace

std::vector<std::uint8_t> KV_WCodec_1st_encode(std::span<const std::uint8_t> plane,
                                               const FirstStageOptions& options) {
  const std::uint8_t* words = plane.data();
  const std::uint64_t word_count = plane.size() / 4;
  const std::uint64_t min_run = options.min_run;
  const auto qualifies = [&](std::uint64_t length) { return min_run != 0 && length >= min_run; };

  CandidateTable table;
  if (min_run != 0) {
    for_each_run(words, word_count, [&](std::uint32_t word, std::uint64_t length) {
      if (!qualifies(length)) return;
      Candidate& c = table.find_or_add(word);
      ++c.references;
      c.saving += 5 * length - count_code_bytes(length - 1);
    });
  }

  // Most used first; ties by saving and then by word, so the output is the same on every run.
  // A candidate that would not pay even with a one-byte index never enters.
  std::vector<Candidate*> order;
  for (Candidate& c : table.candidates()) {
    if (c.saving > c.references + 4) order.push_back(&c);
  }
  std::sort(order.begin(), order.end(), [](const Candidate* a, const Candidate* b) {
    if (a->references != b->references) return a->references > b->references;
    if (a->saving != b->saving) return a->saving > b->saving;
    return a->word < b->word;
  });
  std::vector<Candidate*> chosen;
  for (Candidate* c : order) {
    const std::uint64_t cost = c->references * count_code_bytes(chosen.size() + 1) + 4;
    if (c->saving > cost) chosen.push_back(c);
  }
  // Within one-byte index codes the order is free: byte order gives like
  // words like indices, which the second stage codes as small XORs.
  if (chosen.size() <= 254) {
    std::sort(chosen.begin(), chosen.end(), [](const Candidate* a, const Candidate* b) {
      const std::uint8_t* x = reinterpret_cast<const std::uint8_t*>(&a->word);
      const std::uint8_t* y = reinterpret_cast<const std::uint8_t*>(&b->word);
      return std::lexicographical_compare(x, x + 4, y, y + 4);
    });
  }
  std::vector<std::uint32_t> dictionary;
  for (Candidate* c : chosen) {
    dictionary.push_back(c->word);
    c->index = static_cast<std::uint32_t>(dictionary.size());
  }

  // Words between references are literals: a stretch of the plane as it stands.
  std::vector<std::uint8_t> index, runs, literals;
  index.reserve(word_count + 4);
  literals.reserve(plane.size());
  std::uint64_t stretch = 0, at = 0;
  const auto end_stretch = [&] {
    index.resize(index.size() + (at - stretch), 0);
    literals.insert(literals.end(), words + 4 * stretch, words + 4 * at);
  };
  if (!dictionary.empty()) {
    for_each_run(words, word_count, [&](std::uint32_t word, std::uint64_t length) {
      const Candidate* c = qualifies(length) ? table.find(word) : nullptr;
      if (c != nullptr && c->index != 0) {
        end_stretch();
        put_count_code(index, c->index);
        put_count_code(runs, length - 1);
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
  put_le32(out.data(), static_cast<std::uint32_t>(dictionary.size()));
  put_le32(out.data() + 4, static_cast<std::uint32_t>(index.size()));
  put_le32(out.data() + 8, static_cast<std::uint32_t>(runs.size()));
  for (std::size_t i = 0; i < dictionary.size(); ++i) std::memcpy(&out[16 + 4 * i], &dictionary[i], 4);
  out.reserve(out.size() + index.size() + runs.size() + literals.size());
  out.insert(out.end(), index.begin(), index.end());
  out.insert(out.end(), runs.begin(), runs.end());
  out.insert(out.end(), literals.begin(), literals.end());
  return out;
}

}  // namespace KVZns
