#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks that a shared libkvz exports the C interface and the public C++
# interface and nothing else, and that its SONAME carries the version; for
# Windows, that it is kvz.dll (the name DllImport("kvz") loads) and that its
# import library names it.
#   tests/consumer/exports.sh path/to/libkvz.so
#   tests/consumer/exports.sh path/to/kvz.dll path/to/libkvz.dll.a OBJDUMP
set -euo pipefail
lib="$1"
public='^(kvz_[a-z0-9_]+'
public+='|kvz::(probe|probe_header|probe_legacy|decode|decode_into|decode_legacy|decode_legacy_into|encode|explain'
public+='|error_name|error_description|block_kernel_name|layout_of_colour_type|bytes_per_pixel|has_alpha|to_rgb8|to_rgba8|from_rgba8)\(.*'
public+='|kvz::Decoder::.*'
public+='|((typeinfo|typeinfo name|vtable) for )?KVZns::(MyKVZ|Bitmap|DecodeError)\b.*)$'
if [[ "$lib" == *.dll ]]; then
  # The names of the DLL's export table.
  symbols="$("$3" -p "$lib" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/s/^\s*\[ *[0-9]*\] //p' | c++filt)"
else
  symbols="$(nm -D --defined-only "$lib" | c++filt | cut -d' ' -f3-)"
fi
stray="$(grep -Ev "$public" <<<"$symbols" || true)"
if [ -n "$stray" ]; then
  echo "$lib exports what is not public:" >&2
  echo "$stray" >&2
  exit 1
fi
c_count="$(grep -c '^kvz_' <<<"$symbols")"
cxx_count="$(grep -vc '^kvz_' <<<"$symbols")"
[ "$c_count" -gt 0 ] && [ "$cxx_count" -gt 0 ] || { echo "$lib: no C or no C++ exports" >&2; exit 1; }
if [[ "$lib" == *.dll ]]; then
  soname="$(basename "$lib")"
  [ "$soname" = kvz.dll ] || { echo "$lib: not named kvz.dll" >&2; exit 1; }
  grep -aqx kvz.dll <(strings -a "$2") || { echo "$2: does not import from kvz.dll" >&2; exit 1; }
else
  soname="$(readelf -d "$lib" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')"
  [[ "$soname" =~ ^libkvz\.so\.[0-9]+\.[0-9]+$ ]] || { echo "$lib: SONAME '$soname' lacks major.minor" >&2; exit 1; }
fi
echo "$lib ($soname): $c_count C and $cxx_count C++ symbols, all public"
