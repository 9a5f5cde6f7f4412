// SPDX-License-Identifier: MIT
// Decode speed on the image corpus that bench/corpus/fetch_corpus.sh gathers
// (and on two made-up planes that bound the first stage):
// kvz (whole containers of colour types 5 and 1 in plane modes 1 and 2, each
// coding stage alone, and the walk of the second stage's block decisions
// without output, which bounds that stage) against libspng, QOI and WebP lossless decoding the
// same images to RGBA, and memcpy and memset of the output as the bound, all
// in one run. Each benchmark decodes every image of a class once an iteration
// into one buffer, touched before timing, that every iteration reuses (kvz
// through one kvz::Decoder, which keeps its work memory too);
// "fresh/..." benchmarks map new memory for every image instead, and kvz
// decodes with the one-shot call, to show what first touching memory costs. Rates count decoded output bytes
// (bytes_per_second) and pixels (pixels_per_second).
//
//   kvz_decode_bench CORPUS_DIR [Google Benchmark flags]
//
// bench/decode_report.py turns the JSON output into ratios, the table in
// bench/README.md and the chart; bench/run_decode_bench.sh runs both.
#include <benchmark/benchmark.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "decode_set.h"

namespace {

using kvz_bench::Codec;
using kvz_bench::Coded;

struct Class {
  std::string name;
  std::vector<Coded> images;
  std::vector<std::uint8_t> out;  // large enough for any image of the class, reused
  std::int64_t pixels = 0;
};

std::vector<Coded> prepare_all(const std::vector<std::filesystem::path>& files) {
  std::vector<Coded> images(files.size());
  kvz_bench::run_on_a_few_threads(files.size(),
                                  [&](std::size_t i) { images[i] = kvz_bench::prepare(files[i], kvz_bench::kCodecs); });
  return images;
}

// Two made-up planes that bound the first stage: "flat" (one colour: long
// runs of one dictionary word) and "noise" (no word repeats: all literals).
std::vector<Class> synthetic() {
  constexpr std::uint32_t kSide = 2048;
  kvz_bench::Rgba flat{kSide, kSide, std::vector<std::uint8_t>(4 * kSide * kSide)};
  kvz_bench::Rgba noise = flat;
  std::uint32_t x = 1;
  for (std::size_t i = 0; i < flat.pixels.size(); ++i) {
    flat.pixels[i] = i % 4 == 3 ? 255 : static_cast<std::uint8_t>(40 * (i % 4 + 1));
    x = x * 1103515245u + 12345u;
    noise.pixels[i] = static_cast<std::uint8_t>(x >> 23);
  }
  std::vector<Class> classes;
  for (auto& [name, rgba] : {std::pair{"flat", &flat}, std::pair{"noise", &noise}}) {
    classes.push_back({name, {kvz_bench::prepare(name, *rgba, {}, kvz_bench::kCodecs)}, {}, 0});
  }
  return classes;
}

void count(benchmark::State& state, const Class& c, Codec codec) {
  std::int64_t bytes = 0;
  for (const Coded& image : c.images) bytes += static_cast<std::int64_t>(kvz_bench::output_bytes(image, codec));
  state.SetBytesProcessed(state.iterations() * bytes);
  state.counters["pixels_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations() * c.pixels), benchmark::Counter::kIsRate);
}

void reused(benchmark::State& state, Class& c, Codec codec) {
  kvz::Decoder decoder;  // keeps plane mode 2's work memory, as the output is kept
  for (auto _ : state) {
    for (const Coded& image : c.images) kvz_bench::decode(image, codec, c.out, &decoder);
    benchmark::ClobberMemory();
  }
  count(state, c, codec);
}

// New memory for every image, returned to the system after it.
void fresh(benchmark::State& state, const Class& c, Codec codec) {
  for (auto _ : state) {
    for (const Coded& image : c.images) {
      const std::size_t n = kvz_bench::output_bytes(image, codec);
      void* p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) throw std::runtime_error("mmap failed");
      kvz_bench::decode(image, codec, {static_cast<std::uint8_t*>(p), n});
      benchmark::ClobberMemory();
      munmap(p, n);
    }
  }
  count(state, c, codec);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR [benchmark flags]\n", argv[0]);
    return 2;
  }
  std::vector<Class> classes;
  try {
    for (const char* name : kvz_bench::kClasses) {
      const auto files = kvz_bench::class_files(argv[1], name);
      if (files.empty()) {
        std::fprintf(stderr, "no PNGs under %s/%s\n", argv[1], name);
        return 2;
      }
      classes.push_back({name, prepare_all(files), {}, 0});
    }
    for (Class& c : synthetic()) classes.push_back(std::move(c));
    for (Class& c : classes) {
      std::size_t largest = 0;
      for (const Coded& image : c.images) {
        c.pixels += std::int64_t{image.width} * image.height;
        for (const Codec codec : kvz_bench::kCodecs) {
          largest = std::max(largest, kvz_bench::output_bytes(image, codec));
        }
      }
      c.out.assign(largest, 0);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  for (Class& c : classes) {
    const bool made_up = c.name == "flat" || c.name == "noise";
    for (const Codec codec : kvz_bench::kCodecs) {
      // The made-up planes' streams are nearly all near an end, which the walk leaves out.
      if (made_up && codec == Codec::second_stage_walk) continue;
      benchmark::RegisterBenchmark((std::string(kvz_bench::codec_name(codec)) + "/" + c.name).c_str(),
                                   [&c, codec](benchmark::State& state) { reused(state, c, codec); })
          ->Unit(benchmark::kMillisecond);
    }
    for (const Codec codec : {Codec::kvz_ct5_pm2, Codec::kvz_ct5_pm1, Codec::qoi, Codec::memset}) {
      benchmark::RegisterBenchmark(("fresh/" + std::string(kvz_bench::codec_name(codec)) + "/" + c.name).c_str(),
                                   [&c, codec](benchmark::State& state) { fresh(state, c, codec); })
          ->Unit(benchmark::kMillisecond);
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
