#!/usr/bin/env bash
# Runs a Windows program of the cross build under Wine, in a Wine prefix of the build's own
# (made on first use). The program's exit code is returned.
set -euo pipefail
program="$1"
shift
build_dir="$(cd "$(dirname "$program")" && pwd)"
while [ "$build_dir" != / ] && [ ! -f "$build_dir/CMakeCache.txt" ]; do
    build_dir="$(dirname "$build_dir")"
done
export WINEPREFIX="$build_dir/wine-prefix"
# Wine's own chatter off; KESTRANE_WINEDEBUG names channels to keep (the tests keep the heap's
# warnings, which every invalid free raises).
export WINEDEBUG="${KESTRANE_WINEDEBUG:--all}"
export WINEDLLOVERRIDES="mscoree,mshtml="
# No display: Wine must not try to open windows, and nothing reaches the network.
unset DISPLAY WAYLAND_DISPLAY
# Wine keeps Qt's variables (QT_QPA_PLATFORM=offscreen above all) from the Windows program
# unless they come prefixed with WINE.
for name in $(compgen -e); do
    [[ "$name" == QT_* ]] && export "WINE$name=${!name}"
done
# The prefix is made by one program at a time: two first starts at once (CTest runs the test
# programs side by side) can race in Wine's set-up and one of them fails before it runs.
if [ ! -f "$WINEPREFIX/.kestrane-ready" ]; then
    (
        flock 9
        if [ ! -f "$WINEPREFIX/.kestrane-ready" ]; then
            wineboot --init >/dev/null 2>&1
            touch "$WINEPREFIX/.kestrane-ready"
        fi
    ) 9>"$build_dir/.wine-prefix.lock"
fi
exec wine "$program" "$@"
