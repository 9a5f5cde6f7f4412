#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The decode measurements from one command: builds the benchmarks (-O2, no
# machine-specific flags), gathers the corpus when it is not there yet, runs
# every decoder on it with repetitions, counts instructions under callgrind,
# and prints the speeds and ratios (medians of the repetitions).
#
#   bench/run_decode_bench.sh [BUILD_DIR] [Google Benchmark flags]
#
# Results: BUILD_DIR/decode_bench.json and BUILD_DIR/instructions.tsv; then
#   python3 bench/decode_report.py BUILD_DIR/decode_bench.json \
#     --instructions BUILD_DIR/instructions.tsv --readme bench/README.md --chart bench/decode_speed.png
# writes the table in bench/README.md and the chart.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-$root/build/bench}")
shift || true
corpus="$root/bench/corpus/images"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKVZ_BUILD_BENCH=ON \
  -DKVZ_BUILD_TESTS=OFF -DKVZ_BUILD_TOOLS=OFF >/dev/null
cmake --build "$build" --target kvz_decode_bench kvz_decode_count kvz_corpus_convert
[[ -d "$corpus/photos" ]] || "$root/bench/corpus/fetch_corpus.sh" "$build"

# Repetitions of all the benchmarks are interleaved at random, so that a
# busy spell of the machine does not fall on one decoder alone.
"$build/bench/kvz_decode_bench" "$corpus" --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=true \
  --benchmark_out="$build/decode_bench.json" --benchmark_out_format=json "$@"
"$root/bench/count_instructions.sh" "$build" > "$build/instructions.tsv"
python3 "$root/bench/decode_report.py" "$build/decode_bench.json" --instructions "$build/instructions.tsv"
