#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the target libraries that Debian has no multiarch package of for a
# cross preset, from Debian's source packages (apt-get source), into
# build/deps/<preset>, which the preset searches first:
#   libspng and zlib, static (the programs carry them), for every target:
#             Debian's s390x zlib1g-dev cannot be installed beside the
#             host's newer zlib1g, its security updates having no s390x
#   GoogleTest, and the header-only CLI11 and nlohmann_json, for mingw (the
#             Linux targets use libgtest-dev:<arch> and the host's headers)
# Usage: cmake/cross-deps.sh mingw|s390x|aarch64
set -euo pipefail
cd "$(dirname "$0")/.."
preset=$1
case "$preset" in
  mingw) triplet=x86_64-w64-mingw32; toolchain=mingw; system=windows; cpu=x86_64; endian=little
         cc=$triplet-gcc-posix ;;
  s390x) triplet=s390x-linux-gnu; toolchain=s390x; system=linux; cpu=s390x; endian=big ;;
  aarch64) triplet=aarch64-linux-gnu; toolchain=aarch64; system=linux; cpu=aarch64; endian=little ;;
  *) echo "usage: $0 mingw|s390x|aarch64" >&2; exit 2 ;;
esac
cc=${cc:-$triplet-gcc}
root=$PWD/build/deps
prefix=$root/$preset
[ -f "$prefix/done" ] && exit 0
rm -rf "$prefix" "$root/work-$preset"
mkdir -p "$root/src" "$root/work-$preset"
work=$root/work-$preset

# The unpacked source of Debian package $1 (with Debian's patches applied).
source_of() {
  local dir
  dir=$(find "$root/src" -maxdepth 1 -type d -name "$1-[0-9]*" | head -n1)
  if [ -z "$dir" ]; then
    (cd "$root/src" && apt-get source -qq "$1" >/dev/null)
    dir=$(find "$root/src" -maxdepth 1 -type d -name "$1-[0-9]*" | head -n1)
  fi
  echo "$dir"
}

# Static alone, so that no program needs zlib's DLL or shared library.
cp -r "$(source_of zlib)" "$work/zlib"
(cd "$work/zlib" && CHOST=$triplet ./configure --static --prefix="$prefix" >/dev/null && make -s -j4 install >/dev/null)

# Debian package $1 built with its CMake and installed into the prefix; the rest are its options.
cmake_install() {
  local package=$1
  shift
  cmake -S "$(source_of "$package")" -B "$work/$package" -G Ninja --toolchain "$PWD/cmake/toolchains/$toolchain.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" "$@" >/dev/null
  cmake --build "$work/$package" --target install >/dev/null
}

if [ "$preset" = mingw ]; then
  cmake_install googletest -DBUILD_GMOCK=OFF
  # Header-only, but their packages' CMake files name /usr/include, where
  # the host's C library would come before mingw-w64's.
  cmake_install cli11 -DCLI11_BUILD_TESTS=OFF -DCLI11_BUILD_EXAMPLES=OFF -DCLI11_BUILD_DOCS=OFF
  cmake_install nlohmann-json3 -DJSON_BuildTests=OFF
fi

# libspng as Debian builds it (meson, no architecture-specific code), but static.
cat > "$work/cross.ini" <<INI
[binaries]
c = '$cc'
ar = '$triplet-ar'
strip = '$triplet-strip'
pkgconfig = 'pkg-config'
[properties]
pkg_config_libdir = ['$prefix/lib/pkgconfig']
[host_machine]
system = '$system'
cpu_family = '$cpu'
cpu = '$cpu'
endian = '$endian'
INI
meson setup "$work/libspng" "$(source_of libspng)" --cross-file "$work/cross.ini" --prefix "$prefix" --libdir lib \
  --buildtype release --default-library static -Denable_opt=false -Dbuild_examples=false >/dev/null
meson install -C "$work/libspng" >/dev/null
rm -rf "$work"
touch "$prefix/done"
