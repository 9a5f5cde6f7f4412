#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Makes the real files of the .NET test with the kvz tool, installs the
# assembly (`cmake --install --component dotnet`) into a prefix, and runs the
# test as a program would use that install: from a folder of its own, the
# assembly found through MONO_PATH, with no LD_LIBRARY_PATH. Mono must load
# the library the installed config names, under the prefix.
#   run.sh TOOL SAMPLE MANIFEST DIR MONO TEST_EXE CMAKE BUILD_DIR LIBDIR
set -euo pipefail
tool="$1" sample="$2" manifest="$3" dir="$4" mono="$5" test_exe="$6" cmake="$7" build="$8" libdir="$9"
rm -rf "$dir"
mkdir -p "$dir/files" "$dir/app"
cp "$sample" "$dir/files/sample.kv"
"$tool" decode "$sample" -o "$dir/sample.png" >/dev/null
for type in 0 1 2 3 4 5 6 7; do
  "$tool" encode "$dir/sample.png" --type "$type" --level fast -o "$dir/files/type$type.kv" >/dev/null
done
"$tool" decode "$dir/files" --format raw -o "$dir/files" >/dev/null

prefix="$dir/prefix"
"$cmake" --install "$build" --prefix "$prefix" --component dotnet >/dev/null
cp "$test_exe" "$dir/app/"
status=0
env -u LD_LIBRARY_PATH MONO_PATH="$prefix/$libdir/kvz/dotnet" MONO_LOG_LEVEL=info MONO_LOG_MASK=dll \
  "$mono" --debug "$dir/app/$(basename "$test_exe")" "$manifest" "$dir/files" >"$dir/log" 2>&1 || status=$?
grep -v '^Mono: ' "$dir/log" || true
[ "$status" -eq 0 ] || exit "$status"
loaded=$(sed -n "s/^Mono: DllImport loaded library '\(.*libkvz[^/]*\)'\.$/\1/p" "$dir/log" | sort -u)
if [ -z "$loaded" ] || [ "$(dirname "$loaded")" != "$prefix/$libdir" ]; then
  echo "FAILED: mono loaded '${loaded}', not the library under $prefix/$libdir" >&2
  exit 1
fi
