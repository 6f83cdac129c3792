#!/usr/bin/env bash
# Runs a Windows program of the cross build under Wine, in a Wine prefix of the build's own
# (made on first use), with Wine's own chatter off. The program's exit code is returned.
set -euo pipefail
program="$1"
shift
build_dir="$(cd "$(dirname "$program")" && pwd)"
while [ "$build_dir" != / ] && [ ! -f "$build_dir/CMakeCache.txt" ]; do
    build_dir="$(dirname "$build_dir")"
done
export WINEPREFIX="$build_dir/wine-prefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
# No display: Wine must not try to open windows, and nothing reaches the network.
unset DISPLAY WAYLAND_DISPLAY
exec wine "$program" "$@"
