#!/usr/bin/env bash
# Installs kvz into a temporary prefix, then builds and runs the consumer
# program of this folder against it: through find_package(kvz) and through
# pkg-config.
#
#   tests/consumer/run.sh            configures, builds and installs kvz twice
#                                    into one prefix, static (build/package-static)
#                                    and shared (build/package-shared), and checks
#                                    the consumer against each
#   tests/consumer/run.sh BUILD_DIR  installs that build (ctest runs it so) and
#                                    checks the consumer against it, with the
#                                    build's compiler and sanitizers
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
prefix="$(mktemp -d)"
trap 'rm -rf "$prefix"' EXIT

cache_value() { sed -n "s/^$2:[A-Z]*=//p" "$1/CMakeCache.txt"; }

cxx=""
flags=""
use_build() {
  cxx="$(cache_value "$1" CMAKE_CXX_COMPILER)"
  if [ "$(cache_value "$1" KVZ_SANITIZE)" = ON ]; then flags="-fsanitize=address,undefined"; fi
  cmake --install "$1" --prefix "$prefix" >/dev/null
}

# The consumer through find_package(kvz), static (OFF) or shared (ON).
check_cmake() {
  local out="$prefix/consumer-shared-$1"
  cmake -S "$here" -B "$out" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_CXX_FLAGS="$flags" -Dkvz_SHARED_LIBS="$1" >/dev/null
  cmake --build "$out" >/dev/null
  echo "consumer, find_package(kvz), shared=$1:"
  "$out/kvz_consumer"
}

# The consumer through pkg-config, as a plain Makefile would build it.
check_pkg_config() {
  local pc libdir
  pc="$(find "$prefix" -name kvz.pc -print -quit)"
  export PKG_CONFIG_PATH="$(dirname "$pc")"
  libdir="$(pkg-config --variable=libdir kvz)"
  # shellcheck disable=SC2046 # the flags are meant to split into words
  "$cxx" -std=c++20 $flags "$here/main.cpp" -o "$prefix/kvz_consumer_pc" $(pkg-config --cflags --libs kvz)
  echo "consumer, pkg-config kvz $(pkg-config --modversion kvz):"
  LD_LIBRARY_PATH="$libdir" "$prefix/kvz_consumer_pc"
}

# The installed tool and what makes it discoverable: it runs, its manual page
# renders without warnings and names every command, bash completes its
# commands and options, and file(1) names a KV container with its magic entry.
check_tool() {
  local kvz="$prefix/bin/kvz" page completion magic
  page="$(find "$prefix" -path '*/man1/kvz.1' -print -quit)"
  completion="$(find "$prefix" -path '*/bash-completion/completions/kvz' -print -quit)"
  magic="$(find "$prefix" -name kvz.magic -print -quit)"
  "$kvz" info "$root/examples/sample.kv"
  local warnings rendered
  warnings="$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)"
  [ -z "$warnings" ] || { echo "man -l $page: $warnings" >&2; return 1; }
  rendered="$(LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$page" 2>/dev/null)"
  for word in info check decode encode compare --png-level --json-lines "EXIT STATUS"; do
    grep -qe "$word" <<<"$rendered" || { echo "man page lacks $word" >&2; return 1; }
  done
  local completed
  completed="$(bash -c 'source /usr/share/bash-completion/bash_completion; source "$1"
    COMP_WORDS=(kvz "$2" "$3"); COMP_CWORD=2; COMP_LINE="kvz $2 $3"; COMP_POINT=${#COMP_LINE}
    _kvz; echo "${COMPREPLY[*]}"' _ "$completion" encode --l)"
  [ "$completed" = "--level" ] || { echo "completion of 'kvz encode --l': '$completed'" >&2; return 1; }
  completed="$(bash -c 'source /usr/share/bash-completion/bash_completion; source "$1"
    COMP_WORDS=(kvz "$2"); COMP_CWORD=1; COMP_LINE="kvz $2"; COMP_POINT=${#COMP_LINE}
    _kvz; echo "${COMPREPLY[*]}"' _ "$completion" c)"
  [ "$completed" = "check compare" ] || { echo "completion of 'kvz c': '$completed'" >&2; return 1; }
  local named
  named="$(file -b -m "$magic" "$root/examples/sample.kv")"
  echo "file: $named"
  [ "$named" = "KV raster container, 64 x 48, colour type 5" ] || return 1
}

if [ $# -ge 1 ]; then
  build="$(cd "$1" && pwd)"
  use_build "$build"
  check_cmake "$(cache_value "$build" BUILD_SHARED_LIBS)"
  check_pkg_config
  if [ "$(cache_value "$build" KVZ_BUILD_TOOLS)" != OFF ]; then check_tool; fi
else
  for shared in OFF ON; do
    kind=static
    [ "$shared" = ON ] && kind=shared
    build="$root/build/package-$kind"
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKVZ_WERROR=ON \
      -DBUILD_SHARED_LIBS="$shared" -DBUILD_TESTING=OFF -DKVZ_BUILD_TOOLS=OFF >/dev/null
    cmake --build "$build" >/dev/null
    use_build "$build"
  done
  check_cmake OFF
  check_cmake ON
  check_pkg_config
fi
