// SPDX-License-Identifier: MIT
// Native decode speed of given KV files, as the viewers decode them: the
// container alone, and the container with its pixels turned into RGBA (what
// the WebAssembly module's decode does). web/tests/bench.mjs runs this and the
// WebAssembly module on the same files and prints their ratios.
//
//   kvz_file_decode_bench FILE.kv... [Google Benchmark flags]
#include <benchmark/benchmark.h>

#include <kvz/decode.h>
#include <kvz/pixels.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void decode(benchmark::State& state, const std::vector<std::uint8_t>& bytes, bool rgba) {
  kvz::Image image;
  std::vector<std::uint8_t> out;
  for (auto _ : state) {
    if (!kvz::decode(bytes, image)) state.SkipWithError("refused");
    if (rgba) {
      const auto layout = *kvz::layout_of_colour_type(static_cast<std::uint32_t>(image.header.info.Image.ColorType));
      out.resize(image.pixels.size() / kvz::bytes_per_pixel(layout) * 4);
      kvz::to_rgba8(image.pixels, layout, {}, out);
    }
    benchmark::DoNotOptimize(image.pixels.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * image.header.decoded_size()));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    const std::vector<std::uint8_t> bytes = read_file(argv[i]);
    kvz::Header header;
    if (!kvz::probe(bytes, header)) {
      std::fprintf(stderr, "%s: not a KV container this library decodes\n", argv[i]);
      return 1;
    }
    const std::string name = std::filesystem::path(argv[i]).filename().string();
    // Each benchmark keeps a copy of the bytes.
    benchmark::RegisterBenchmark(("decode/" + name).c_str(), decode, bytes, false);
    benchmark::RegisterBenchmark(("decode+rgba/" + name).c_str(), decode, bytes, true);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
