#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks that a shared libkvz exports the C interface and the public C++
# interface and nothing else, and that its SONAME carries the version.
#   tests/consumer/exports.sh path/to/libkvz.so
set -euo pipefail
lib="$1"
public='^(kvz_[a-z0-9_]+'
public+='|kvz::(probe|probe_header|probe_legacy|decode|decode_into|decode_legacy|decode_legacy_into|encode|explain'
public+='|error_name|error_description|layout_of_colour_type|bytes_per_pixel|has_alpha|to_rgb8|to_rgba8|from_rgba8)\(.*'
public+='|kvz::Decoder::.*'
public+='|((typeinfo|typeinfo name|vtable) for )?KVZns::(MyKVZ|Bitmap|DecodeError)\b.*)$'
symbols="$(nm -D --defined-only "$lib" | c++filt | cut -d' ' -f3-)"
stray="$(grep -Ev "$public" <<<"$symbols" || true)"
if [ -n "$stray" ]; then
  echo "$lib exports what is not public:" >&2
  echo "$stray" >&2
  exit 1
fi
c_count="$(grep -c '^kvz_' <<<"$symbols")"
cxx_count="$(grep -vc '^kvz_' <<<"$symbols")"
[ "$c_count" -gt 0 ] && [ "$cxx_count" -gt 0 ] || { echo "$lib: no C or no C++ exports" >&2; exit 1; }
soname="$(readelf -d "$lib" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')"
[[ "$soname" =~ ^libkvz\.so\.[0-9]+\.[0-9]+$ ]] || { echo "$lib: SONAME '$soname' lacks major.minor" >&2; exit 1; }
echo "$lib ($soname): $c_count C and $cxx_count C++ symbols, all public"
