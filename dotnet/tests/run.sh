#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Makes the real files of the .NET test with the kvz tool and runs it:
# the sample, the sample encoded as each colour type, and the tool's raw
# decoded bytes of each.
#   run.sh TOOL SAMPLE MANIFEST DIR MONO TEST_EXE
set -euo pipefail
tool="$1" sample="$2" manifest="$3" dir="$4" mono="$5" test_exe="$6"
rm -rf "$dir"
mkdir -p "$dir"
cp "$sample" "$dir/sample.kv"
"$tool" decode "$sample" -o "$dir/sample.png" >/dev/null
for type in 0 1 2 3 4 5 6 7; do
  "$tool" encode "$dir/sample.png" --type "$type" --level fast -o "$dir/type$type.kv" >/dev/null
done
rm "$dir/sample.png"
"$tool" decode "$dir" --format raw -o "$dir" >/dev/null
"$mono" --debug "$test_exe" "$manifest" "$dir"
