#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks that Windows programs and DLLs load nothing but Windows' own DLLs:
# the C++ runtime, libgcc, winpthread, libspng and zlib are linked in, so
# they run on a Windows machine with nothing else installed.
#   tests/cli/windows_imports.sh OBJDUMP FILE...
set -euo pipefail
objdump=$1
shift
windows='^(KERNEL32|msvcrt|SHELL32|ADVAPI32|USER32|WS2_32)\.dll$'
status=0
for file in "$@"; do
  imports="$("$objdump" -p "$file" | sed -n 's/^\s*DLL Name: //p')"
  [ -n "$imports" ] || { echo "$file: no imports found" >&2; status=1; continue; }
  others="$(grep -Eiv "$windows" <<<"$imports" || true)"
  if [ -n "$others" ]; then
    echo "$file needs DLLs that Windows does not have:" $others >&2
    status=1
  else
    echo "$file: imports only" $imports
  fi
done
exit $status
