#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs kvz into a temporary prefix, then builds and runs the consumer
# programs of this folder (C++, and C99 through the C interface) against it:
# through find_package(kvz) and through pkg-config; an installed shared
# library must export the public interface alone; and builds the C++ one with
# kvz in its own tree (add_subdirectory).
#
#   tests/consumer/run.sh            configures, builds and installs kvz twice
#                                    into one prefix, static (build/package-static)
#                                    and shared (build/package-shared), and checks
#                                    the consumer against each and by
#                                    add_subdirectory. The static build is
#                                    configured as on a machine with only a
#                                    compiler and CMake: no package is found.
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
cc=""
flags=""
use_build() {
  cxx="$(cache_value "$1" CMAKE_CXX_COMPILER)"
  # The library is C++ alone: a build that names no C compiler leaves the C consumer to cc.
  cc="$(cache_value "$1" CMAKE_C_COMPILER)"
  cc="${cc:-cc}"
  flags="$(cache_value "$1" CMAKE_CXX_FLAGS)"
  cmake --install "$1" --prefix "$prefix" >/dev/null
}

# The consumer through find_package(kvz), static (OFF) or shared (ON).
check_cmake() {
  local out="$prefix/consumer-shared-$1"
  cmake -S "$here" -B "$out" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_C_FLAGS="$flags" -Dkvz_SHARED_LIBS="$1" >/dev/null
  cmake --build "$out" >/dev/null
  echo "consumer, find_package(kvz), shared=$1:"
  "$out/kvz_consumer"
  "$out/kvz_consumer_c"
}

# The consumer through pkg-config, as a plain Makefile would build it.
check_pkg_config() {
  local pc libdir
  pc="$(find "$prefix" -name kvz.pc -print -quit)"
  export PKG_CONFIG_PATH="$(dirname "$pc")"
  libdir="$(pkg-config --variable=libdir kvz)"
  # shellcheck disable=SC2046 # the flags are meant to split into words
  "$cxx" -std=c++20 $flags "$here/main.cpp" -o "$prefix/kvz_consumer_pc" $(pkg-config --cflags --libs kvz)
  # shellcheck disable=SC2046
  "$cc" -std=c99 -Wall -Wextra -pedantic -Werror $flags "$here/main.c" -o "$prefix/kvz_consumer_c_pc" \
    $(pkg-config --cflags --libs --static kvz)
  echo "consumer, pkg-config kvz $(pkg-config --modversion kvz):"
  LD_LIBRARY_PATH="$libdir" "$prefix/kvz_consumer_pc"
  LD_LIBRARY_PATH="$libdir" "$prefix/kvz_consumer_c_pc"
}

# Every installed shared library exports the public interface alone.
check_exports() {
  local lib
  while IFS= read -r lib; do "$here/exports.sh" "$lib"; done < <(find "$prefix" -name 'libkvz.so.*.*.*')
}

# The consumer with kvz as a subdirectory of its project.
check_subdirectory() {
  local out="$prefix/consumer-subdirectory"
  cmake -S "$here/subdirectory" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$out" >/dev/null
  echo "consumer, add_subdirectory(kvz):"
  "$out/kvz_consumer"
}

# What a machine without the packages of the tests and the tool finds.
no_packages=()
for p in GTest nlohmann_json CLI11 PkgConfig benchmark; do no_packages+=("-DCMAKE_DISABLE_FIND_PACKAGE_$p=ON"); done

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
  check_exports
  if [ -x "$prefix/bin/kvz" ]; then check_tool; fi
else
  for shared in OFF ON; do
    kind=static
    options=("${no_packages[@]}")
    if [ "$shared" = ON ]; then kind=shared options=(-DKVZ_BUILD_TESTS=OFF -DKVZ_BUILD_TOOLS=OFF); fi
    build="$root/build/package-$kind"
    rm -f "$build/CMakeCache.txt"
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKVZ_WERROR=ON \
      -DBUILD_SHARED_LIBS="$shared" "${options[@]}" >/dev/null 2>&1
    cmake --build "$build" >/dev/null
    use_build "$build"
  done
  check_cmake OFF
  check_cmake ON
  check_pkg_config
  check_exports
  check_subdirectory
fi
