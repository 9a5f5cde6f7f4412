// SPDX-License-Identifier: MIT
// Decode speed on one thread and on two, against QOI decoding the same images
// to RGBA, in one run:
// - frames of one plane: the corpus's photos, sprites and large images as
//   colour type 5 in plane mode 2 ("kvz_ct5_pm2/..."), and crops of the
//   photos at a few sizes ("kvz_ct5_pm2/crops_N", N x N pixels), where
//   hand-overs weigh most;
// - frames of two planes: the sprites that have alpha as colour types 3 and 4
//   ("kvz_ct3/...", "kvz_ct4/...", plane modes chosen by the encoder), whose
//   alpha plane decodes beside the colour plane on two threads.
// Each decoded by a kvz::Decoder made for one thread and by one made for two;
// the planes in plane mode 2 also with their first stage on a second thread
// a chunk behind the second stage, which no Decoder does (it does not pay:
// docs/decode-speed.md), in the "in_turns/..." counters.
// Each benchmark decodes every image once an iteration into one reused buffer;
// rates count pixels (pixels_per_second) per second of wall time, since the
// outputs differ in size (3 or 4 bytes a pixel for kvz, 4 for QOI) and the
// side thread's time is not the calling thread's.
//
//   kvz_threads_bench CORPUS_DIR [Google Benchmark flags]
//
// "in_turns/..." runs one thread, two threads and QOI in turns and gives the
// ratios of their speeds as counters, which a shared machine's changing load
// disturbs less than the ratio of separate benchmarks; "parts/..." gives the
// shares of one thread's time that the two planes and the interleave take.
//
// The sprites with alpha go in three sets: all, up to 256 x 256 pixels
// ("small", where a hand-over between the threads weighs most) and larger.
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
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "decode_set.h"
#include "frame/decode_context.h"
#include "frame/plane_dispatch.h"
#include "frame/side_thread.h"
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
constexpr kvz_bench::Codec kSinglePlane[] = {kvz_bench::Codec::qoi, kvz_bench::Codec::kvz_ct5_pm2};
constexpr std::uint32_t kCropSides[] = {128, 256, 384, 512};

// The plane of a container of colour type 5 in plane mode 2, and the work
// memory of its two stages.
struct Plane {
  std::span<const std::uint8_t> stream;
  std::int32_t pixels;
  std::size_t work;
};

// A set of images as each decoder reads them: kvz containers and QOI files,
// and for one plane in plane mode 2 the plane alone.
struct Frames {
  std::vector<const std::vector<std::uint8_t>*> kvz;
  std::vector<const kvz_bench::Coded*> qoi;
  std::vector<Plane> planes;
  std::size_t most_work = 0;
  std::int64_t pixels = 0;

  void add(const std::vector<std::uint8_t>& container, const kvz_bench::Coded& image) {
    kvz.push_back(&container);
    qoi.push_back(&image);
    pixels += std::int64_t{image.width} * image.height;
  }

  void add_plane(const std::vector<std::uint8_t>& container, const kvz_bench::Coded& image) {
    add(container, image);
    KVZns::DecoderInfo info;
    if (kvz::detail::TevraDecCommon_QGetDecoderInfo(container, info) == 0) throw std::runtime_error("header");
    const std::span<const std::uint8_t> stream =
        std::span(container).subspan(static_cast<std::size_t>(info.HeaderSize));
    const auto work = static_cast<std::size_t>(kvz::detail::streamed_work_bytes(stream));
    planes.push_back({stream, static_cast<std::int32_t>(image.width * image.height), work});
    most_work = std::max(most_work, work);
  }
};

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

// Each image in `files` as colour type 5 in plane mode 2, and as QOI.
std::vector<kvz_bench::Coded> prepare_single(const std::vector<std::filesystem::path>& files) {
  std::vector<kvz_bench::Coded> images(files.size());
  kvz_bench::run_on_a_few_threads(files.size(),
                                  [&](std::size_t i) { images[i] = kvz_bench::prepare(files[i], kSinglePlane); });
  return images;
}

// The top left `side` x `side` pixels of each photo at least that large.
std::vector<kvz_bench::Coded> prepare_crops(const std::vector<std::filesystem::path>& files, std::uint32_t side) {
  std::vector<std::optional<kvz_bench::Coded>> prepared(files.size());
  kvz_bench::run_on_a_few_threads(files.size(), [&](std::size_t i) {
    const kvz_bench::Rgba rgba = kvz_bench::decode_png(kvz_bench::read_file(files[i].string()));
    if (rgba.width < side || rgba.height < side) return;
    kvz_bench::Rgba crop{side, side, {}};
    for (std::uint32_t y = 0; y < side; ++y) {
      const auto row = rgba.pixels.begin() + 4 * static_cast<std::ptrdiff_t>(std::size_t{y} * rgba.width);
      crop.pixels.insert(crop.pixels.end(), row, row + 4 * side);
    }
    prepared[i] = kvz_bench::prepare(files[i].filename().string(), crop, {}, kSinglePlane);
  });
  std::vector<kvz_bench::Coded> crops;
  for (std::optional<kvz_bench::Coded>& c : prepared) {
    if (c) crops.push_back(std::move(*c));
  }
  return crops;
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

void count_pixels(benchmark::State& state, const Frames& frames) {
  state.counters["pixels_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations() * frames.pixels), benchmark::Counter::kIsRate);
}

void decode_all(kvz::Decoder& decoder, const Frames& frames, std::vector<std::uint8_t>& out) {
  for (const std::vector<std::uint8_t>* container : frames.kvz) {
    if (!decoder.decode_into(*container, out)) throw std::runtime_error("a frame refused");
  }
  benchmark::ClobberMemory();
}

void decode_all_qoi(const Frames& frames, std::vector<std::uint8_t>& out) {
  for (const kvz_bench::Coded* image : frames.qoi) kvz_bench::decode(*image, kvz_bench::Codec::qoi, out);
  benchmark::ClobberMemory();
}

// The planes alone, their first stage on `relay`'s thread when given.
void decode_planes(const Frames& frames, kvz::detail::Relay* relay, std::vector<std::uint8_t>& work,
                   std::vector<std::uint8_t>& out) {
  for (const Plane& p : frames.planes) {
    if (!kvz::detail::KV_WCodec_2nd_1st_decode(p.stream, std::span(work).first(p.work), out, p.pixels, 4, nullptr,
                                               nullptr, nullptr, kvz::detail::best_block_kernel(), relay)) {
      throw std::runtime_error("a plane refused");
    }
  }
  benchmark::ClobberMemory();
}

void kvz_decode(benchmark::State& state, const Frames& frames, unsigned threads, std::vector<std::uint8_t>& out) {
  kvz::Decoder decoder(threads);
  for (auto _ : state) decode_all(decoder, frames, out);
  count_pixels(state, frames);
}

void qoi_decode(benchmark::State& state, const Frames& frames, std::vector<std::uint8_t>& out) {
  for (auto _ : state) decode_all_qoi(frames, out);
  count_pixels(state, frames);
}

// One thread, two threads and QOI in turns within every iteration, in an
// order that rotates, so that the load of a shared machine falls on all
// alike; the counters are the ratios of their speeds over the whole run. For
// one plane in plane mode 2 also the plane alone (no header) on one thread
// and with its first stage on a second thread ("stages_side_by_side").
void in_turns(benchmark::State& state, const Frames& frames, std::vector<std::uint8_t>& out) {
  kvz::Decoder one(1), two(2);
  kvz::detail::SideThread side;
  std::vector<std::uint8_t> work(frames.most_work);
  std::vector<std::function<void()>> decoders = {[&] { decode_all(one, frames, out); },
                                                 [&] { decode_all(two, frames, out); },
                                                 [&] { decode_all_qoi(frames, out); }};
  if (!frames.planes.empty()) {
    decoders.emplace_back([&] { decode_planes(frames, nullptr, work, out); });
    decoders.emplace_back([&] { decode_planes(frames, &side, work, out); });
  }
  std::vector<double> seconds(decoders.size());
  std::size_t turn = 0;
  for (auto _ : state) {
    for (std::size_t k = 0; k < decoders.size(); ++k) {
      const std::size_t d = (turn + k) % decoders.size();
      const auto start = std::chrono::steady_clock::now();
      decoders[d]();
      seconds[d] += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    ++turn;
  }
  state.counters["two_over_one"] = seconds[0] / seconds[1];
  state.counters["one_over_qoi"] = seconds[2] / seconds[0];
  state.counters["two_over_qoi"] = seconds[2] / seconds[1];
  if (!frames.planes.empty()) {
    state.counters["stages_side_by_side_over_one"] = seconds[3] / seconds[4];
    state.counters["stages_side_by_side_over_qoi"] = seconds[2] / seconds[4];
  }
}

// A set's benchmarks: one thread, two threads, QOI, and the three in turns.
void register_set(const std::string& name, const Frames& frames, std::vector<std::uint8_t>& out) {
  for (const unsigned threads : {1u, 2u}) {
    benchmark::RegisterBenchmark(
        (name + (threads == 1 ? "/one_thread" : "/two_threads")).c_str(),
        [&frames, &out, threads](benchmark::State& state) { kvz_decode(state, frames, threads, out); })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  benchmark::RegisterBenchmark(("qoi/" + name).c_str(),
                               [&frames, &out](benchmark::State& state) { qoi_decode(state, frames, out); })
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark(("in_turns/" + name).c_str(),
                               [&frames, &out](benchmark::State& state) { in_turns(state, frames, out); })
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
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
  std::vector<std::pair<std::string, std::vector<kvz_bench::Coded>>> singles;
  std::vector<std::uint8_t> out;
  try {
    for (const char* name : {"photos", "sprites", "large"}) {
      singles.emplace_back(name, prepare_single(kvz_bench::class_files(argv[1], name)));
    }
    const std::vector<std::filesystem::path> photos = kvz_bench::class_files(argv[1], "photos");
    for (const std::uint32_t side : kCropSides) {
      singles.emplace_back("crops_" + std::to_string(side), prepare_crops(photos, side));
    }
    sprites = prepare(kvz_bench::class_files(argv[1], "sprites"));
    if (sprites.empty()) {
      std::fprintf(stderr, "no sprites with alpha under %s/sprites\n", argv[1]);
      return 2;
    }
    std::size_t largest = 0;
    for (const auto& [name, images] : singles) {
      for (const kvz_bench::Coded& c : images) largest = std::max(largest, std::size_t{4} * c.width * c.height);
      std::fprintf(stderr, "%s: %zu images\n", name.c_str(), images.size());
    }
    for (const Sprite& s : sprites) largest = std::max(largest, std::size_t{4} * s.qoi.width * s.qoi.height);
    out.assign(largest, 0);
    std::fprintf(stderr, "%zu sprites with alpha\n", sprites.size());
    print_plane_modes(sprites);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  std::vector<std::pair<std::string, Frames>> sets;
  for (const auto& [name, images] : singles) {
    Frames frames;
    for (const kvz_bench::Coded& c : images) frames.add_plane(c.kvz[0], c);
    sets.emplace_back("kvz_ct5_pm2/" + name, std::move(frames));
  }
  std::vector<std::pair<std::string, std::vector<Sprite>>> sprite_sets(3);
  sprite_sets[0].first = "sprites", sprite_sets[1].first = "small", sprite_sets[2].first = "larger";
  for (Sprite& s : sprites) sprite_sets[std::size_t{s.qoi.width} * s.qoi.height <= 65536 ? 1 : 2].second.push_back(s);
  sprite_sets[0].second = std::move(sprites);
  for (const auto& [set, members] : sprite_sets) {
    for (int t = 0; t < 2; ++t) {
      Frames frames;
      for (const Sprite& s : members) frames.add(s.kvz[t], s.qoi);
      sets.emplace_back("kvz_ct" + std::to_string(kTypes[t]) + "/" + set, std::move(frames));
    }
  }
  for (const auto& [name, frames] : sets) register_set(name, frames, out);
  for (const auto& [set, members] : sprite_sets) {
    const std::vector<Sprite>& images = members;
    for (int t = 0; t < 2; ++t) {
      const std::string name = "kvz_ct" + std::to_string(kTypes[t]) + "/" + set;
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
