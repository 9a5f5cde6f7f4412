// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <random>

#include "codec/difftable.h"
#include "codec/plane_codec.h"
#include "common/bytes.h"
#include "encode/first_stage_encoder.h"
#include "encode/second_stage_encoder.h"
#include "kvz/decode.h"
#include "kvz/encode.h"
#include "test_support.h"

namespace {

using kvz::Error;
using kvz::Level;
using kvz::PlaneMode;
using kvz_test::Bytes;

constexpr std::size_t kBytesPerPixel[8] = {2, 3, 3, 3, 3, 4, 4, 4};
constexpr PlaneMode kModes[] = {PlaneMode::automatic, PlaneMode::first_stage, PlaneMode::second_stage};
constexpr Level kLevels[] = {Level::fast, Level::default_, Level::best};

// Where a colour type keeps its alpha byte in a pixel, or -1.
int alpha_byte(std::uint32_t type) {
  if (type == 3) return 2;
  if (type == 4) return 0;
  return type >= 5 ? 3 : -1;
}

enum class Kind { noise, flat, gradient, sprite };
constexpr Kind kKinds[] = {Kind::noise, Kind::flat, Kind::gradient, Kind::sprite};

// A frame of the kind: random bytes; one colour; smooth ramps across and
// down; or a few-coloured shape on a fully transparent border.
Bytes image(Kind kind, std::uint32_t w, std::uint32_t h, std::uint32_t type, std::mt19937& rng) {
  const std::size_t bpp = kBytesPerPixel[type];
  Bytes out(w * h * bpp);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &out[(y * w + x) * bpp];
      const bool border = x < w / 4 || x >= w - w / 4 || y < h / 4 || y >= h - h / 4;
      for (std::size_t c = 0; c < bpp; ++c) {
        switch (kind) {
          case Kind::noise: p[c] = static_cast<std::uint8_t>(rng()); break;
          case Kind::flat: p[c] = static_cast<std::uint8_t>(0x40 + 0x11 * c); break;
          case Kind::gradient: p[c] = static_cast<std::uint8_t>(3 * x + 5 * y + 40 * c); break;
          case Kind::sprite: p[c] = border ? 0 : static_cast<std::uint8_t>(((x / 3 + y / 2) % 3) * 70 + c); break;
        }
      }
      if (kind == Kind::sprite && alpha_byte(type) >= 0) p[alpha_byte(type)] = border ? 0 : 255;
    }
  }
  return out;
}

Bytes encode_ok(const Bytes& pixels, std::uint32_t w, std::uint32_t h, const kvz::EncodeOptions& options) {
  Bytes container;
  const kvz::Status status = kvz::encode(pixels, w, h, options, container);
  EXPECT_TRUE(status.ok()) << status.message();
  return container;
}

// Encodes, decodes and compares; checks that the header says what was asked.
void expect_round_trip(const Bytes& pixels, std::uint32_t w, std::uint32_t h, const kvz::EncodeOptions& options) {
  const Bytes container = encode_ok(pixels, w, h, options);
  kvz::Image image;
  const kvz::Status status = kvz::decode(container, image);
  ASSERT_TRUE(status.ok()) << status.message();
  ASSERT_EQ(image.pixels, pixels);
  const KVZns::DecoderInfo& info = image.header.info;
  EXPECT_EQ(info.Image.ColorType, static_cast<std::int32_t>(options.colour_type));
  EXPECT_EQ(info.IsAnimated, options.animation ? 1 : 0);
  if (options.animation) {
    EXPECT_EQ(info.FrameCount, options.animation->FrameCount);
    EXPECT_EQ(info.AnimWord18, options.animation->AnimWord18);
    EXPECT_EQ(info.AnimWord20, options.animation->AnimWord20);
    EXPECT_EQ(info.AnimByte22, options.animation->AnimByte22);
  }
  if (pixels.size() <= 47) {
    EXPECT_EQ(container.size(), static_cast<std::size_t>(info.HeaderSize) + pixels.size());  // stored raw
    return;
  }
  const bool two_planes = options.colour_type == 3 || options.colour_type == 4;
  if (options.colour_plane != PlaneMode::automatic) {
    EXPECT_EQ(info.IsRaw, 0);
    EXPECT_EQ(info.ColorPlaneMode, static_cast<std::int32_t>(options.colour_plane));
  }
  if (two_planes && options.alpha_plane != PlaneMode::automatic) {
    EXPECT_EQ(info.AlphaPlaneMode, static_cast<std::int32_t>(options.alpha_plane));
  }
}

TEST(EncoderRoundTrip, EveryColourTypePlaneModeAndKind) {
  // 1 pixel; the largest small frames (47 bytes at most) and the smallest
  // coded ones for 2, 3 and 4 bytes a pixel; odd and even widths; a frame
  // whose second stage spans several parse windows.
  const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{1, 1}, {23, 1}, {5, 3}, {11, 1},  {3, 8},
                                                           {4, 4}, {3, 4},  {5, 5}, {37, 29}, {96, 64}};
  std::mt19937 rng(7);
  int case_number = 0;
  for (std::uint32_t type = 0; type < 8; ++type) {
    const bool two_planes = type == 3 || type == 4;
    for (const PlaneMode colour : kModes) {
      for (const PlaneMode alpha : kModes) {
        if (!two_planes && alpha != PlaneMode::automatic) continue;
        for (const Kind kind : kKinds) {
          for (const auto& [w, h] : sizes) {
            kvz::EncodeOptions options;
            options.colour_type = type;
            options.colour_plane = colour;
            options.alpha_plane = alpha;
            options.level = kLevels[case_number++ % 3];
            SCOPED_TRACE(::testing::Message()
                         << "type " << type << ", modes " << int(colour) << "/" << int(alpha) << ", kind " << int(kind)
                         << ", " << w << " x " << h << ", level " << int(options.level));
            expect_round_trip(image(kind, w, h, type, rng), w, h, options);
          }
        }
      }
    }
  }
}

TEST(EncoderRoundTrip, RandomFrames) {
  std::mt19937 rng(2024);
  for (int i = 0; i < 300; ++i) {
    const std::uint32_t w = 1 + rng() % 90, h = 1 + rng() % 40, type = rng() % 8;
    kvz::EncodeOptions options;
    options.colour_type = type;
    options.colour_plane = kModes[rng() % 3];
    options.alpha_plane = kModes[rng() % 3];
    options.level = kLevels[rng() % 3];
    if (rng() % 3 == 0) options.animation = kvz::Animation{static_cast<std::uint16_t>(rng()), 2, 513, 9};
    SCOPED_TRACE(::testing::Message() << "frame " << i);
    expect_round_trip(image(kKinds[rng() % 4], w, h, type, rng), w, h, options);
  }
}

// The progress hook counts every step once, up to the total it states, and
// changes nothing of the output.
TEST(Encoder, ProgressCountsEveryStepUpToItsTotal) {
  std::mt19937 rng(5);
  for (const std::uint32_t type : {3u, 5u}) {
    for (const PlaneMode mode : kModes) {
      for (const Level level : kLevels) {
        SCOPED_TRACE(::testing::Message() << "type " << type << ", mode " << int(mode) << ", level " << int(level));
        const Bytes pixels = image(Kind::gradient, 40, 30, type, rng);
        kvz::EncodeOptions options;
        options.colour_type = type;
        options.colour_plane = options.alpha_plane = mode;
        options.level = level;
        const Bytes plain = encode_ok(pixels, 40, 30, options);
        std::vector<std::pair<std::uint32_t, std::uint32_t>> calls;
        options.progress = [&](std::uint32_t done, std::uint32_t total) { calls.emplace_back(done, total); };
        EXPECT_EQ(encode_ok(pixels, 40, 30, options), plain);
        ASSERT_FALSE(calls.empty());
        for (std::size_t i = 0; i < calls.size(); ++i) {
          EXPECT_EQ(calls[i].first, i + 1);
          EXPECT_EQ(calls[i].second, calls.size());
        }
      }
    }
  }
}

TEST(Encoder, RawColourDataWhereItIsSmallest) {
  std::mt19937 rng(3);
  for (const std::uint32_t type : {0u, 3u, 4u}) {
    const Bytes noise = image(Kind::noise, 40, 30, type, rng);
    kvz::EncodeOptions options;
    options.colour_type = type;
    kvz::Header header;
    ASSERT_TRUE(kvz::probe(encode_ok(noise, 40, 30, options), header).ok());
    EXPECT_EQ(header.info.IsRaw, 1) << "type " << type;
    ASSERT_TRUE(kvz::probe(encode_ok(image(Kind::flat, 40, 30, type, rng), 40, 30, options), header).ok());
    EXPECT_EQ(header.info.IsRaw, 0) << "type " << type;
  }
}

// The frame of the text's worked container: FF 00 00 FF sixteen times,
// colour type 5, 4 x 4. In plane mode 1 the encoder writes that container.
TEST(Encoder, WorkedContainerInPlaneModeOne) {
  Bytes pixels;
  for (int i = 0; i < 16; ++i) kvz_test::append(pixels, {0xFF, 0, 0, 0xFF});
  kvz::EncodeOptions options;
  options.colour_plane = PlaneMode::first_stage;
  const Bytes expected = kvz_test::cat(
      {kvz_test::header(5, 4, 4), {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0, 0, 0xFF, 1, 0x0F}});
  EXPECT_EQ(encode_ok(pixels, 4, 4, options), expected);
  options.colour_plane = PlaneMode::second_stage;
  expect_round_trip(pixels, 4, 4, options);
}

// The outputs of the two worked examples, coded again by each stage.
TEST(Encoder, WorkedExamplesCodedAgain) {
  const Bytes plane = {0x44, 0x33, 0x22, 0x11, 0x44, 0x33, 0x22, 0x11, 0x44, 0x33, 0x22,
                       0x11, 0x88, 0x77, 0x66, 0x55, 0xDD, 0xCC, 0xBB, 0xAA, 0xEE, 0xFF};
  for (const kvz::detail::FirstStageOptions options :
       {kvz::detail::FirstStageOptions{1, false}, kvz::detail::FirstStageOptions{0, true}}) {
    Bytes back(plane.size());
    EXPECT_EQ(kvz::detail::KV_WCodec_1st_decode(kvz::detail::KV_WCodec_1st_encode(plane, options), back, 11, 2), 22);
    EXPECT_EQ(back, plane);
  }
  const Bytes units = {0x11, 0x11, 0x22, 0x22, 0x34, 0x12, 0x37, 0x12, 0x34, 0x12, 0x37, 0x12,
                       0xEF, 0xBE, 0x3F, 0x12, 0x34, 0x12, 0x5A, 0x5A, 0x34, 0x12, 0x37, 0x12,
                       0x37, 0x13, 0x7B, 0x7B, 0x7B, 0x7B, 0x7B, 0x7B, 0xA1, 0xA2, 0xA3};
  for (const std::uint32_t open : {1u, 10u}) {
    Bytes back(units.size());
    EXPECT_EQ(kvz::detail::KV_WCodec_2nd_decode(kvz::detail::KV_WCodec_2nd_encode(units, {open, 8, 0}), back), 35);
    EXPECT_EQ(back, units);
  }
}

TEST(FirstStageEncoder, CountCodesTailsAndAlignment) {
  // 300 words that each come in three runs of 3 (index codes from 255 on take
  // two bytes), a run of 600 (a three-byte run code), and 0 to 3 tail bytes.
  Bytes plane;
  for (int round = 0; round < 3; ++round) {
    for (std::uint32_t v = 0; v < 300; ++v) {
      for (int r = 0; r < 3; ++r) kvz_test::append(plane, kvz_test::le32(v * 0x01010101u + 7));
    }
  }
  for (int r = 0; r < 600; ++r) kvz_test::append(plane, {9, 9, 9, 9});
  for (std::size_t tail = 0; tail < 4; ++tail) {
    Bytes p = plane;
    for (std::size_t t = 0; t < tail; ++t) p.push_back(static_cast<std::uint8_t>(0xE0 + t));
    for (const bool align : {false, true}) {
      const Bytes stream = kvz::detail::KV_WCodec_1st_encode(p, {1, align});
      Bytes back(p.size());
      ASSERT_EQ(kvz::detail::KV_WCodec_1st_decode(stream, back, static_cast<std::int32_t>(p.size()), 1),
                static_cast<std::int32_t>(p.size()));
      EXPECT_EQ(back, p);
      EXPECT_LT(stream.size(), p.size() / 4);  // the dictionary took the runs
      const std::uint64_t literals = 16 + 4 * std::uint64_t{kvz::detail::load_le32(&stream[0])} +
                                     kvz::detail::load_le32(&stream[4]) + kvz::detail::load_le32(&stream[8]);
      if (align) {
        EXPECT_EQ(literals % 4, 0u);
      }
    }
  }
}

// Runs are found 64 words at a time: runs that end just before, at and
// just after those steps, or span several, must each come out whole.
TEST(FirstStageEncoder, RunsAcrossTheSteps) {
  const std::uint32_t lengths[] = {1, 62, 1, 64, 65, 1, 127, 128, 200, 2, 3, 1};
  Bytes plane;
  for (std::size_t r = 0; r < std::size(lengths); ++r) {
    for (std::uint32_t w = 0; w < lengths[r]; ++w) kvz_test::append(plane, kvz_test::le32(r % 2 ? 0xA1A2A3A4u : 7u));
  }
  const Bytes stream = kvz::detail::KV_WCodec_1st_encode(plane, {1, false});
  // Both words are dictionary entries, so every run is a reference whose
  // run code is its length less one.
  ASSERT_EQ(kvz::detail::load_le32(&stream[0]), 2u);
  const std::size_t runs_at = 16 + 8 + kvz::detail::load_le32(&stream[4]);
  Bytes expected;
  for (const std::uint32_t length : lengths) expected.push_back(static_cast<std::uint8_t>(length - 1));
  EXPECT_EQ(Bytes(stream.begin() + static_cast<std::ptrdiff_t>(runs_at),
                  stream.begin() + static_cast<std::ptrdiff_t>(runs_at + kvz::detail::load_le32(&stream[8]))),
            expected);
}

// The finer shapes of a dictionary: each decodes back, with the entries and
// run codes its limits give.
TEST(FirstStageEncoder, ShapesOfTheDictionary) {
  constexpr std::uint32_t A = 0x0A0A0A0A, B = 0x0B0B0B0B, C = 0x0C0C0C0C;  // the same in either byte order
  Bytes plane;
  for (const std::uint32_t word : {A, A, A, A, A, B, C, C, A, A, A, B}) kvz_test::append(plane, kvz_test::le32(word));
  plane.push_back(0xEE);
  struct Case {
    kvz::detail::DictionaryShape shape;
    std::uint32_t entries;
    Bytes run_codes;
  };
  const Case cases[] = {
      {{}, 3, {4, 0, 1, 2, 0}},  {{2, 0}, 3, {1, 1, 0, 0, 1, 1, 0, 0}},
      {{1, 0}, 3, Bytes(12, 0)}, {{0, 1}, 1, {4, 2}},  // A: as many references as B, and saves more
      {{1, 2}, 2, Bytes(10, 0)},                       // A and B, ties by word
  };
  for (const Case& c : cases) {
    const Bytes stream = kvz::detail::KV_WCodec_1st_encode(plane, {1, false}, c.shape);
    Bytes back(plane.size());
    ASSERT_EQ(kvz::detail::KV_WCodec_1st_decode(stream, back, static_cast<std::int32_t>(plane.size()), 1),
              static_cast<std::int32_t>(plane.size()));
    EXPECT_EQ(back, plane);
    const std::uint32_t entries = kvz::detail::load_le32(&stream[0]);
    EXPECT_EQ(entries, c.entries);
    const std::size_t runs_at = 16 + 4 * std::size_t{entries} + kvz::detail::load_le32(&stream[4]);
    EXPECT_EQ(Bytes(stream.begin() + static_cast<std::ptrdiff_t>(runs_at),
                    stream.begin() + static_cast<std::ptrdiff_t>(runs_at + kvz::detail::load_le32(&stream[8]))),
              c.run_codes);
  }
}

TEST(SecondStageEncoder, SizesDistancesAndFlatAreas) {
  std::mt19937 rng(11);
  const auto random_bytes = [&](std::size_t n) {
    Bytes b(n);
    for (auto& v : b) v = static_cast<std::uint8_t>(rng());
    return b;
  };
  // A random run of 700 bytes repeated after 200 and after 70000 units: the
  // first within a 16-bit distance, the second beyond it.
  Bytes far = random_bytes(700);
  kvz_test::append(far, random_bytes(400 - 700 % 400));
  kvz_test::append(far, Bytes(far.begin(), far.begin() + 700));
  kvz_test::append(far, random_bytes(140000));
  kvz_test::append(far, Bytes(far.begin(), far.begin() + 700));
  const Bytes inputs[] = {random_bytes(16), random_bytes(17), random_bytes(31),
                          random_bytes(32), random_bytes(33), far};
  for (const Bytes& data : inputs) {
    // 1 and 4 open distances fit one vector of slots, 10 need two, 18 three
    // and 122 thirty-one; without
    // all the neighbours the parse has fewer fixed distances, and fewer
    // still for 4-byte pixels, where the shortest path keeps distance 1 to
    // start from and the greedy parse drops it; 3-byte pixels add distance 3;
    // and the greedy parse, with both.
    struct Parse {
      std::uint32_t open;
      bool all_neighbours, greedy;
      std::uint32_t pixel_bytes;
    };
    for (const auto& [open, all_neighbours, greedy, pixel_bytes] : {Parse{1, true, false, 1},
                                                                    {4, true, false, 1},
                                                                    {10, true, false, 1},
                                                                    {18, true, false, 1},
                                                                    {122, true, false, 1},
                                                                    {4, false, false, 1},
                                                                    {4, false, false, 4},
                                                                    {10, true, false, 3},
                                                                    {2, true, true, 1},
                                                                    {2, false, true, 1},
                                                                    {2, false, true, 4},
                                                                    {2, true, true, 3}}) {
      const kvz::detail::SecondStageOptions options{open, 8, 0, all_neighbours, greedy, pixel_bytes};
      Bytes back(data.size());
      const Bytes stream = kvz::detail::KV_WCodec_2nd_encode(data, options);
      EXPECT_EQ(kvz::detail::KV_WCodec_2nd_decode(stream, back), static_cast<std::int32_t>(data.size()));
      EXPECT_EQ(back, data) << data.size() << " bytes, " << open << " open distances, all neighbours " << all_neighbours
                            << ", greedy " << greedy << ", pixel bytes " << pixel_bytes;
      // The size a caller weighs candidates by is the size written.
      EXPECT_EQ(kvz::detail::second_stage_size(data, options), stream.size());
    }
  }
  // Found by the fuzzer: the second unit of a group reaches one unit farther
  // back than the first, here at distance 3 (the row of 5 less 2) in the
  // first block, and the weighed size must count it as the writer does.
  const Bytes near_start = {0x4B, 0x00, 0x00, 0xFF, 0x00, 0x23, 0x01, 0x00, 0xFF,
                            0xFF, 0x00, 0x32, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(kvz::detail::second_stage_size(near_start, {16, 3, 5}),
            kvz::detail::KV_WCodec_2nd_encode(near_start, {16, 3, 5}).size());
  // Flat data is eight-copy blocks, two bits for 16 bytes.
  const Bytes flat(1 << 16, 0x5A);
  EXPECT_LT(kvz::detail::KV_WCodec_2nd_encode(flat, {10, 8, 0}).size(), 12 + 4 + (flat.size() / 16) / 4 + 16);
}

// Groups that would each switch distance and hold two XOR units, block after
// block: the cheapest flagged block would then need a sixteenth bit, which the
// encoder never writes (debug builds check every flagged block it writes).
// Two distances that alternate group by group lead the shortest-path parse
// there; four in turn, with XORs drawn at random so that no longer pattern
// repeats, lead the greedy parse, which weighs two groups ahead.
TEST(SecondStageEncoder, NoFlaggedBlockOfFourBareSwitches) {
  constexpr std::uint32_t kRow = 40;
  struct Pattern {
    std::vector<std::size_t> distances;
    bool random_xors;
  };
  for (const Pattern& pattern : {Pattern{{2, kRow}, false}, Pattern{{2, 4, kRow - 2, kRow}, true}}) {
    std::mt19937 rng(5);
    std::vector<std::uint16_t> units(8 * 200);
    for (auto& u : units) u = static_cast<std::uint16_t>(rng());
    const auto entry = [&](std::size_t fixed) {
      return kvz::detail::difftableKVZ[pattern.random_xors ? rng() % 256 : fixed];
    };
    for (std::size_t k = kRow + 8; k + 1 < units.size(); k += 2) {
      const std::size_t d = pattern.distances[(k / 2) % pattern.distances.size()];
      units[k] = static_cast<std::uint16_t>(units[k - d] ^ entry(1 + (k % 5)));
      units[k + 1] = static_cast<std::uint16_t>(units[k + 1 - d] ^ entry(2 + (k % 7)));
    }
    Bytes data;
    for (const std::uint16_t u : units)
      kvz_test::append(data, {static_cast<std::uint8_t>(u), static_cast<std::uint8_t>(u >> 8)});
    for (const kvz::detail::SecondStageOptions& options :
         {kvz::detail::SecondStageOptions{1, 4, kRow}, {10, 4, kRow}, {2, 2, kRow, true, true}}) {
      Bytes back(data.size());
      const Bytes stream = kvz::detail::KV_WCodec_2nd_encode(data, options);
      EXPECT_EQ(kvz::detail::KV_WCodec_2nd_decode(stream, back), static_cast<std::int32_t>(data.size()));
      EXPECT_EQ(back, data);
      EXPECT_LT(stream.size(), data.size());  // smaller than literals: the XORs were found
    }
  }
}

TEST(EncoderArguments, RefusedWithTheirCode) {
  struct Case {
    std::uint32_t w, h, type;
    std::size_t bytes;
    PlaneMode colour;
    Level level;
    Error code;
  };
  const Case cases[] = {
      {0, 4, 5, 0, PlaneMode::automatic, Level::default_, Error::dimension_out_of_range},
      {4, 0, 5, 0, PlaneMode::automatic, Level::default_, Error::dimension_out_of_range},
      {65536, 1, 5, 65536 * 4, PlaneMode::automatic, Level::default_, Error::dimension_out_of_range},
      {4, 4, 8, 64, PlaneMode::automatic, Level::default_, Error::unsupported_color_type},
      {4, 4, 5, 64, static_cast<PlaneMode>(3), Level::default_, Error::unknown_plane_mode},
      {4, 4, 5, 64, PlaneMode::automatic, static_cast<Level>(3), Error::unknown_level},
      {4, 4, 5, 63, PlaneMode::automatic, Level::default_, Error::pixel_count_mismatch},
      {4, 4, 3, 49, PlaneMode::automatic, Level::default_, Error::pixel_count_mismatch},
      {65535, 65535, 5, 0, PlaneMode::automatic, Level::default_, Error::frame_too_large},
  };
  for (const Case& c : cases) {
    kvz::EncodeOptions options;
    options.colour_type = c.type;
    options.colour_plane = c.colour;
    options.level = c.level;
    Bytes container = {1, 2, 3};
    const Bytes pixels(c.bytes);
    const kvz::Status status = kvz::encode(pixels, c.w, c.h, options, container);
    EXPECT_EQ(status.code(), c.code) << kvz::error_name(c.code);
    EXPECT_FALSE(status.message().empty());
    EXPECT_TRUE(container.empty());
  }
}

}  // namespace
