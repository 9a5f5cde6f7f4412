#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the package the README's way, with pip into a fresh virtual
# environment that sees Debian's modules, and runs the tests against the
# installed copy.
#   python/check_install.sh [KVZ_TOOL]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
tool="${1:+$(realpath "$1")}"
env="$(mktemp -d)"
trap 'rm -rf "$env" "$here/build" "$here"/*.egg-info' EXIT
/usr/bin/python3 -m venv --system-site-packages "$env"
"$env/bin/pip" install --quiet --no-build-isolation "$here"
cd "$env"
PYTHONDONTWRITEBYTECODE=1 KVZ_TOOL="$tool" "$env/bin/python" -m pytest -q -p no:cacheprovider "$here/tests"
"$env/bin/python" -c 'import kvz, sys; sys.exit(not kvz.__file__.startswith(sys.prefix))'
echo "pip install: kvz $("$env/bin/python" -c 'import kvz; print(kvz.__version__)') works from $env"
