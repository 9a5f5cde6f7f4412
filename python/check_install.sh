#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the package the README's way, with pip into a fresh virtual
# environment that sees Debian's modules, and runs the tests against the
# installed copy; then builds the sdist and the wheel with python3 -m build,
# checks that the wheel names its licence, and installs the sdist alone, from
# a folder outside the source tree, into another fresh environment: the same
# files as from the source tree, and the package's own tests pass there.
#   python/check_install.sh [KVZ_TOOL]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
tool="${1:+$(realpath "$1")}"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch" "$here/build" "$here"/*.egg-info' EXIT

# Installs with pip, run in a folder (2nd argument) on what the others name,
# into a fresh environment (1st), and runs tests (3rd) there.
check_pip_install() {
  local env="$1" folder="$2" tests="$3"
  shift 3
  /usr/bin/python3 -m venv --system-site-packages "$env"
  (cd "$folder" && "$env/bin/pip" install --quiet --no-build-isolation "$@")
  (cd "$env" && PYTHONDONTWRITEBYTECODE=1 KVZ_TOOL="$tool" "$env/bin/python" -m pytest -q -p no:cacheprovider "$tests")
  "$env/bin/python" -c 'import kvz, sys; sys.exit(not kvz.__file__.startswith(sys.prefix))'
  echo "pip install $*: kvz $("$env/bin/python" -c 'import kvz; print(kvz.__version__)') works from $env"
}

check_pip_install "$scratch/env" "$here/.." "$here/tests" ./python

/usr/bin/python3 -m build --no-isolation --outdir "$scratch/dist" "$here" >"$scratch/build.log" 2>&1 ||
  { cat "$scratch/build.log" >&2; exit 1; }
sdist="$(find "$scratch/dist" -name 'kvz-*.tar.gz')"
wheel="$(find "$scratch/dist" -name 'kvz-*.whl')"
[ -n "$sdist" ] && [ -n "$wheel" ] || { echo "python3 -m build made no sdist or no wheel" >&2; exit 1; }
/usr/bin/python3 - "$wheel" <<'PY'
import sys, zipfile
wheel = zipfile.ZipFile(sys.argv[1])
info = next(n.split("/")[0] for n in wheel.namelist() if n.endswith(".dist-info/METADATA"))
metadata = wheel.read(f"{info}/METADATA").decode()
for line in ("License: MIT", "Classifier: License :: OSI Approved :: MIT License", "License-File: LICENSE"):
    if line not in metadata.splitlines():
        sys.exit(f"{sys.argv[1]}: METADATA lacks {line!r}")
if "MIT License" not in wheel.read(f"{info}/LICENSE").decode():
    sys.exit(f"{sys.argv[1]}: {info}/LICENSE is not the MIT licence")
if any(n.endswith(".in") for n in wheel.namelist()):
    sys.exit(f"{sys.argv[1]}: holds a template")
print(f"{sys.argv[1]}: names its licence (MIT)")
PY
mkdir "$scratch/alone"
cp "$sdist" "$scratch/alone/"
# The package's own tests, and the same files as the source tree installs.
check_pip_install "$scratch/env-sdist" "$scratch/alone" "$here/tests/test_kvz.py" "$(basename "$sdist")"
package_files() { (cd "$("$1/bin/python" -c 'import kvz, os; print(os.path.dirname(kvz.__file__))')" &&
  find . -path ./__pycache__ -prune -o -type f -print | sort); }
from_tree="$(package_files "$scratch/env")"
from_sdist="$(package_files "$scratch/env-sdist")"
grep -q '^\./_kvz\..*so$' <<<"$from_tree" && [ "$from_tree" = "$from_sdist" ] ||
  { echo "the sdist installs other files than the source tree:" >&2; diff <(echo "$from_tree") <(echo "$from_sdist") >&2; exit 1; }
echo "the sdist installs the source tree's $(wc -l <<<"$from_tree") files"
