#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Instructions per decoded byte, counted by valgrind's callgrind: a stable
# figure where wall-clock times are noisy. For each class a few corpus images
# (every fourth photo, every twentieth sprite, every fifth large image) are decoded
# once by each codec, and only the decoding is counted (kvz_decode_count
# switches callgrind's instrumentation on around it).
#
#   bench/count_instructions.sh BUILD_DIR > instructions.tsv
#
# Prints one line per class and codec: class, codec, decoded bytes, instructions.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
count="$1/bench/kvz_decode_count"
corpus="$root/bench/corpus/images"
codecs=(kvz_ct5_pm2 kvz_ct5_pm1 kvz_ct1_pm2 second_stage first_stage_pm2 first_stage_pm1 qoi)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

pick() {  # pick CLASS STEP LIMIT: every STEP-th PNG of the class, at most LIMIT
  find "$corpus/$1" -name '*.png' | LC_ALL=C sort | awk -v step="$2" -v limit="$3" 'NR % step == 1 && n++ < limit'
}

printf 'class\tcodec\tbytes\tinstructions\n'
for class in photos sprites large; do
  case $class in
    photos) mapfile -t images < <(pick photos 4 3) ;;
    sprites) mapfile -t images < <(pick sprites 20 10) ;;
    large) mapfile -t images < <(pick large 5 9) ;;
  esac
  [[ ${#images[@]} -gt 0 ]] || continue
  for codec in "${codecs[@]}"; do
    bytes=$(valgrind --tool=callgrind --instr-atstart=no --collect-atstart=no \
      --callgrind-out-file="$out/$codec.$class" "$count" --codec "$codec" "${images[@]}" 2>/dev/null |
      awk '/^decoded_bytes/ {print $2}')
    instructions=$(awk '/^totals:/ {print $2}' "$out/$codec.$class")
    printf '%s\t%s\t%s\t%s\n' "$class" "$codec" "$bytes" "$instructions"
  done
done
