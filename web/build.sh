#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the web viewer with Debian's Emscripten into BUILD_DIR/web/site
# (default build/web/web/site): serve that folder and open index.html.
#   web/build.sh [BUILD_DIR]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/web}"
# Emscripten's JavaScript passes need acorn, which Debian keeps in /usr/share/nodejs.
export NODE_PATH="${NODE_PATH:+$NODE_PATH:}/usr/share/nodejs"
emcmake cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKVZ_WERROR=ON \
  -DKVZ_BUILD_TOOLS=OFF -DKVZ_BUILD_TESTS=OFF >/dev/null
cmake --build "$build"
echo "web viewer: $build/web/site/index.html"
echo "npm package: $build/kvz-wasm-$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt").tgz"
