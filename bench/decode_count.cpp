// SPDX-License-Identifier: MIT
// Decodes the given images once with one codec, for valgrind's callgrind to
// count the instructions: only the decoding loop is instrumented and
// collected (run under --instr-atstart=no --collect-atstart=no), so that the
// count does not depend on encoding the inputs. Prints the decoded bytes.
//
//   valgrind --tool=callgrind --instr-atstart=no --collect-atstart=no
//            kvz_decode_count --codec kvz_ct5_pm2 IMAGE.png...
//
// bench/count_instructions.sh runs it for several codecs and prints
// instructions per decoded byte.
#include <valgrind/callgrind.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <vector>

#include "decode_set.h"

int main(int argc, char** argv) {
  CLI::App app{"Decodes images once with one codec, for instruction counts under callgrind"};
  std::string codec_name;
  std::vector<std::string> files;
  app.add_option("--codec", codec_name, "codec (kvz_ct5_pm2, qoi, ...)")->required();
  app.add_option("images", files, "PNG files")->required()->check(CLI::ExistingFile);
  CLI11_PARSE(app, argc, argv);

  try {
    const kvz_bench::Codec codec = kvz_bench::codec_named(codec_name);
    std::vector<kvz_bench::Coded> images;
    std::size_t largest = 0, total = 0;
    for (const std::string& file : files) {
      images.push_back(kvz_bench::prepare(file, {&codec, 1}));
      const std::size_t n = kvz_bench::output_bytes(images.back(), codec);
      largest = std::max(largest, n);
      total += n;
    }
    std::vector<std::uint8_t> out(largest, 0);
    CALLGRIND_START_INSTRUMENTATION;
    CALLGRIND_TOGGLE_COLLECT;
    kvz::Decoder decoder;
    for (const kvz_bench::Coded& image : images) kvz_bench::decode(image, codec, out, &decoder);
    CALLGRIND_TOGGLE_COLLECT;
    CALLGRIND_STOP_INSTRUMENTATION;
    std::printf("decoded_bytes %zu\n", total);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
