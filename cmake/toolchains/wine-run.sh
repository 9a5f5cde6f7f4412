#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs a Windows program under wine in a prefix of the build's own, quietly
# and without the prompts for wine's Mono and Gecko. The first run makes the
# prefix, under a lock: wine programs started side by side on a new prefix
# trip over each other.
export WINEPREFIX="${KVZ_WINEPREFIX:-${TMPDIR:-/tmp}/kvz-wine-$(id -u)}"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
if [ ! -e "$WINEPREFIX/.made" ]; then
  flock "$WINEPREFIX.lock" sh -c \
    '[ -e "$WINEPREFIX/.made" ] || { wine wineboot --init && wineserver -w && touch "$WINEPREFIX/.made"; }' \
    >/dev/null 2>&1
fi
exec wine "$@"
