#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Line coverage of src/ under the fuzz corpora. Builds the fuzz targets with
# clang's source-based coverage, runs each target once over every input of
# its corpus (CORPORA/<target>/, fuzz/corpus by default), merges the profiles
# and prints llvm-cov's report for the files under src/.
#   fuzz/coverage.sh [CORPORA]
set -euo pipefail
cd "$(dirname "$0")/.."

corpora=$(realpath "${1:-fuzz/corpus}")
build=build/fuzz-coverage
cmake --preset fuzz -B "$build" -DCMAKE_CXX_FLAGS="-fprofile-instr-generate -fcoverage-mapping" >/dev/null
cmake --build "$build"

rm -rf "$build/profiles"
mkdir -p "$build/profiles"
objects=()
for exe in "$build"/fuzz/fuzz_*; do
  name=$(basename "$exe")
  [ -d "$corpora/${name#fuzz_}" ] || continue
  LLVM_PROFILE_FILE="$build/profiles/$name.profraw" "$exe" -runs=0 "$corpora/${name#fuzz_}" >/dev/null 2>&1
  objects+=(-object "$exe")
done
llvm-profdata-14 merge -sparse "$build"/profiles/*.profraw -o "$build/fuzz.profdata"
llvm-cov-14 report -instr-profile "$build/fuzz.profdata" "${objects[@]}" \
  -ignore-filename-regex="^(/usr/|$PWD/(include|fuzz|tests|tools|build)/)"
