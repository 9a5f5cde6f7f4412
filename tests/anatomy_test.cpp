// SPDX-License-Identifier: MIT
// kvz::explain against the conformance vectors, cut containers and encoded
// pictures: its account covers every byte once, its refusals are decode's, and
// its tiles show where the bits went.
#include <gtest/gtest.h>

#include <kvz/anatomy.h>
#include <kvz/decode.h>
#include <kvz/encode.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <string>

#include "conformance/manifest.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The account's parts follow one another from byte 0 to the file's end.
void expect_account_covers(const kvz::Anatomy& a) {
  std::uint64_t at = 0;
  for (const kvz::AccountPart& p : a.account) {
    EXPECT_EQ(p.offset, at) << p.name;
    EXPECT_GT(p.bytes, 0u) << p.name;
    at += p.bytes;
  }
  EXPECT_EQ(at, a.file_bytes);
}

std::uint64_t part_bytes(const kvz::Anatomy& a, const std::string& name) {
  std::uint64_t bytes = 0;
  for (const kvz::AccountPart& p : a.account) bytes += p.name == name ? p.bytes : 0;
  return bytes;
}

std::vector<kvz_conformance::Vector> frames() {
  std::vector<kvz_conformance::Vector> frames;
  for (auto& v : kvz_conformance::load(KVZ_CONFORMANCE_MANIFEST)) {
    if (v.kind == "frame") frames.push_back(std::move(v));
  }
  return frames;
}

TEST(Anatomy, EveryConformanceContainerIsAccountedByteForByteWithDecodesOutcome) {
  const auto vectors = frames();
  ASSERT_GT(vectors.size(), 20u);
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.name);
    kvz::Anatomy a;
    const kvz::Status status = kvz::explain(v.bytes, a);
    kvz::Image image;
    const kvz::Status decoded = kvz::decode(v.bytes, image);
    EXPECT_EQ(status.code(), decoded.code()) << status.message();
    EXPECT_EQ(status.offset(), decoded.offset());
    EXPECT_EQ(a.status.code(), status.code());
    EXPECT_EQ(a.file_bytes, v.bytes.size());
    expect_account_covers(a);
    if (!status.ok()) continue;
    // A decoded frame: its header, its planes' parts and at most unused or
    // trailing bytes, never bytes not reached.
    EXPECT_EQ(part_bytes(a, "header"), static_cast<std::uint64_t>(a.header.info.HeaderSize));
    EXPECT_EQ(part_bytes(a, "not reached"), 0u);
    std::uint64_t planes = 0, decoded_bytes = 0;
    for (const kvz::PlaneAnatomy& p : a.planes) {
      planes += p.file_bytes;
      decoded_bytes += p.decoded_bytes;
    }
    EXPECT_EQ(a.header.info.HeaderSize + planes + part_bytes(a, "unused") + part_bytes(a, "trailing bytes"),
              v.bytes.size());
    EXPECT_GE(decoded_bytes, image.pixels.size());
    ASSERT_EQ(a.tile_bits.size(), std::size_t{a.tiles_across} * a.tiles_down);
    EXPECT_EQ(a.tiles_across, (a.header.width() + 7) / 8);
  }
}

// The two worked containers, part by part.
TEST(Anatomy, TheWorkedContainersPartByPart) {
  const auto vectors = frames();
  const auto find = [&](const std::string& name) {
    return std::find_if(vectors.begin(), vectors.end(), [&](const auto& v) { return v.name == name; })->bytes;
  };
  kvz::Anatomy one;
  ASSERT_TRUE(kvz::explain(find("4x4 colour type 5, plane mode 1"), one).ok());
  const std::vector<std::pair<std::string, std::uint64_t>> parts_one = {{"header", 16},
                                                                        {"plane: first-stage head", 16},
                                                                        {"plane: dictionary", 4},
                                                                        {"plane: index stream", 1},
                                                                        {"plane: run stream", 1}};
  ASSERT_EQ(one.account.size(), parts_one.size());
  for (std::size_t i = 0; i < parts_one.size(); ++i) {
    EXPECT_EQ(one.account[i].name, parts_one[i].first);
    EXPECT_EQ(one.account[i].bytes, parts_one[i].second);
  }
  ASSERT_EQ(one.planes.size(), 1u);
  const kvz::FirstStageAnatomy& f = one.planes[0].first;
  EXPECT_EQ(one.planes[0].mode, 1);
  EXPECT_EQ(f.dictionary_entries, 1u);
  EXPECT_EQ(f.entries_used, 1u);
  EXPECT_EQ(f.references, 1u);
  EXPECT_EQ(f.reference_words, 16u);
  EXPECT_EQ(f.literal_words, 0u);
  // 22 bytes of plane over 16 pixels; the header is in no tile.
  EXPECT_DOUBLE_EQ(one.planes[0].bits_per_pixel, 22 * 8 / 16.0);
  ASSERT_EQ(one.tile_bits.size(), 1u);
  EXPECT_DOUBLE_EQ(one.tile_bits[0], 6 * 8);  // dictionary entry, index and run codes

  kvz::Anatomy two;
  ASSERT_TRUE(kvz::explain(find("4x4 colour type 5, plane mode 2"), two).ok());
  const std::vector<std::pair<std::string, std::uint64_t>> parts_two = {{"header", 16},
                                                                        {"plane: second-stage head", 12},
                                                                        {"plane: bit stream", 3},
                                                                        {"plane: byte stream", 8},
                                                                        {"plane: word stream", 4}};
  ASSERT_EQ(two.account.size(), parts_two.size());
  for (std::size_t i = 0; i < parts_two.size(); ++i) {
    EXPECT_EQ(two.account[i].name, parts_two[i].first);
    EXPECT_EQ(two.account[i].bytes, parts_two[i].second);
  }
  const kvz::SecondStageAnatomy& s = two.planes[0].second;
  EXPECT_EQ(s.rebuilt_bytes, 22u);
  EXPECT_EQ(s.first_blocks, 1u);
  EXPECT_EQ(s.flagged_blocks + s.copy_blocks + s.literal_blocks, 0u);
  EXPECT_EQ(s.distance_kept + s.distance_from_byte + s.distance_from_word, 3u);
  EXPECT_EQ(s.copy_units + s.literal_units + s.xor_units, 6u);
  EXPECT_EQ(s.trailing_bytes, 6u);
  EXPECT_EQ(s.bytes_read, 8u);
  EXPECT_EQ(two.planes[0].first.stream_bytes, 22u);
  EXPECT_EQ(two.planes[0].first.reference_words, 16u);
}

// A container cut short at every length is refused as decode refuses it, and
// its account still covers every byte, with what was not reached at the end.
TEST(Anatomy, CutContainersAreRefusedAsDecodeRefusesThemAndStillAccounted) {
  for (const kvz::PlaneMode mode : {kvz::PlaneMode::first_stage, kvz::PlaneMode::second_stage}) {
    Bytes pixels(32 * 16 * 3);
    std::mt19937 random(7);
    for (std::size_t i = 0; i < pixels.size(); ++i)
      pixels[i] = i % 96 < 48 ? 0x40 : static_cast<std::uint8_t>(random());
    kvz::EncodeOptions options;
    options.colour_type = 3;  // both planes
    options.colour_plane = options.alpha_plane = mode;
    Bytes container;
    ASSERT_TRUE(kvz::encode(pixels, 32, 16, options, container).ok());
    for (std::size_t cut = 1; cut < container.size(); cut += 7) {
      SCOPED_TRACE(cut);
      const Bytes part(container.begin(), container.begin() + static_cast<std::ptrdiff_t>(cut));
      kvz::Anatomy a;
      const kvz::Status status = kvz::explain(part, a);
      kvz::Image image;
      const kvz::Status decoded = kvz::decode(part, image);
      EXPECT_EQ(status.code(), decoded.code());
      EXPECT_EQ(status.offset(), decoded.offset());
      EXPECT_EQ(status.message(), decoded.message());
      expect_account_covers(a);
      // A walk that stopped knows of no trailing bytes.
      if (!status.ok()) {
        EXPECT_EQ(part_bytes(a, "trailing bytes"), 0u);
      }
    }
  }
}

// Bits per pixel of the costliest and the cheapest tile.
std::pair<double, double> tile_range(const kvz::Anatomy& a) {
  double low = 1e300, high = 0;
  for (std::uint32_t ty = 0; ty < a.tiles_down; ++ty) {
    for (std::uint32_t tx = 0; tx < a.tiles_across; ++tx) {
      const double pixels = std::min(8u, a.header.width() - 8 * tx) * std::min(8u, a.header.height() - 8 * ty);
      const double bpp = a.tile_bits[ty * a.tiles_across + tx] / pixels;
      low = std::min(low, bpp);
      high = std::max(high, bpp);
    }
  }
  return {low, high};
}

TEST(Anatomy, AFlatPictureCostsLittleInEveryTileAndNoiseMuchInEvery) {
  const std::uint32_t W = 61, H = 37;  // edge tiles of other sizes
  Bytes flat(W * H * 4, 0x5A);
  Bytes noise(W * H * 4);
  std::mt19937 random(1);
  for (auto& b : noise) b = static_cast<std::uint8_t>(random());
  for (const kvz::PlaneMode mode : {kvz::PlaneMode::first_stage, kvz::PlaneMode::second_stage}) {
    SCOPED_TRACE(static_cast<int>(mode));
    kvz::EncodeOptions options;
    options.colour_plane = mode;
    Bytes container;
    kvz::Anatomy a;
    ASSERT_TRUE(kvz::encode(flat, W, H, options, container).ok());
    ASSERT_TRUE(kvz::explain(container, a).ok());
    EXPECT_LT(tile_range(a).second, 1.0);
    const double flat_total = std::accumulate(a.tile_bits.begin(), a.tile_bits.end(), 0.0);
    EXPECT_LE(flat_total, 8.0 * static_cast<double>(container.size()));

    ASSERT_TRUE(kvz::encode(noise, W, H, options, container).ok());
    ASSERT_TRUE(kvz::explain(container, a).ok());
    EXPECT_GT(tile_range(a).first, 30.0);  // 32 bits of noise a pixel, and the codes that carry them
    // Every bit of the planes' streams but their heads lands in a tile.
    const double total = std::accumulate(a.tile_bits.begin(), a.tile_bits.end(), 0.0);
    EXPECT_NEAR(total, 8.0 * static_cast<double>(a.planes[0].file_bytes), 8.0 * 4096);
  }
}

}  // namespace
