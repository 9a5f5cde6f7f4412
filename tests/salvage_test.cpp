// SPDX-License-Identifier: MIT
// Salvage: a damaged container gives exactly the intact frame's first rows,
// the rest transparent black, and never a row that the intact frame does not
// have; an intact one decodes as decode does.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "kvz/kvz.h"
#include "test_support.h"

namespace {

using kvz::Error;
using kvz::PlaneMode;
using kvz_test::Bytes;

struct Frame {
  const char* name;
  std::uint32_t colour_type;
  PlaneMode colour, alpha;
};

// Flat areas (runs, copies), gradients and noise (literals), so that every
// kind of item and block, and the fast paths, take part.
Bytes picture(std::uint32_t width, std::uint32_t height, std::uint32_t pixel_bytes) {
  const Bytes noise = kvz_test::pattern(std::size_t{width} * height * pixel_bytes, 7);
  Bytes pixels(noise.size());
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      for (std::uint32_t b = 0; b < pixel_bytes; ++b) {
        const std::size_t at = (std::size_t{y} * width + x) * pixel_bytes + b;
        const std::uint32_t band = (y / 8 + x / 16) % 3;
        pixels[at] = band == 0 ? 40 : band == 1 ? static_cast<std::uint8_t>(x + b) : noise[at];
      }
    }
  }
  return pixels;
}

std::uint32_t pixel_bytes_of(std::uint32_t colour_type) { return colour_type == 0 ? 2 : colour_type <= 4 ? 3 : 4; }

Bytes encoded(const Frame& f, std::uint32_t width, std::uint32_t height) {
  kvz::EncodeOptions options;
  options.colour_type = f.colour_type;
  options.colour_plane = f.colour;
  options.alpha_plane = f.alpha;
  Bytes container;
  EXPECT_TRUE(kvz::encode(picture(width, height, pixel_bytes_of(f.colour_type)), width, height, options, container));
  return container;
}

constexpr std::uint32_t kWidth = 97, kHeight = 61;  // an odd width pads the alpha rows

const Frame kFrames[] = {
    {"one plane, mode 1", 5, PlaneMode::first_stage, PlaneMode::automatic},
    {"one plane, mode 2", 6, PlaneMode::second_stage, PlaneMode::automatic},
    {"colour type 0, mode 2", 0, PlaneMode::second_stage, PlaneMode::automatic},
    {"two planes, modes 1 and 1", 3, PlaneMode::first_stage, PlaneMode::first_stage},
    {"two planes, modes 2 and 2", 4, PlaneMode::second_stage, PlaneMode::second_stage},
    {"two planes, modes 1 and 2", 3, PlaneMode::first_stage, PlaneMode::second_stage},
    {"two planes, modes 2 and 1", 4, PlaneMode::second_stage, PlaneMode::first_stage},
};

// Salvages `intact` cut at `cuts` places, in order, and one byte short: each
// keeps exactly the intact rows it says, the rest zero, never fewer for a
// longer prefix. Returns how many kept some rows, and the rows of the last.
std::pair<std::uint32_t, std::uint32_t> check_cuts(const Bytes& intact, std::size_t cuts) {
  kvz::Image whole;
  EXPECT_TRUE(kvz::decode(intact, whole));
  const std::uint32_t height = whole.header.height();
  const std::size_t row_bytes = whole.pixels.size() / height;
  std::uint32_t last_rows = 0, partial = 0;
  std::vector<std::size_t> at;
  for (std::size_t cut = 20; cut < intact.size(); cut += intact.size() / cuts) at.push_back(cut);
  at.push_back(intact.size() - 1);
  for (const std::size_t cut : at) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    const Bytes damaged(intact.begin(), intact.begin() + static_cast<std::ptrdiff_t>(cut));
    kvz::Image image;
    kvz::SalvageReport report;
    const kvz::Status status = kvz::decode(damaged, image, report);
    EXPECT_FALSE(status.ok());
    EXPECT_EQ(status.code(), report.refusal.code());
    EXPECT_EQ(report.rows, height);
    EXPECT_LT(report.rows_salvaged, height);
    EXPECT_LE(report.bytes_used, cut);
    EXPECT_GE(report.rows_salvaged, last_rows);
    last_rows = report.rows_salvaged;
    if (report.rows_salvaged == 0) {
      EXPECT_TRUE(image.pixels.empty());
      continue;
    }
    ++partial;
    EXPECT_EQ(image.pixels.size(), whole.pixels.size());
    if (image.pixels.size() != whole.pixels.size()) continue;
    const auto kept = static_cast<std::ptrdiff_t>(report.rows_salvaged * row_bytes);
    EXPECT_TRUE(std::equal(image.pixels.begin(), image.pixels.begin() + kept, whole.pixels.begin()));
    EXPECT_TRUE(std::all_of(image.pixels.begin() + kept, image.pixels.end(), [](std::uint8_t b) { return b == 0; }));
  }
  return {partial, last_rows};
}

TEST(Salvage, CutFilesKeepExactlyTheIntactRowsAndNothingElse) {
  for (const Frame& f : kFrames) {
    SCOPED_TRACE(f.name);
    // Cuts in the last plane keep rows, and a file one byte short loses only
    // the row that its last literal word completes.
    const auto [partial, last_rows] = check_cuts(encoded(f, kWidth, kHeight), 23);
    EXPECT_GE(partial, 4u);
    EXPECT_EQ(last_rows, kHeight - 1);
  }
}

// Plane mode 2 with a rebuilt stream past its window, which has moved down
// before most cuts.
TEST(Salvage, CutsAfterTheWindowHasMoved) {
  const Frame f{"one plane, mode 2", 5, PlaneMode::second_stage, PlaneMode::automatic};
  const Bytes intact = encoded(f, 640, 600);
  // S, the rebuilt stream's size, well past the window of 384 KiB.
  ASSERT_GT(intact[16] | intact[17] << 8 | intact[18] << 16 | intact[19] << 24, 2 * 384 * 1024);
  const auto [partial, last_rows] = check_cuts(intact, 7);
  EXPECT_GE(partial, 6u);
  EXPECT_EQ(last_rows, 599u);
}

// Raw data shorter than its frame, which a decode turns away before
// decoding: the rows that are there.
TEST(Salvage, RawDataKeepsTheRowsThatAreThere) {
  const Bytes raw = kvz_test::pattern(2 * 30 * 20, 3);
  const Bytes colour_type_0 = kvz_test::cat({kvz_test::header(0, 30, 20, 0x20), raw});
  const Bytes small = kvz_test::cat({kvz_test::header(0, 3, 7), Bytes(raw.begin(), raw.begin() + 42)});
  for (const Bytes& intact : {colour_type_0, small}) {
    kvz::Image plain;
    const Bytes cut(intact.begin(), intact.end() - 7);
    EXPECT_EQ(kvz::decode(cut, plain).code(), Error::truncated_data);
    const auto [partial, last_rows] = check_cuts(intact, 5);
    EXPECT_GE(partial, 4u);
    const std::uint32_t row_bytes = intact.size() == colour_type_0.size() ? 60 : 6;
    EXPECT_EQ(last_rows, (intact.size() - 1 - 12) / row_bytes);
  }
}

TEST(Salvage, IntactFramesDecodeAsDecodeDoes) {
  for (const Frame& f : kFrames) {
    SCOPED_TRACE(f.name);
    const Bytes intact = encoded(f, kWidth, kHeight);
    kvz::Image whole, salvaged;
    kvz::SalvageReport report;
    ASSERT_TRUE(kvz::decode(intact, whole));
    ASSERT_TRUE(kvz::decode(intact, salvaged, report)) << report.refusal.message();
    EXPECT_EQ(salvaged.pixels, whole.pixels);
    EXPECT_EQ(report.rows_salvaged, kHeight);
    EXPECT_EQ(report.bytes_used, intact.size());
  }
}

TEST(Salvage, NothingToSalvageLeavesTheImageAsItWas) {
  const Bytes intact = encoded(kFrames[3], kWidth, kHeight);
  const std::size_t alpha_at = 16 + (intact[12] | intact[13] << 8 | intact[14] << 16 | std::size_t{intact[15]} << 24);
  Bytes before_start = intact;
  before_start[15] = 0xFF;  // an alpha-plane offset below 0
  struct Case {
    const char* name;
    Bytes container;
    Error error;
  };
  const Case cases[] = {
      {"empty", {}, Error::empty_input},
      {"cut inside the header", Bytes(intact.begin(), intact.begin() + 10), Error::truncated_header},
      {"bad magic", kvz_test::cat({Bytes{'V', 'K'}, Bytes(intact.begin() + 2, intact.end())}), Error::bad_magic},
      // The colour plane whole, the alpha plane's offset past the end.
      {"cut before the alpha plane", Bytes(intact.begin(), intact.begin() + static_cast<std::ptrdiff_t>(alpha_at)),
       Error::alpha_offset_outside},
      {"alpha plane before the container's start", before_start, Error::alpha_offset_outside},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kvz::Image image;
    image.pixels = {1, 2, 3};
    kvz::SalvageReport report;
    const kvz::Status status = kvz::decode(c.container, image, report);
    EXPECT_EQ(status.code(), c.error) << status.message();
    EXPECT_EQ(report.rows_salvaged, 0u);
    EXPECT_EQ(image.pixels, (Bytes{1, 2, 3}));
  }
}

TEST(Salvage, KeepsToTheLimitsOfADecode) {
  const Bytes intact = encoded(kFrames[4], kWidth, kHeight);
  const Bytes damaged(intact.begin(), intact.begin() + static_cast<std::ptrdiff_t>(intact.size() / 2));
  kvz::Image image;
  kvz::SalvageReport report;
  EXPECT_EQ(kvz::decode(damaged, image, report, kvz::Limits{4096}).code(), Error::limit_exceeded);
  EXPECT_EQ(report.rows_salvaged, 0u);
  EXPECT_TRUE(image.pixels.empty());
}

}  // namespace
