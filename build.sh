#!/usr/bin/env bash
# The two commands of the quick start:
#   ./build.sh sample   build the kvz tool and decode the shipped sample to PNG
#   ./build.sh test     build and run every test: optimised (g++ and clang, the
#                       Python and .NET bindings with g++), under ASan + UBSan,
#                       the installed package, the Python package installed
#                       with pip, the fuzz smoke, the gdk-pixbuf loader and the
#                       web viewer in headless chromium
set -euo pipefail
cd "$(dirname "$0")"

packages=(cmake ninja-build g++ clang-14 libclang-rt-14-dev llvm-14 googletest libgtest-dev
          libbenchmark-dev libcli11-dev libspng-dev zlib1g-dev nlohmann-json3-dev libqoi-dev libwebp-dev
          pkg-config valgrind python3 man-db file bash-completion bsdutils
          python3-dev pybind11-dev python3-pytest python3-pil python3-numpy python3-venv python3-pip
          python3-setuptools python3-wheel mono-devel libmono-system-web-extensions4.0-cil libgdiplus
          libgdk-pixbuf-2.0-dev libgdk-pixbuf2.0-bin shared-mime-info emscripten nodejs chromium)

install_packages() {
  local missing=()
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  # npm comes with some nodejs builds (NodeSource's), which Debian's npm conflicts with.
  command -v npm >/dev/null || missing+=(npm)
  [ ${#missing[@]} -eq 0 ] && return
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  echo "installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

case "${1:-}" in
  sample)
    install_packages
    cmake --preset default >/dev/null
    cmake --build --preset default --target kvz_tool
    ./build/default/tools/kvz decode examples/sample.kv -o build/sample.png
    ./build/default/tools/kvz info examples/sample.kv
    echo "wrote build/sample.png"
    ;;
  test)
    install_packages
    # The web viewer's test runs chromium through playwright-core (no browser download).
    npm ci --prefix web/tests --no-audit --no-fund
    cmake --workflow --preset default
    cmake --workflow --preset clang
    cmake --workflow --preset sanitize
    if [ -x tests/consumer/run.sh ]; then tests/consumer/run.sh; fi
    python/check_install.sh build/default/tools/kvz
    if [ -x fuzz/smoke.sh ]; then fuzz/smoke.sh; fi
    ;;
  *)
    echo "usage: $0 sample|test" >&2
    exit 2
    ;;
esac
