// SPDX-License-Identifier: MIT
// Small builders for containers and plane streams used across the tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <random>
#include <vector>

namespace kvz_test {

using Bytes = std::vector<std::uint8_t>;

inline void append(Bytes& to, const Bytes& from) { to.insert(to.end(), from.begin(), from.end()); }

inline Bytes le32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 24)};
}

inline Bytes first(const Bytes& bytes, std::size_t count) {
  return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(count));
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) append(out, p);
  return out;
}

// A container header: 12 bytes for colour types 0-2, 16 with alpha, 24 animated.
inline Bytes header(std::uint8_t color_type, std::uint16_t width, std::uint16_t height, std::uint8_t byte4 = 0,
                    std::uint8_t byte5 = 0, std::uint32_t alpha_offset = 0) {
  Bytes h = {0x4B,
             0x56,
             0,
             color_type,
             byte4,
             byte5,
             static_cast<std::uint8_t>(width),
             static_cast<std::uint8_t>(width >> 8),
             static_cast<std::uint8_t>(height),
             static_cast<std::uint8_t>(height >> 8),
             0,
             0};
  const bool animated = byte4 & 0x80;
  if (animated || color_type > 2) append(h, le32(alpha_offset));
  if (animated) append(h, Bytes(8, 0));
  return h;
}

// A first-stage stream that stores every word of `plane` as a literal.
inline Bytes literal_first_stage(const Bytes& plane) {
  const std::size_t words = plane.size() / 4;
  Bytes index(words, 0);
  index.insert(index.end(), plane.begin() + 4 * words, plane.end());
  Bytes s = cat({le32(0), le32(static_cast<std::uint32_t>(index.size())), le32(0), le32(0), index});
  s.insert(s.end(), plane.begin(), plane.begin() + 4 * words);
  return s;
}

// Bits written as one sequence, each byte most significant bit first.
class BitWriter {
 public:
  void put(std::uint32_t value, int count) {
    for (int i = count - 1; i >= 0; --i) {
      if (used_ % 8 == 0) bytes_.push_back(0);
      if ((value >> i) & 1) bytes_.back() |= static_cast<std::uint8_t>(0x80 >> (used_ % 8));
      ++used_;
    }
  }
  const Bytes& bytes() const { return bytes_; }

 private:
  Bytes bytes_;
  int used_ = 0;
};

inline Bytes second_stage(const BitWriter& bits, const Bytes& byte_stream, const Bytes& word_stream,
                          std::uint32_t decoded_size) {
  return cat({le32(decoded_size), le32(static_cast<std::uint32_t>(bits.bytes().size())),
              le32(static_cast<std::uint32_t>(byte_stream.size())), bits.bytes(), byte_stream, word_stream});
}

// A second-stage stream that stores `data` (16 bytes or more) as literals.
inline Bytes literal_second_stage(const Bytes& data) {
  BitWriter bits;
  for (int group = 0; group < 3; ++group) bits.put(0b10101, 5);  // keep distance, two literals
  const std::size_t blocks = data.size() / 16;
  for (std::size_t b = 1; b < blocks; ++b) bits.put(0b00, 2);  // literal blocks
  Bytes words(data.begin(), data.begin() + 16 * blocks);
  Bytes trailing(data.begin() + 16 * blocks, data.end());
  return second_stage(bits, trailing, words, static_cast<std::uint32_t>(data.size()));
}

// A plane of `size` bytes with no repetition to speak of.
inline Bytes pattern(std::size_t size, std::uint8_t seed = 1) {
  Bytes b(size);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& v : b) {
    x = x * 1103515245u + 12345u;
    v = static_cast<std::uint8_t>(x >> 23);
  }
  return b;
}

// A first-stage stream of random items of every kind, long enough to reach
// the decoder's fast loop: literal words alone and in runs of up to 12, and
// references to a dictionary of `entries` words with index and run codes
// of 1 to 12 bytes (runs of up to 3000 repeats), then `tail` trailing bytes;
// with the plane it decodes to and where each item's codes are.
struct RandomFirstStage {
  struct Item {
    bool reference;
    std::size_t index_at, run_at;  // stream offsets of its codes (run_at for a reference)
    std::size_t first_word, words;
  };
  Bytes stream, plane;
  std::vector<Item> items;
};

inline void put_count_code(Bytes& to, std::uint32_t value) {
  for (; value >= 255; value -= 255) to.push_back(255);
  to.push_back(static_cast<std::uint8_t>(value));
}

inline RandomFirstStage random_first_stage(std::uint32_t seed, std::size_t words, std::size_t tail,
                                           std::uint32_t entries = 3000) {
  std::mt19937 rng(seed);
  const auto below = [&](std::uint32_t n) { return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(rng); };
  const Bytes dictionary = pattern(4 * entries, static_cast<std::uint8_t>(seed));
  Bytes index, runs, literals;
  RandomFirstStage r;
  const auto written = [&] { return r.plane.size() / 4; };
  while (written() < words) {
    if (below(3) == 0) {
      for (std::uint32_t n = 1 + below(below(2) ? 1 : 12); n > 0 && written() < words; --n) {
        r.items.push_back({false, index.size(), 0, written(), 1});
        index.push_back(0);
        const Bytes word = {static_cast<std::uint8_t>(below(256)), static_cast<std::uint8_t>(below(256)), 1, 2};
        append(literals, word);
        append(r.plane, word);
      }
      continue;
    }
    const std::uint32_t kind = below(20);
    const std::uint32_t v = 1 + below(kind < 12 ? std::min(entries, 254u) : entries);
    const std::uint32_t longest = kind < 10 ? 8 : kind < 16 ? 64 : kind < 19 ? 600 : 3000;
    const auto repeats = static_cast<std::uint32_t>(std::min<std::size_t>(below(longest), words - written() - 1));
    r.items.push_back({true, index.size(), runs.size(), written(), repeats + 1u});
    put_count_code(index, v);
    put_count_code(runs, repeats);
    for (std::uint32_t n = 0; n <= repeats; ++n)
      r.plane.insert(r.plane.end(), &dictionary[4 * v - 4], &dictionary[4 * v]);
  }
  for (std::size_t n = 0; n < tail; ++n) {
    index.push_back(static_cast<std::uint8_t>(0xE0 + n));
    r.plane.push_back(static_cast<std::uint8_t>(0xE0 + n));
  }
  for (auto& item : r.items) {
    item.index_at += 16 + dictionary.size();
    item.run_at += 16 + dictionary.size() + index.size();
  }
  r.stream = cat({le32(entries), le32(static_cast<std::uint32_t>(index.size())),
                  le32(static_cast<std::uint32_t>(runs.size())), le32(0), dictionary, index, runs, literals});
  return r;
}
}  // namespace kvz_test
