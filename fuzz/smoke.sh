#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The fuzz smoke of CI: builds the "fuzz" preset (clang, ASan, UBSan) and runs
# every fuzz target for about a minute (KVZ_FUZZ_SECONDS) from its seed corpus,
# as many at once as there are cores. Fails when any target fails; the input
# that made it fail is left in build/fuzz/smoke/<target>/.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${KVZ_FUZZ_SECONDS:-60}
jobs=${KVZ_FUZZ_JOBS:-$(nproc)}
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

out=build/fuzz/smoke
rm -rf "$out"
mkdir -p "$out"
targets=()
for exe in build/fuzz/fuzz/fuzz_*; do
  [ -x "$exe" ] && targets+=("$(basename "$exe")")
done

run() {
  local name=${1#fuzz_}
  mkdir -p "$out/$name/corpus"
  # Salvage starts from the whole containers of the frame target.
  local seeds=$name
  if [ "$name" = salvage ]; then seeds=frame; fi
  if [ -d "fuzz/corpus/$seeds" ]; then cp fuzz/corpus/"$seeds"/* "$out/$name/corpus/"; fi
  # The differential target also replays every input a fuzzer once failed on.
  if [ "$name" = differential ]; then cp tests/regression/* "$out/$name/corpus/"; fi
  "build/fuzz/fuzz/$1" -max_total_time="$seconds" -max_len=4096 -dict=fuzz/kvz.dict \
    -print_final_stats=1 -artifact_prefix="$out/$name/" "$out/$name/corpus" >"$out/$name.log" 2>&1
}

for t in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do sleep 1; done
  (if run "$t"; then echo 0; else echo 1; fi >"$out/${t#fuzz_}.status") &
done
wait

failed=0
for t in "${targets[@]}"; do
  name=${t#fuzz_}
  if [ "$(cat "$out/$name.status")" = 0 ]; then
    echo "fuzz smoke: $name ok, $(grep -m1 -o 'number_of_executed_units: [0-9]*' "$out/$name.log" | cut -d' ' -f2) runs"
  else
    echo "fuzz smoke: $name FAILED (log: $out/$name.log)"
    tail -n 40 "$out/$name.log"
    failed=1
  fi
done
exit $failed
