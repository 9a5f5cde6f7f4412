#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# kvz.exe as a user runs it, in a cross build for Windows (under wine, the
# emulator, which maps SIGINT to Ctrl-C): bytes through stdin and stdout,
# names outside the ANSI code page, an existing output replaced only with -f,
# no input overwritten by another spelling of its name, and Ctrl-C leaving
# neither a temporary nor part of an output.
#   tests/cli/windows_cli.sh EMULATOR KVZ_EXE MAKE_SAMPLE_EXE SAMPLE_KV
set -uo pipefail
emulator=$1 kvz_exe=$2 make_sample=$3 sample=$4
dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT
cd "$dir"
failures=0
fail() { echo "FAILED: $*" >&2; failures=$((failures + 1)); }
kvz() { "$emulator" "$kvz_exe" "$@"; }

cp "$sample" shipped.kv
"$emulator" "$make_sample" fresh.kv || fail "kvz_make_sample"
kvz decode --format raw shipped.kv -o shipped.raw || fail "decode to a file"
[ "$(stat -c %s shipped.raw)" = $((64 * 48 * 4)) ] || fail "decoded size"
kvz decode --format raw fresh.kv -o fresh.raw && cmp -s shipped.raw fresh.raw || fail "the generator's sample decodes otherwise"
kvz decode --format raw shipped.kv -o - >stdout.raw && cmp -s shipped.raw stdout.raw || fail "binary stdout"
kvz decode --format raw - -o stdin.raw <shipped.kv && cmp -s shipped.raw stdin.raw || fail "binary stdin"

name='ünï€ 漢.kv'
cp shipped.kv "$name"
[ "$(kvz info "$name" | cut -d: -f1)" = "$name" ] || fail "a Unicode name in what info prints"
kvz decode "$name" -o 'ö ut.png' && [ -f 'ö ut.png' ] || fail "a Unicode output name"
kvz encode 'ö ut.png' -o 'ö ut.kv' && kvz decode --format raw 'ö ut.kv' -o 'ö ut.raw' && cmp -s shipped.raw 'ö ut.raw' ||
  fail "a round trip through Unicode names"

printf old >out.raw
err="$(kvz decode --format raw shipped.kv -o out.raw 2>&1)"
[ $? = 1 ] && [ "$err" = "kvz: out.raw: exists (use -f to overwrite)" ] && [ "$(cat out.raw)" = old ] ||
  fail "an existing output without -f: $err"
kvz decode -f --format raw shipped.kv -o out.raw && cmp -s shipped.raw out.raw || fail "an existing output with -f"

mkdir sub
for spelling in shipped.kv ./SHIPPED.KV 'sub\..\shipped.kv'; do
  err="$(kvz decode -f --format raw shipped.kv -o "$spelling" 2>&1)"
  [ $? = 1 ] && [[ "$err" == *"would overwrite the input shipped.kv" ]] || fail "the input as $spelling: $err"
done
cmp -s "$sample" shipped.kv || fail "an input overwritten"

# A decode long enough to be caught while it writes (256 MiB of pixels).
{ printf 'P6\n8192 8192\n255\n'; head -c $((8192 * 8192 * 3)) /dev/zero; } >big.ppm
kvz encode big.ppm -o big.kv && rm big.ppm || fail "encode a large image"
caught=0
for try in 1 2 3 4 5; do
  "$emulator" "$kvz_exe" decode --format raw big.kv -o big.raw &
  pid=$!
  for _ in $(seq 2000); do compgen -G '.kvz-*' >/dev/null && break; sleep 0.005; done
  kill -INT "$pid"
  wait "$pid"
  if [ -e big.raw ]; then
    [ "$(stat -c %s big.raw)" = $((8192 * 8192 * 4)) ] || fail "part of an output after Ctrl-C"
    rm big.raw
  else
    caught=$((caught + 1))
  fi
  ! compgen -G '.kvz-*' >/dev/null || fail "a temporary left after Ctrl-C: $(echo .kvz-*)"
  rm -f .kvz-*
  [ $caught -gt 0 ] && break
done
[ $caught -gt 0 ] || fail "no decode was caught by Ctrl-C in $try tries"

echo "$((failures == 0 ? 1 : 0)) passed, $failures failed"
[ $failures = 0 ]
