#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The two commands of the quick start:
#   ./build.sh sample   build the kvz tool and decode the shipped sample to PNG
#   ./build.sh test     build and run every test: optimised (g++ and clang, the
#                       Python and .NET bindings with g++), under ASan + UBSan,
#                       with the portable vector code, the installed package and
#                       add_subdirectory, the Python package installed with pip,
#                       the fuzz smoke, the gdk-pixbuf loader and the web viewer
#                       in headless chromium, the Debian packages built,
#                       installed, checked and purged, and the cross builds below
#   ./build.sh deb      build the Debian packages (with their tests) into build/deb/
#   ./build.sh cross    build for s390x (big-endian) and aarch64 and test under
#                       qemu-user, and for Windows (mingw-w64) and test under wine
set -euo pipefail
cd "$(dirname "$0")"

# What the library and the tool need; the tests, benchmarks, fuzzers, bindings and viewers need the rest.
tool_packages=(cmake ninja-build g++ libcli11-dev libspng-dev nlohmann-json3-dev pkg-config)
test_packages=(clang-14 clang-format-14 libclang-rt-14-dev llvm-14 googletest libgtest-dev libbenchmark-dev
               libqoi-dev libwebp-dev libjpeg-dev zlib1g-dev valgrind python3 man-db file bash-completion bsdutils
               python3-dev pybind11-dev python3-pytest python3-pil python3-numpy python3-venv python3-pip
               python3-setuptools python3-wheel python3-distributed mono-devel libmono-system-web-extensions4.0-cil libgdiplus
               python3-build python3-pybind11
               libgdk-pixbuf-2.0-dev libgdk-pixbuf2.0-bin shared-mime-info emscripten nodejs chromium node-typescript)

# The cross compilers and emulators; the target libraries that Debian has
# for the other architectures (dpkg --add-architecture), and what
# cmake/cross-deps.sh needs to build the rest from Debian's source packages.
cross_packages=(qemu-user g++-s390x-linux-gnu g++-aarch64-linux-gnu libgtest-dev:s390x libgtest-dev:arm64
                g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix wine wine64 meson dpkg-dev)

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
apt_updated=""
apt_get() {
  [ -n "$apt_updated" ] || { $sudo apt-get update -qq; apt_updated=1; }
  DEBIAN_FRONTEND=noninteractive $sudo apt-get -y -qq --no-install-recommends "$@"
}

install_packages() {
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return
  echo "installing: ${missing[*]}"
  apt_get install "${missing[@]}"
}

# Builds the Debian packages with dpkg-buildpackage, which writes them beside
# the source folder: so in a copy of the tree at build/deb/kvz, giving
# build/deb/*.deb. Then lintian must find no error in them.
#   build_debs [nocheck]   nocheck: without the tests and their build dependencies
build_debs() {
  local profile=() options=""
  if [ "${1:-}" = nocheck ]; then profile=(-Pnocheck); options=nocheck; fi
  install_packages dpkg-dev lintian
  apt_get build-dep "${profile[@]}" ./
  rm -rf build/deb
  mkdir -p build/deb/kvz
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files -z --cached --others --exclude-standard | tar --null -T - -cf - | tar -xf - -C build/deb/kvz
  else
    tar --exclude=./build -cf - . | tar -xf - -C build/deb/kvz
  fi
  (cd build/deb/kvz && DEB_BUILD_OPTIONS=$options dpkg-buildpackage -us -uc -b "${profile[@]}" \
    -j"${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}")
  lintian --fail-on error build/deb/*.changes
}

# Installs build/deb/*.deb as a user would, checks them, and purges them again.
check_debs() {
  local debs=(build/deb/*.deb) names=() status=0
  for deb in "${debs[@]}"; do names+=("$(dpkg-deb -f "$deb" Package)"); done
  apt_get install "${debs[@]/#/./}"
  debian/tests/installed || status=$?
  apt_get purge "${names[@]}"
  return $status
}

# The architectures of the multiarch packages, and source package lines
# (deb-src beside each deb) for apt-get source.
enable_cross_sources() {
  local changed=0
  for arch in arm64 s390x; do
    dpkg --print-foreign-architectures | grep -qx "$arch" || { $sudo dpkg --add-architecture "$arch"; changed=1; }
  done
  if ! grep -qs '^Types:.*deb-src' /etc/apt/sources.list.d/*.sources && ! grep -qs '^deb-src ' /etc/apt/sources.list; then
    if [ -f /etc/apt/sources.list.d/debian.sources ]; then
      sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources |
        $sudo tee /etc/apt/sources.list.d/debian-src.sources >/dev/null
    else
      sed -n 's/^deb /deb-src /p' /etc/apt/sources.list | $sudo tee /etc/apt/sources.list.d/debian-src.list >/dev/null
    fi
    changed=1
  fi
  if [ "$changed" -eq 1 ]; then apt_updated=""; fi  # the next apt_get updates the lists
}

# Each cross preset: its target libraries, then configure, build and test.
run_cross() {
  enable_cross_sources
  install_packages "${tool_packages[@]}" "${cross_packages[@]}"
  # The host's tool, whose outputs the cross builds' must equal.
  cmake --preset tool >/dev/null
  cmake --build --preset tool
  for preset in s390x aarch64 mingw; do
    cmake/cross-deps.sh "$preset"
    cmake --workflow --preset "$preset"
  done
}

case "${1:-}" in
  sample)
    install_packages "${tool_packages[@]}"
    cmake --preset tool >/dev/null
    cmake --build --preset tool
    ./build/tool/tools/kvz decode examples/sample.kv -o build/sample.png -f  # its own output of a run before
    ./build/tool/tools/kvz info examples/sample.kv
    echo "wrote build/sample.png"
    ;;
  test)
    install_packages "${tool_packages[@]}" "${test_packages[@]}"
    # npm comes with some nodejs builds (NodeSource's), which Debian's npm conflicts with.
    command -v npm >/dev/null || install_packages npm
    # The web viewer's test runs chromium through playwright-core (no browser download).
    npm ci --prefix web/tests --no-audit --no-fund
    # The sources as .clang-format lays them (the .in templates are not C++ yet).
    if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
      git ls-files -z '*.c' '*.cpp' '*.h'
    else
      find . -path ./build -prune -o \( -name '*.c' -o -name '*.cpp' -o -name '*.h' \) -print0
    fi | xargs -0 clang-format-14 --dry-run --Werror
    cmake --workflow --preset default
    cmake --workflow --preset clang
    cmake --workflow --preset sanitize
    cmake --workflow --preset portable
    run_cross
    if [ -x tests/consumer/run.sh ]; then tests/consumer/run.sh; fi
    python/check_install.sh build/default/tools/kvz
    if [ -x fuzz/smoke.sh ]; then fuzz/smoke.sh; fi
    # The packages' tests are the ones above: the package build skips them.
    build_debs nocheck
    check_debs
    ;;
  deb)
    build_debs
    ;;
  cross)
    run_cross
    ;;
  *)
    echo "usage: $0 sample|test|deb|cross" >&2
    exit 2
    ;;
esac
