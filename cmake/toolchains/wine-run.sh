#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs a Windows program under wine in a prefix of the build's own, quietly
# and without the prompts for wine's Mono and Gecko.
export WINEPREFIX="${KVZ_WINEPREFIX:-${TMPDIR:-/tmp}/kvz-wine-$(id -u)}"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
exec wine "$@"
