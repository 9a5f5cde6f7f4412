#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The two commands of the quick start:
#   ./build.sh sample   build the kvz tool and decode the shipped sample to PNG
#   ./build.sh test     build and run every test: optimised (g++ and clang, the
#                       Python and .NET bindings with g++), under ASan + UBSan,
#                       with the portable vector code, the installed package and
#                       add_subdirectory, the Python package installed with pip,
#                       the fuzz smoke, the gdk-pixbuf loader and the web viewer
#                       in headless chromium
set -euo pipefail
cd "$(dirname "$0")"

# What the library and the tool need; the tests, benchmarks, fuzzers, bindings and viewers need the rest.
tool_packages=(cmake ninja-build g++ libcli11-dev libspng-dev nlohmann-json3-dev pkg-config)
test_packages=(clang-14 libclang-rt-14-dev llvm-14 googletest libgtest-dev libbenchmark-dev
               libqoi-dev libwebp-dev libjpeg-dev zlib1g-dev valgrind python3 man-db file bash-completion bsdutils
               python3-dev pybind11-dev python3-pytest python3-pil python3-numpy python3-venv python3-pip
               python3-setuptools python3-wheel python3-distributed mono-devel libmono-system-web-extensions4.0-cil libgdiplus
               python3-build python3-pybind11
               libgdk-pixbuf-2.0-dev libgdk-pixbuf2.0-bin shared-mime-info emscripten nodejs chromium node-typescript)

install_packages() {
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  echo "installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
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
    cmake --workflow --preset default
    cmake --workflow --preset clang
    cmake --workflow --preset sanitize
    cmake --workflow --preset portable
    if [ -x tests/consumer/run.sh ]; then tests/consumer/run.sh; fi
    python/check_install.sh build/default/tools/kvz
    if [ -x fuzz/smoke.sh ]; then fuzz/smoke.sh; fi
    ;;
  *)
    echo "usage: $0 sample|test" >&2
    exit 2
    ;;
esac
