// SPDX-License-Identifier: MIT
// Decode speed of two-plane frames on one thread and on two: the corpus's
// sprites that have alpha, encoded at the default level (plane modes chosen
// by the encoder) as colour types 3 and 4, each decoded by a kvz::Decoder
// made for one thread and by one made for two (the alpha plane beside the
// colour plane), against QOI decoding the same images to RGBA, in one run.
// Each benchmark decodes every image once an iteration into one reused buffer;
// rates count pixels (pixels_per_second) per second of wall time, since the
// outputs differ in size (3 bytes a pixel for kvz, 4 for QOI) and the side
// thread's time is not the calling thread's.
//
//   kvz_threads_bench CORPUS_DIR [Google Benchmark flags]
//
// "in_turns/..." runs one thread, two threads and QOI in turns and gives the
// ratios of their speeds as counters, which a shared machine's changing load
// disturbs less than the ratio of separate benchmarks; "parts/..." gives the
// shares of one thread's time that the two planes and the interleave take.
//
// The sprites go in three sets: all, up to 256 x 256 pixels ("small", where a
// hand-over between the threads weighs most) and larger.
//
// Pin it to two cores, e.g. taskset -c 2,3, so that the side thread has one.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "decode_set.h"
#include "frame/decode_context.h"
#include "frame/plane_dispatch.h"
#include "header/decoder_info.h"
#include "kvz/decode.h"
#include "kvz/encode.h"
#include "kvz/pixels.h"

namespace {

struct Sprite {
  kvz_bench::Coded qoi;
  std::vector<std::uint8_t> kvz[2];  // colour types 3 and 4
};

constexpr std::uint32_t kTypes[] = {3, 4};
constexpr kvz_bench::Codec kQoi[] = {kvz_bench::Codec::qoi};

bool has_alpha(const kvz_bench::Rgba& rgba) {
  for (std::size_t i = 3; i < rgba.pixels.size(); i += 4) {
    if (rgba.pixels[i] != 255) return true;
  }
  return false;
}

std::vector<std::uint8_t> encode_as(const kvz_bench::Rgba& rgba, std::uint32_t type, const std::string& name) {
  const kvz::PixelLayout layout = type == 3 ? kvz::PixelLayout::colour16_alpha : kvz::PixelLayout::alpha_colour16;
  std::vector<std::uint8_t> frame(std::size_t{3} * rgba.width * rgba.height);
  kvz::from_rgba8(rgba.pixels, layout, {}, frame);
  kvz::EncodeOptions options;
  options.colour_type = type;
  std::vector<std::uint8_t> container;
  kvz::Image back;
  if (!kvz::encode(frame, rgba.width, rgba.height, options, container) || !kvz::decode(container, back) ||
      back.pixels != frame) {
    throw std::runtime_error(name + ": colour type " + std::to_string(type) + " does not decode back");
  }
  return container;
}

// The sprites with alpha.
std::vector<Sprite> prepare(const std::vector<std::filesystem::path>& files) {
  std::vector<std::optional<Sprite>> prepared(files.size());
  kvz_bench::run_on_a_few_threads(files.size(), [&](std::size_t i) {
    std::vector<std::uint8_t> png = kvz_bench::read_file(files[i].string());
    const kvz_bench::Rgba rgba = kvz_bench::decode_png(png);
    if (!has_alpha(rgba)) return;
    const std::string name = files[i].filename().string();
    Sprite s{kvz_bench::prepare(name, rgba, std::move(png), kQoi), {}};
    for (int t = 0; t < 2; ++t) s.kvz[t] = encode_as(rgba, kTypes[t], name);
    prepared[i] = std::move(s);
  });
  std::vector<Sprite> sprites;
  for (std::optional<Sprite>& s : prepared) {
    if (s) sprites.push_back(std::move(*s));
  }
  return sprites;
}

// How the encoder stored the planes: "colour mode/alpha mode" (raw colour as "raw").
void print_plane_modes(const std::vector<Sprite>& sprites) {
  for (int t = 0; t < 2; ++t) {
    std::map<std::string, int> modes;
    for (const Sprite& s : sprites) {
      KVZns::DecoderInfo info;
      if (kvz::detail::TevraDecCommon_QGetDecoderInfo(s.kvz[t], info) == 0) throw std::runtime_error("header");
      ++modes[(info.IsRaw == 1 ? std::string("raw") : std::to_string(info.ColorPlaneMode)) + "/" +
              std::to_string(info.AlphaPlaneMode)];
    }
    std::fprintf(stderr, "colour type %u, plane modes colour/alpha:", kTypes[t]);
    for (const auto& [mode, count] : modes) std::fprintf(stderr, " %s x %d", mode.c_str(), count);
    std::fprintf(stderr, "\n");
  }
}

void count_pixels(benchmark::State& state, const std::vector<Sprite>& sprites) {
  std::int64_t pixels = 0;
  for (const Sprite& s : sprites) pixels += std::int64_t{s.qoi.width} * s.qoi.height;
  state.counters["pixels_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations() * pixels), benchmark::Counter::kIsRate);
}

void decode_all(kvz::Decoder& decoder, const std::vector<Sprite>& sprites, int type, std::vector<std::uint8_t>& out) {
  for (const Sprite& s : sprites) {
    if (!decoder.decode_into(s.kvz[type], out)) throw std::runtime_error(s.qoi.name + ": refused");
  }
  benchmark::ClobberMemory();
}

void decode_all_qoi(const std::vector<Sprite>& sprites, std::vector<std::uint8_t>& out) {
  for (const Sprite& s : sprites) kvz_bench::decode(s.qoi, kvz_bench::Codec::qoi, out);
  benchmark::ClobberMemory();
}

void kvz_decode(benchmark::State& state, const std::vector<Sprite>& sprites, int type, unsigned threads,
                std::vector<std::uint8_t>& out) {
  kvz::Decoder decoder(threads);
  for (auto _ : state) decode_all(decoder, sprites, type, out);
  count_pixels(state, sprites);
}

void qoi_decode(benchmark::State& state, const std::vector<Sprite>& sprites, std::vector<std::uint8_t>& out) {
  for (auto _ : state) decode_all_qoi(sprites, out);
  count_pixels(state, sprites);
}

// One thread, two threads and QOI in turns within every iteration, in an
// order that rotates, so that the load of a shared machine falls on the three
// alike; the counters are the ratios of their speeds over the whole run.
void in_turns(benchmark::State& state, const std::vector<Sprite>& sprites, int type, std::vector<std::uint8_t>& out) {
  kvz::Decoder one(1), two(2);
  const std::function<void()> decoders[] = {[&] { decode_all(one, sprites, type, out); },
                                            [&] { decode_all(two, sprites, type, out); },
                                            [&] { decode_all_qoi(sprites, out); }};
  double seconds[3] = {};
  std::size_t turn = 0;
  for (auto _ : state) {
    for (std::size_t k = 0; k < 3; ++k) {
      const std::size_t d = (turn + k) % 3;
      const auto start = std::chrono::steady_clock::now();
      decoders[d]();
      seconds[d] += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    ++turn;
  }
  state.counters["two_over_one"] = seconds[0] / seconds[1];
  state.counters["one_over_qoi"] = seconds[2] / seconds[0];
  state.counters["two_over_qoi"] = seconds[2] / seconds[1];
}

// Where one thread's time goes: the colour plane and the alpha plane decoded
// alone (each into a plane buffer), and the whole frame, in turns; the
// counters are the planes' shares of the whole and the rest's (the
// interleave), and the most two threads could gain from them, with the colour
// plane and half the interleave on the calling thread.
void parts(benchmark::State& state, const std::vector<Sprite>& sprites, int type, std::vector<std::uint8_t>& out) {
  kvz::Decoder decoder;
  kvz::detail::Scratch scratch;
  kvz::detail::DecodeContext context;
  context.scratch = &scratch;
  std::vector<std::uint8_t> plane(out.size());
  double colour = 0, alpha = 0, whole = 0;
  const auto timed = [](double& seconds, const auto& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  for (auto _ : state) {
    for (const Sprite& s : sprites) {
      KVZns::DecoderInfo info;
      kvz::detail::TevraDecCommon_QGetDecoderInfo(s.kvz[type], info);
      const std::span<const std::uint8_t> data = std::span(s.kvz[type]).subspan(info.HeaderSize);
      const std::int32_t w = info.Image.Width, h = info.Image.Height;
      timed(colour, [&] { kvz::detail::KV_WCodec_decode(data, plane, h, w, 2, info.ColorPlaneMode, &context); });
      timed(alpha, [&] {
        kvz::detail::KV_WCodec_decode(data.subspan(static_cast<std::size_t>(info.AlphaPlaneOffset)), plane, h,
                                      (w + 1) >> 1, 2, info.AlphaPlaneMode, &context);
      });
      timed(whole, [&] {
        if (!decoder.decode_into(s.kvz[type], out)) throw std::runtime_error(s.qoi.name + ": refused");
      });
    }
    benchmark::ClobberMemory();
  }
  const double rest = whole - colour - alpha;
  state.counters["colour_share"] = colour / whole;
  state.counters["alpha_share"] = alpha / whole;
  state.counters["interleave_share"] = rest / whole;
  state.counters["two_threads_at_most"] = whole / (colour + rest / 2);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR [benchmark flags]\n", argv[0]);
    return 2;
  }
  std::vector<Sprite> sprites;
  std::vector<std::uint8_t> out;
  try {
    sprites = prepare(kvz_bench::class_files(argv[1], "sprites"));
    if (sprites.empty()) {
      std::fprintf(stderr, "no sprites with alpha under %s/sprites\n", argv[1]);
      return 2;
    }
    std::size_t largest = 0;
    for (const Sprite& s : sprites) largest = std::max(largest, std::size_t{4} * s.qoi.width * s.qoi.height);
    out.assign(largest, 0);
    std::fprintf(stderr, "%zu sprites with alpha\n", sprites.size());
    print_plane_modes(sprites);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  std::vector<std::pair<std::string, std::vector<Sprite>>> sets(3);
  sets[0].first = "sprites", sets[1].first = "small", sets[2].first = "larger";
  for (Sprite& s : sprites) sets[std::size_t{s.qoi.width} * s.qoi.height <= 65536 ? 1 : 2].second.push_back(s);
  sets[0].second = std::move(sprites);
  for (const auto& [set, members] : sets) {
    const std::vector<Sprite>& images = members;
    for (int t = 0; t < 2; ++t) {
      for (const unsigned threads : {1u, 2u}) {
        const std::string name =
            "kvz_ct" + std::to_string(kTypes[t]) + (threads == 1 ? "/one_thread/" : "/two_threads/") + set;
        benchmark::RegisterBenchmark(
            name.c_str(),
            [&images, &out, t, threads](benchmark::State& state) { kvz_decode(state, images, t, threads, out); })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
      }
    }
    benchmark::RegisterBenchmark(("qoi/" + set).c_str(),
                                 [&images, &out](benchmark::State& state) { qoi_decode(state, images, out); })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    for (int t = 0; t < 2; ++t) {
      const std::string name = "kvz_ct" + std::to_string(kTypes[t]) + "/" + set;
      benchmark::RegisterBenchmark(("in_turns/" + name).c_str(),
                                   [&images, &out, t](benchmark::State& state) { in_turns(state, images, t, out); })
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
      benchmark::RegisterBenchmark(("parts/" + name).c_str(),
                                   [&images, &out, t](benchmark::State& state) { parts(state, images, t, out); })
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
