// SPDX-License-Identifier: MIT
// The frame encoder: header, plane layout and the choice of each plane's coding.
#include "encode/frame_encoder.h"

#include <algorithm>

#include "encode/first_stage_encoder.h"
#include "encode/header_writer.h"
#include "encode/second_stage_encoder.h"
#include "header/decoder_info.h"

namespace kvz::detail {
namespace {

using kvz::Level;
using kvz::PlaneMode;

// The most that a second-stage stream, or the alpha-plane offset, can state.
constexpr auto kMaxStreamSize = static_cast<std::uint64_t>(kMaxResult);

// A first-stage dictionary that a level tries.
struct Dictionary {
  std::uint32_t min_run;  // 0: no dictionary
  DictionaryShape shape = {};
};

// What a level tries for a plane: a first-stage stream for each of these
// dictionaries, weighed by the size that the `screen` parse gives a sample
// of the plane's rows; the `finals` lightest are then coded in full with
// `final`.
struct LevelPlan {
  std::vector<Dictionary> dictionaries;
  SecondStageOptions screen;
  std::size_t sample_every;  // one band of kBandRows rows in this many; 1: all rows
  std::size_t finals;
  SecondStageOptions final;
};

constexpr std::size_t kBandRows = 8;

// The 254 most used words, so that every index code is one byte; with each
// word its own item (or at most two words to an item) the index stream is
// an indexed image of the plane.
constexpr Dictionary kOneByteCodes{1, {0, 254}}, kIndexed{1, {1, 254}}, kIndexedPairs{1, {2, 254}};

LevelPlan plan(Level level) {
  constexpr SecondStageOptions greedy{2, 2, 0, false, true};
  switch (level) {
    case Level::fast: return {{{0}, {1}}, greedy, 32, 1, greedy};
    case Level::default_: return {{{0}, {1}, {4}, {16}}, {2, 2, 0}, 16, 1, {10, 8, 0}};
    case Level::best:
      return {{{0}, {1}, {2}, {4}, {16}, {64}, kOneByteCodes, kIndexed, kIndexedPairs}, greedy, 4, 1, {242, 64, 0}};
  }
  return {};
}

// One band of kBandRows rows in `every`, the bands one after another. The
// whole plane when it has too few bands for a sample to speak for it.
std::vector<std::uint8_t> sample_rows(std::span<const std::uint8_t> plane, std::size_t row_bytes, std::size_t every) {
  const std::size_t rows = plane.size() / row_bytes, band = kBandRows * row_bytes;
  if (every <= 1 || rows < every * kBandRows) return {plane.begin(), plane.end()};
  std::vector<std::uint8_t> sample;
  sample.reserve(plane.size() / every + band);
  for (std::size_t at = 0; at + band <= plane.size(); at += every * band) {
    sample.insert(sample.end(), plane.begin() + static_cast<std::ptrdiff_t>(at),
                  plane.begin() + static_cast<std::ptrdiff_t>(at + band));
  }
  return sample;
}

// A dictionary and its weight: the size of the sample's stream.
struct Weighed {
  Dictionary dictionary;
  std::uint64_t weight = 0;
  std::vector<std::uint8_t> encode(std::span<const std::uint8_t> plane) const {
    return KV_WCodec_1st_encode(plane, {dictionary.min_run, true}, dictionary.shape);
  }
};

struct CodedPlane {
  std::vector<std::uint8_t> bytes;
  int mode = 0;  // 1 or 2; 0 for raw bytes
};

// Codes one plane in the mode asked for, or the smallest way. `row_bytes` is
// the length of one row of the plane and `pixel_bytes` of one pixel, which
// tell the second stage where the neighbours of a unit are.
// Returns no bytes when plane mode 2 is asked for and cannot state the stream.
// The steps of coding a plane, for EncodeOptions::progress: each first-stage
// stream of the sample or the plane, and each second-stage stream.
std::uint32_t plane_steps(PlaneMode mode, Level level) {
  if (mode == PlaneMode::first_stage) return 1;
  const LevelPlan p = plan(level);
  return static_cast<std::uint32_t>(p.dictionaries.size() + 2 * p.finals);
}

struct Progress {
  const std::function<void(std::uint32_t, std::uint32_t)>& report;
  std::uint32_t total;
  std::uint32_t done = 0;
  void step(std::uint32_t steps = 1) {
    done += steps;
    if (report) report(done, total);
  }
};

CodedPlane code_plane(std::span<const std::uint8_t> plane, std::size_t row_bytes, std::size_t pixel_bytes,
                      PlaneMode mode, Level level, bool raw_allowed, Progress& progress) {
  CodedPlane best;
  const auto offer = [&](std::vector<std::uint8_t>&& bytes, int as) {
    if (best.bytes.empty() || bytes.size() < best.bytes.size()) best = {std::move(bytes), as};
  };
  if (mode == PlaneMode::first_stage) {
    CodedPlane first{KV_WCodec_1st_encode(plane, {1, false}), 1};
    progress.step();
    return first;
  }

  const LevelPlan p = plan(level);
  const auto row = static_cast<std::uint32_t>(row_bytes % 2 == 0 ? row_bytes / 2 : 0);
  // Automatic choice keeps the rebuilt stream to the decoder's default memory
  // limit; plane mode 2 asked for goes up to what the stream can state.
  const std::uint64_t limit = mode == PlaneMode::automatic ? kvz::Limits{}.max_memory_bytes : kMaxStreamSize;
  const std::vector<std::uint8_t> sample = sample_rows(plane, row_bytes, p.sample_every);
  const auto for_plane = [&](SecondStageOptions options) {
    options.row = row;
    options.pixel_bytes = static_cast<std::uint32_t>(pixel_bytes);
    return options;
  };
  const SecondStageOptions screen = for_plane(p.screen);
  std::vector<Weighed> weighed;
  for (const Dictionary& dictionary : p.dictionaries) {
    Weighed& w = weighed.emplace_back(Weighed{dictionary, 0});
    w.weight = second_stage_size(w.encode(sample), screen);
    progress.step();
  }
  std::stable_sort(weighed.begin(), weighed.end(),
                   [](const Weighed& a, const Weighed& b) { return a.weight < b.weight; });
  const SecondStageOptions final = for_plane(p.final);
  for (std::size_t i = 0; i < std::min(p.finals, weighed.size()); ++i) {
    std::vector<std::uint8_t> first = weighed[i].encode(plane);
    progress.step();
    if (first.size() > limit) {
      progress.step();
      continue;
    }
    // A stream of runs from one word on is as small as the first stage makes it on its own.
    const bool smallest = weighed[i].dictionary.min_run == 1 && weighed[i].dictionary.shape.max_run == 0 &&
                          weighed[i].dictionary.shape.max_entries == 0;
    if (smallest && mode == PlaneMode::automatic) offer(std::vector<std::uint8_t>(first), 1);
    offer(KV_WCodec_2nd_encode(first, final), 2);
    progress.step();
  }
  if (best.bytes.empty() && mode == PlaneMode::automatic) offer(KV_WCodec_1st_encode(plane, {1, false}), 1);

  if (raw_allowed && mode == PlaneMode::automatic && plane.size() <= best.bytes.size()) {
    return {{plane.begin(), plane.end()}, 0};
  }
  return best;
}

// The header's fields before the planes are coded.
HeaderFields frame_fields(std::uint16_t W, std::uint16_t H, const kvz::EncodeOptions& options) {
  return {W, H, options.colour_type, false, 1, 1, 0, options.animation};
}

// The header, then the coded planes.
std::vector<std::uint8_t> container(const HeaderFields& fields, std::span<const std::uint8_t> first,
                                    std::span<const std::uint8_t> second = {}) {
  std::vector<std::uint8_t> out = write_header(fields);
  out.reserve(out.size() + first.size() + second.size());
  out.insert(out.end(), first.begin(), first.end());
  out.insert(out.end(), second.begin(), second.end());
  return out;
}

}  // namespace

DecoderInfo encoded_header(std::uint16_t W, std::uint16_t H, const kvz::EncodeOptions& options) {
  DecoderInfo info;
  parse_header(write_header(frame_fields(W, H, options)), info);  // accepts: the fields are in range
  return info;
}

std::vector<std::uint8_t> TevraEncodeFrame(std::span<const std::uint8_t> pixels, std::uint16_t W, std::uint16_t H,
                                           const kvz::EncodeOptions& options) {
  HeaderFields fields = frame_fields(W, H, options);
  if (pixels.size() <= static_cast<std::size_t>(kSmallFrameBytes)) return container(fields, pixels);
  const int type = static_cast<int>(options.colour_type);
  const auto pixel_bytes = static_cast<std::size_t>(kColourTypes[options.colour_type].bits_per_pixel / 8);
  const bool two_plane = type == 3 || type == 4;
  Progress progress{options.progress, plane_steps(options.colour_plane, options.level) +
                                          (two_plane ? plane_steps(options.alpha_plane, options.level) : 0)};
  if (!two_plane) {
    const CodedPlane plane = code_plane(pixels, std::size_t{W} * pixel_bytes, pixel_bytes, options.colour_plane,
                                        options.level, type == 0, progress);
    if (plane.bytes.empty()) return {};
    fields.raw = plane.mode == 0;
    fields.colour_plane_mode = plane.mode == 2 ? 2 : 1;
    return container(fields, plane.bytes);
  }

  // Colour types 3 and 4: two colour bytes and one alpha byte a pixel, in
  // that order for type 3 and alpha first for type 4. Alpha rows are padded
  // to whole 16-bit units with a copy of their last byte, which codes best.
  const std::size_t colour_at = type == 3 ? 0 : 1, alpha_at = type == 3 ? 2 : 0;
  const auto alpha_row = static_cast<std::size_t>(alpha_row_bytes(W));
  std::vector<std::uint8_t> colour(2 * std::size_t{W} * H), alpha(alpha_row * H);
  for (std::size_t y = 0, k = 0; y < H; ++y) {
    for (std::size_t x = 0; x < W; ++x, ++k) {
      colour[2 * k] = pixels[3 * k + colour_at];
      colour[2 * k + 1] = pixels[3 * k + colour_at + 1];
      alpha[y * alpha_row + x] = pixels[3 * k + alpha_at];
    }
    if (W & 1) alpha[y * alpha_row + W] = alpha[y * alpha_row + W - 1];
  }
  const CodedPlane c = code_plane(colour, 2 * std::size_t{W}, 2, options.colour_plane, options.level, true, progress);
  const CodedPlane a = code_plane(alpha, alpha_row, 1, options.alpha_plane, options.level, false, progress);
  if (c.bytes.empty() || a.bytes.empty() || c.bytes.size() > kMaxStreamSize) return {};
  fields.raw = c.mode == 0;
  fields.colour_plane_mode = c.mode == 2 ? 2 : 1;
  fields.alpha_plane_mode = a.mode == 2 ? 2 : 1;
  fields.alpha_plane_offset = static_cast<std::uint32_t>(c.bytes.size());
  return container(fields, c.bytes, a.bytes);
}

}  // namespace kvz::detail
