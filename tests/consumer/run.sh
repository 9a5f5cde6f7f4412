#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs kvz into temporary prefixes, then builds and runs the consumer
# programs of this folder (C++, and C99 through the C interface) against them:
# through find_package(kvz) and through pkg-config (plain for a shared
# install, --static for a static one); an installed shared library must
# export the public interface alone; an install writes nothing outside its
# prefix; and builds the C++ one with kvz in its own tree (add_subdirectory).
#
#   tests/consumer/run.sh            configures, builds and installs kvz static
#                                    (build/package-static) and shared
#                                    (build/package-shared, BUILD_TESTING=OFF),
#                                    each into a prefix of its own and both into
#                                    one, and checks the consumer against each
#                                    and by add_subdirectory; then builds the
#                                    tool preset and checks its install. The
#                                    static build is configured as on a machine
#                                    with only a compiler and CMake: no package
#                                    is found.
#   tests/consumer/run.sh BUILD_DIR  installs that build (ctest runs it so) and
#                                    checks the consumer against it, with the
#                                    build's compiler and sanitizers
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
prefixes="$(mktemp -d)"
trap 'rm -rf "$prefixes"' EXIT
# The prefix that the checks below look in.
prefix=""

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
  install_build "$1"
}

# Installs a build into $prefix, and fails on any file it put elsewhere.
install_build() {
  cmake --install "$1" --prefix "$prefix" >/dev/null
  local outside
  outside="$(grep -v "^$prefix/" "$1/install_manifest.txt" || true)"
  [ -z "$outside" ] || { echo "cmake --install $1 --prefix $prefix wrote outside it:" >&2; echo "$outside" >&2; return 1; }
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

# The consumer through pkg-config, as a plain Makefile would build it: a
# shared install links with plain --libs, a static one with --static (the
# C++ runtime that a C program lacks), each against its own kind of library.
check_pkg_config() {
  local kind="$1" pc libdir static=""
  pc="$(find "$prefix" -name kvz.pc -print -quit)"
  export PKG_CONFIG_PATH="$(dirname "$pc")"
  libdir="$(pkg-config --variable=libdir kvz)"
  [ "$kind" = static ] && static=--static
  # shellcheck disable=SC2046 # the flags are meant to split into words
  "$cxx" -std=c++20 $flags "$here/main.cpp" -o "$prefix/kvz_consumer_pc" $(pkg-config --cflags --libs $static kvz)
  # shellcheck disable=SC2046
  "$cc" -std=c99 -Wall -Wextra -pedantic -Werror $flags "$here/main.c" -o "$prefix/kvz_consumer_c_pc" \
    $(pkg-config --cflags --libs $static kvz)
  local program needs wanted=yes
  [ "$kind" = static ] && wanted=no
  for program in "$prefix/kvz_consumer_pc" "$prefix/kvz_consumer_c_pc"; do
    needs=no
    if readelf -d "$program" | grep -q 'NEEDED.*\[libkvz\.so'; then needs=yes; fi
    [ "$needs" = "$wanted" ] || { echo "$program ($kind, pkg-config $static) needs libkvz.so: $needs" >&2; return 1; }
  done
  echo "consumer, pkg-config ${static:+$static }kvz $(pkg-config --modversion kvz), $kind:"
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
  # Built for the system's library folder (as a package for /usr is), the tool
  # has no run path; installed into this prefix, it needs LD_LIBRARY_PATH.
  local run=("$kvz")
  if ! readelf -d "$kvz" | grep -q '(RUNPATH)'; then
    run=(env LD_LIBRARY_PATH="$(dirname "$(find "$prefix" -name 'libkvz.so.*' -print -quit)")" "$kvz")
  fi
  "${run[@]}" info "$root/examples/sample.kv"
  local warnings rendered
  warnings="$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)"
  [ -z "$warnings" ] || { echo "man -l $page: $warnings" >&2; return 1; }
  rendered="$(LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$page" 2>/dev/null)"
  for word in info check decode encode explain compare --png-level --json-lines --heatmap "EXIT STATUS"; do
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
  completed="$(bash -c 'source /usr/share/bash-completion/bash_completion; source "$1"
    COMP_WORDS=(kvz "$2" "$3"); COMP_CWORD=2; COMP_LINE="kvz $2 $3"; COMP_POINT=${#COMP_LINE}
    _kvz; echo "${COMPREPLY[*]}"' _ "$completion" explain --h)"
  [ "$completed" = "--heatmap --help" ] || { echo "completion of 'kvz explain --h': '$completed'" >&2; return 1; }
  local named mime
  named="$(file -b -m "$magic" "$root/examples/sample.kv")"
  mime="$(file -b --mime-type -m "$magic" "$root/examples/sample.kv")"
  echo "file: $named ($mime)"
  [ "$named" = "KV raster container, 64 x 48, colour type 5" ] && [ "$mime" = image/x-kv ] || return 1
}

kind_of() { if [ "$(cache_value "$1" BUILD_SHARED_LIBS)" = ON ]; then echo shared; else echo static; fi; }

if [ $# -ge 1 ]; then
  build="$(cd "$1" && pwd)"
  prefix="$prefixes/install"
  use_build "$build"
  check_cmake "$(cache_value "$build" BUILD_SHARED_LIBS)"
  check_pkg_config "$(kind_of "$build")"
  check_exports
  if [ -x "$prefix/bin/kvz" ]; then check_tool; fi
else
  builds=()
  for shared in OFF ON; do
    kind=static
    options=("${no_packages[@]}")
    if [ "$shared" = ON ]; then kind=shared options=(-DBUILD_TESTING=OFF); fi
    build="$root/build/package-$kind"
    rm -f "$build/CMakeCache.txt"
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKVZ_WERROR=ON \
      -DBUILD_SHARED_LIBS="$shared" "${options[@]}" >/dev/null 2>&1
    cmake --build "$build" >/dev/null
    builds+=("$build")
  done
  # Each kind alone: pkg-config links with it, and a shared build's tool runs from its prefix.
  for build in "${builds[@]}"; do
    kind="$(kind_of "$build")"
    prefix="$prefixes/$kind"
    use_build "$build"
    check_pkg_config "$kind"
    if [ -x "$prefix/bin/kvz" ]; then check_tool; fi
  done
  prefix="$prefixes/shared"
  check_exports
  tests="$(find "$root/build/package-shared" -type f -executable -name '*_test*')"
  [ -z "$tests" ] || { echo "BUILD_TESTING=OFF built test programs: $tests" >&2; exit 1; }
  # Both kinds side by side: find_package(kvz) takes either.
  prefix="$prefixes/both"
  for build in "${builds[@]}"; do use_build "$build"; done
  check_cmake OFF
  check_cmake ON
  check_subdirectory
  # The README's tool build, installed as it is built.
  (cd "$root" && cmake --preset tool >/dev/null && cmake --build --preset tool >/dev/null)
  prefix="$prefixes/tool"
  install_build "$root/build/tool"
  check_tool
fi
