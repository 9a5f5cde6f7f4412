#!/usr/bin/env bash
# The two commands of the quick start:
#   ./build.sh sample   build the kvz tool and decode the shipped sample to PNG
#   ./build.sh test     build and run every test: optimised (g++ and clang),
#                       under ASan + UBSan, the installed package, the fuzz smoke
set -euo pipefail
cd "$(dirname "$0")"

packages=(cmake ninja-build g++ clang-14 libclang-rt-14-dev llvm-14 googletest libgtest-dev
          libbenchmark-dev libcli11-dev libspng-dev zlib1g-dev nlohmann-json3-dev libqoi-dev libwebp-dev
          libjpeg-dev pkg-config valgrind python3 man-db file bash-completion bsdutils)

install_packages() {
  local missing=()
  for p in "${packages[@]}"; do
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
    install_packages
    cmake --preset default >/dev/null
    cmake --build --preset default --target kvz_tool
    ./build/default/tools/kvz decode examples/sample.kv -o build/sample.png
    ./build/default/tools/kvz info examples/sample.kv
    echo "wrote build/sample.png"
    ;;
  test)
    install_packages
    cmake --workflow --preset default
    cmake --workflow --preset clang
    cmake --workflow --preset sanitize
    if [ -x tests/consumer/run.sh ]; then tests/consumer/run.sh; fi
    if [ -x fuzz/smoke.sh ]; then fuzz/smoke.sh; fi
    ;;
  *)
    echo "usage: $0 sample|test" >&2
    exit 2
    ;;
esac
