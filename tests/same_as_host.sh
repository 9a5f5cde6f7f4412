#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# In a cross build: the target's kvz (under the emulator) writes the same
# containers as the host's kvz from the same images, for every colour type,
# level and plane mode tried, and decodes them to the same bytes.
#   tests/same_as_host.sh HOST_KVZ SAMPLE_KV IMAGE_BYTES EMULATOR... TARGET_KVZ
set -euo pipefail
host=$1 sample=$2 image_bytes=$3
shift 3
dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT
cd "$dir"
mkdir in
"$host" decode -q "$sample" -o in/sample.png
# An image of bytes with little order to them (a compressed file's), whose
# planes code neither like the sample's nor all alike.
{ printf 'P6\n96 64\n255\n'; head -c $((96 * 64 * 3)) "$image_bytes"; } >in/noise.ppm
runs=0 failures=0
for options in "--type 0" "--type 1" "--type 2" "--type 3" "--type 4" "--type 5" "--type 6" "--type 7" \
               "--level fast" "--level best" "--mode 1" "--mode 2"; do
  name=${options//[ -]/}
  "$host" encode -q $options in -o "host/$name" && "$@" encode -q $options in -o "target/$name" ||
    { echo "FAILED: encode $options" >&2; failures=$((failures + 1)); }
  runs=$((runs + 1))
done
diff -r host target || { echo "FAILED: the target's containers differ from the host's" >&2; failures=$((failures + 1)); }
"$host" decode -q -r --format raw host -o host-raw && "$@" decode -q -r --format raw host -o target-raw &&
  diff -r host-raw target-raw || { echo "FAILED: the target decodes the containers otherwise" >&2; failures=$((failures + 1)); }
echo "$((runs + 1 - failures)) passed, $failures failed"
[ $failures = 0 ]
