#!/usr/bin/env bash
# Screenshots of the window in each play-button state under Xvfb, at 1280 x 720 and at
# QT_SCALE_FACTOR=2, into the folder given (default: build/screenshots); and the window under
# openbox, a window manager without a compositor, over a coloured desktop ("*@openbox.png"),
# where its corners must be cut, not black.
#
# WINE=1: the Windows build's window under Wine on the same displays ("*@wine.png", 1280 x 720
# only), to set beside the Linux ones.
set -euo pipefail
source "$(dirname "$0")/common.sh"
ensure_packages xvfb xauth imagemagick xdotool openbox x11-xserver-utils
out="${1:-$KESTRANE_ROOT/build/screenshots}"
mkdir -p "$out"
if [ "${WINE:-0}" = 1 ]; then
    ensure_packages "${WINDOWS_PACKAGES[@]}"
    windows_build="$KESTRANE_ROOT/build-windows"
    configure_windows_build "$windows_build" RelWithDebInfo "$("$KESTRANE_ROOT/scripts/windows_deps.sh")"
    cmake --build "$windows_build" --target kestrane-window-preview >/dev/null
    preview=(env WINEPREFIX="$windows_build/wine-prefix" WINEDEBUG=-all
        WINEDLLOVERRIDES="mscoree,mshtml=" QT_QPA_PLATFORM=windows wine
        "$windows_build/tools/kestrane-window-preview.exe")
    settle=8  # Wine's own start comes first
else
    configure_and_build "$KESTRANE_ROOT/build" >/dev/null
    preview=("$KESTRANE_ROOT/build/tools/kestrane-window-preview")
    settle=2.5
fi
states=(checking update ready ready-hover ready-pressed ready-focus updating running
    launcher-update retry message failure-cause settings-updating install-folder folder-error
    settings verifying no-room lagging-cache preloaded)
# STATES="a b" shoots only those, at 1280 x 720.
if [ -n "${STATES:-}" ]; then
    read -r -a states <<<"$STATES"
fi

shoot() {  # scale width height state...  (WM=openbox: under a window manager)
    local scale="$1" width="$2" height="$3"
    shift 3
    local display_file
    display_file="$(mktemp)"
    Xvfb -displayfd 3 -screen 0 "${width}x${height}x24" -nolisten tcp 3>"$display_file" &
    local xvfb=$!
    for _ in $(seq 50); do [ -s "$display_file" ] && break; sleep 0.1; done
    local display=":$(cat "$display_file")"
    local wm=""
    if [ "${WM:-}" = openbox ]; then
        DISPLAY="$display" openbox --sm-disable 2>/dev/null &
        wm=$!
        sleep 1
        # A coloured desktop, so that black corners would show.
        DISPLAY="$display" xsetroot -solid "#3a6ea5"
    fi
    local suffix="@${scale}x"
    [ -n "$wm" ] && suffix="@openbox"
    [ "${WINE:-0}" = 1 ] && suffix="@wine"
    for state in "$@"; do
        DISPLAY="$display" QT_QPA_PLATFORM=xcb QT_SCALE_FACTOR="$scale" HOME="$(mktemp -d)" \
            "${preview[@]}" "$state" &
        local app=$!
        sleep "$settle"  # the window maps, paints and settles; nothing to wait on from outside
        if [ "$state" = ready-hover ]; then
            # Over the play button, whose centre lies 145 and 142 pixels from the corner.
            DISPLAY="$display" xdotool mousemove $((width - 145 * scale)) $((height - 142 * scale))
            sleep 0.5
        fi
        DISPLAY="$display" import -window root "$out/${state}${suffix}.png"
        kill "$app"
        wait "$app" 2>/dev/null || true
    done
    if [ -n "$wm" ]; then
        kill "$wm"
        wait "$wm" 2>/dev/null || true
    fi
    kill "$xvfb"
    wait "$xvfb" 2>/dev/null || true
    rm -f "$display_file"
}

shoot 1 1280 720 "${states[@]}"
[ -n "${STATES:-}" ] || [ "${WINE:-0}" = 1 ] && { echo "screenshots: $out"; exit 0; }
shoot 2 2560 1440 ready update
WM=openbox shoot 1 1400 800 ready
echo "screenshots: $out"
