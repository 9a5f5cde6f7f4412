// SPDX-License-Identifier: MIT
// Sizes and encode speed on the image corpus that bench/corpus/fetch_corpus.sh
// gathers: bits per pixel per class for kvz at each level, PNG (libspng at its
// defaults) and QOI, then encode speed of the same codecs, in one run.
//
//   kvz_corpus_bench CORPUS_DIR [--no-sizes] [Google Benchmark flags]
//
// --no-sizes leaves out the size table, which codes every image at every
// level, for a run of speeds alone.
// kvz frames are colour type 5, four bytes a pixel (blue, green, red, alpha),
// as the library's bitmap shows them; at the best level an opaque image
// takes colour type 1 (blue, green, red) when the default level codes it
// smaller so, as `kvz encode` does when the colour type is left to it. Every
// frame is decoded back and compared.
// Speeds count 4 bytes a pixel of input for every codec.
#define QOI_IMPLEMENTATION
#include <qoi.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "kvz/decode.h"
#include "kvz/encode.h"
#include "png_io.h"

namespace {

using kvz_bench::Rgba;

struct Picture {
  Rgba rgba;
  std::vector<std::uint8_t> frame;  // colour type 5
  std::vector<std::uint8_t> rgb;    // for QOI's 3 channels when opaque
  std::vector<std::uint8_t> bgr;    // colour type 1 when opaque
};

struct Class {
  std::string name;
  std::vector<Picture> pictures;
  std::uint64_t pixels = 0;
};

constexpr kvz::Level kLevels[] = {kvz::Level::fast, kvz::Level::default_, kvz::Level::best};
constexpr const char* kLevelNames[] = {"fast", "default", "best"};

Picture prepare(Rgba rgba) {
  Picture p{std::move(rgba), {}, {}, {}};
  p.frame.resize(p.rgba.pixels.size());
  for (std::size_t i = 0; i < p.frame.size(); i += 4) {
    p.frame[i] = p.rgba.pixels[i + 2];
    p.frame[i + 1] = p.rgba.pixels[i + 1];
    p.frame[i + 2] = p.rgba.pixels[i];
    p.frame[i + 3] = p.rgba.pixels[i + 3];
  }
  if (p.rgba.opaque()) {
    for (std::size_t i = 0; i < p.rgba.pixels.size(); i += 4) {
      p.rgb.insert(p.rgb.end(), p.rgba.pixels.begin() + static_cast<std::ptrdiff_t>(i),
                   p.rgba.pixels.begin() + static_cast<std::ptrdiff_t>(i) + 3);
      p.bgr.insert(p.bgr.end(), p.frame.begin() + static_cast<std::ptrdiff_t>(i),
                   p.frame.begin() + static_cast<std::ptrdiff_t>(i) + 3);
    }
  }
  return p;
}

std::vector<std::uint8_t> kvz_encode_as(const Picture& p, kvz::Level level, std::uint32_t colour_type) {
  kvz::EncodeOptions options;
  options.level = level;
  options.colour_type = colour_type;
  std::vector<std::uint8_t> container;
  const kvz::Status status =
      kvz::encode(colour_type == 1 ? p.bgr : p.frame, p.rgba.width, p.rgba.height, options, container);
  if (!status) {
    std::fprintf(stderr, "encode failed: %s\n", status.message().c_str());
    std::exit(1);
  }
  return container;
}

std::vector<std::uint8_t> kvz_encode(const Picture& p, kvz::Level level) {
  const bool three =
      level == kvz::Level::best && !p.bgr.empty() &&
      kvz_encode_as(p, kvz::Level::default_, 1).size() < kvz_encode_as(p, kvz::Level::default_, 5).size();
  return kvz_encode_as(p, level, three ? 1 : 5);
}

std::size_t qoi_size(const Picture& p) {
  const bool rgb = !p.rgb.empty();
  const qoi_desc desc{p.rgba.width, p.rgba.height, static_cast<unsigned char>(rgb ? 3 : 4), QOI_SRGB};
  int length = 0;
  std::unique_ptr<void, decltype(&free)> out(qoi_encode(rgb ? p.rgb.data() : p.rgba.pixels.data(), &desc, &length),
                                             free);
  return static_cast<std::size_t>(length);
}

std::vector<Class> load(const std::filesystem::path& root) {
  std::vector<Class> classes;
  for (const char* name : kvz_bench::kClasses) {
    Class c{name, {}, 0};
    for (const auto& file : kvz_bench::class_files(root, name)) {
      c.pictures.push_back(prepare(kvz_bench::read_png(file.string())));
      c.pixels += std::uint64_t{c.pictures.back().rgba.width} * c.pictures.back().rgba.height;
    }
    if (!c.pictures.empty()) classes.push_back(std::move(c));
  }
  return classes;
}

double bpp(std::uint64_t bytes, std::uint64_t pixels) {
  return 8.0 * static_cast<double>(bytes) / static_cast<double>(pixels);
}

// Prints the size table; returns the number of frames that did not decode back exactly.
int size_table(const std::vector<Class>& classes) {
  int mismatches = 0;
  std::printf(
      "| class | images | megapixels | PNG | QOI | kvz fast | kvz default | kvz best | best / PNG | best / QOI "
      "| default / best | fast / best |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  for (const Class& c : classes) {
    std::uint64_t png = 0, qoi = 0, kvz[3] = {};
    for (const Picture& p : c.pictures) {
      png += kvz_bench::encode_png(p.rgba).size();
      qoi += qoi_size(p);
      for (int l = 0; l < 3; ++l) {
        const std::vector<std::uint8_t> container = kvz_encode(p, kLevels[l]);
        kvz::Image image;
        const bool three = container[3] == 1;
        if (!kvz::decode(container, image) || image.pixels != (three ? p.bgr : p.frame)) ++mismatches;
        kvz[l] += container.size();
      }
    }
    const auto ratio = [](std::uint64_t a, std::uint64_t b) { return static_cast<double>(a) / static_cast<double>(b); };
    std::printf("| %s | %zu | %.1f | %.3f | %.3f | %.3f | %.3f | %.3f | %.3f | %.3f | %.3f | %.3f |\n", c.name.c_str(),
                c.pictures.size(), static_cast<double>(c.pixels) / 1e6, bpp(png, c.pixels), bpp(qoi, c.pixels),
                bpp(kvz[0], c.pixels), bpp(kvz[1], c.pixels), bpp(kvz[2], c.pixels), ratio(kvz[2], png),
                ratio(kvz[2], qoi), ratio(kvz[1], kvz[2]), ratio(kvz[0], kvz[2]));
  }
  std::printf("(bits per pixel; %d frames not decoded back exactly)\n\n", mismatches);
  std::fflush(stdout);
  return mismatches;
}

template <typename Encode>
void register_speed(const std::string& name, const Class& c, Encode encode) {
  benchmark::RegisterBenchmark(name.c_str(),
                               [&c, encode](benchmark::State& state) {
                                 for (auto _ : state) {
                                   for (const Picture& p : c.pictures) benchmark::DoNotOptimize(encode(p));
                                 }
                                 // In thousands, as the speeds are quoted: SetBytesProcessed would count in 1024s.
                                 state.counters["bytes_per_second"] =
                                     benchmark::Counter(static_cast<double>(state.iterations() * 4 * c.pixels),
                                                        benchmark::Counter::kIsRate, benchmark::Counter::kIs1000);
                               })
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const bool sizes = !(argc == 3 && std::string(argv[2]) == "--no-sizes");
  if (argc != (sizes ? 2 : 3)) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR [--no-sizes] [benchmark flags]\n", argv[0]);
    return 2;
  }
  const std::vector<Class> classes = load(argv[1]);
  if (classes.empty()) {
    std::fprintf(stderr, "no PNGs under %s/{photos,sprites,large}\n", argv[1]);
    return 2;
  }
  const int mismatches = sizes ? size_table(classes) : 0;
  for (const Class& c : classes) {
    register_speed("png/" + c.name, c, [](const Picture& p) { return kvz_bench::encode_png(p.rgba).size(); });
    register_speed("qoi/" + c.name, c, [](const Picture& p) { return qoi_size(p); });
    for (int l = 0; l < 3; ++l) {
      const kvz::Level level = kLevels[l];
      register_speed(std::string("kvz_") + kLevelNames[l] + "/" + c.name, c,
                     [level](const Picture& p) { return kvz_encode(p, level).size(); });
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return mismatches == 0 ? 0 : 1;
}
