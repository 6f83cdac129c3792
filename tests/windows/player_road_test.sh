#!/usr/bin/env bash
# A Windows player's road, end to end: the real installed launcher under Wine on Xvfb, pressed
# as a player presses it (xdotool), against the local distribution on Linux (nginx, opentracker
# and the studio's seeder, signed releases).
#   1. Launcher 1.0.0's installer installs it silently into a fresh Wine prefix; started, it finds
#      itself current and the game missing.
#   2. UPDATE GAME installs the release from the seeder and the web seed, each file verified.
#   3. Use Dev Token, then START GAME: the game (the stand-in) is started with "--id-token" and
#      the token, and its end is noticed.
#   4. Launcher 1.0.1 is published with its installer; the launcher's update button downloads
#      and verifies it and, on Yes, hands it over and closes. The installer replaces the
#      launcher and starts it again: the next start is 1.0.1, and finds itself current.
# Everything it starts stops with it.
#
#   player_road_test.sh EXITING_GAME.exe TRUST_CA.exe
#
# The two launchers are Release builds in KESTRANE_ROAD_BUILD_DIR (default build-windows-road/),
# built against this run's origin; KESTRANE_LINUX_BUILD_DIR has kestrane-publish (default
# build/).
set -euo pipefail
source "$(dirname "$0")/../../scripts/common.sh"
game="$(realpath "${1:?usage: player_road_test.sh EXITING_GAME.exe TRUST_CA.exe}")"
trust_ca="$(realpath "${2:?usage: player_road_test.sh EXITING_GAME.exe TRUST_CA.exe}")"
ensure_packages "${WINDOWS_PACKAGES[@]}" xvfb xauth xdotool imagemagick nginx-light opentracker

linux_build="${KESTRANE_LINUX_BUILD_DIR:-$KESTRANE_ROOT/build}"
build_targets "$linux_build" kestrane-publish
publish="$linux_build/src/kestrane-publish"
road_build="${KESTRANE_ROAD_BUILD_DIR:-$KESTRANE_ROOT/build-windows-road}"
work="$(mktemp -d /tmp/kestrane-road.XXXXXX)"
trap 'rm -rf "$work"' EXIT
free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
port="$(free_port)"
origin="https://127.0.0.1:$port"
site="$work/site"
token="road-player-token"
started=$SECONDS
say() { echo "road: [$((SECONDS - started)) s] $*"; }

# ---- The studio's keys and trust root, the two launchers ---------------------------------------
mkdir -p "$work/keys"
for name in root game launcher; do "$publish" keygen --out "$work/keys/$name.key" >/dev/null; done
"$publish" trust-root --site "$site" --version 1 --root-keys "$work/keys/root.key.pub" --root-threshold 1 \
    --game-keys "$work/keys/game.key.pub" --launcher-keys "$work/keys/launcher.key.pub" \
    --sign-keys "$work/keys/root.key" >/dev/null
package() {  # version: the installer, built against this run's origin and trust root
    KESTRANE_WINDOWS_PACKAGE_BUILD_DIR="$road_build" KESTRANE_DIST_DIR="$work/dist" \
        "$KESTRANE_ROOT/scripts/windows_package.sh" -DKESTRANE_LAUNCHER_VERSION="$1" \
        -DKESTRANE_DISTRIBUTION_HOST="127.0.0.1:$port" -DKESTRANE_STORAGE_BUCKET_URL="$origin" \
        -DKESTRANE_DEV_BEARER_TOKEN="$token" -DKESTRANE_TRUST_ROOT_FILE="$site/trust/root/1.json" \
        2>/dev/null | tail -1
}
setup_1="$(package 1.0.0)"
setup_2="$(package 1.0.1)"
say "built the installers of launchers 1.0.0 and 1.0.1"

# ---- The release: the stand-in game and a file large enough to travel between peers -----------
mkdir -p "$work/release/Content"
cp "$game" "$work/release/Vantrel.exe"
head -c $((6 * 1048576)) /dev/urandom > "$work/release/Content/data.pak"
"$publish" release --site "$site" --origin "$origin" --version 1.0.0 --channel dev \
    --platform windows --executable Vantrel.exe --torrent-threshold 1048576 \
    --sign-keys "$work/keys/game.key" "$work/release" >/dev/null
"$publish" launcher --site "$site" --origin "$origin" --version 1.0.0 \
    --sign-keys "$work/keys/launcher.key" "windows:x64:installer:$setup_1" >/dev/null

cat > "$work/road.sh" <<'ROAD'
#!/usr/bin/env bash
set -euo pipefail
work="$1" publish="$2" trust_ca="$3" setup_2="$4" token="$5"
site="$work/site"
export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
pids=()
stop_all() {
    wine "$trust_ca" remove "Z:$SSL_CERT_FILE" >/dev/null 2>&1 || true
    wineserver -k 2>/dev/null || true
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
}
trap stop_all EXIT
fail() {
    echo "road: FAIL: $*" >&2
    import -window root "$work/failure.png" 2>/dev/null || true
    exit 1
}
wait_for() {  # seconds test...: true once the test holds
    local tries=$(($1 * 10))
    shift
    for _ in $(seq "$tries"); do "$@" && return 0; sleep 0.1; done
    return 1
}
say() { echo "road: $*"; }

# The seeder and the host each send at most 1 MiB/s, so that both carry part of the release.
"$publish" seed --site "$site" --origin "$KESTRANE_DIST_ORIGIN" --channel dev \
    --upload-limit 1024 > "$work/seeder.log" 2>&1 &
pids+=($!)

# A display of its own, for the launcher's window and the installer's.
display=$((100 + RANDOM % 800))
while [ -e "/tmp/.X11-unix/X$display" ]; do display=$((display + 1)); done
Xvfb ":$display" -screen 0 1280x720x24 -nolisten tcp > "$work/xvfb.log" 2>&1 &
pids+=($!)
export DISPLAY=":$display"
wait_for 10 test -e "/tmp/.X11-unix/X$display" || fail "Xvfb did not start"

wineboot --init >/dev/null 2>&1
# A crash ends the program with its backtrace on its standard error, not in a dialog.
wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null 2>&1
# libtorrent checks the HTTPS tracker against the system's roots alone.
wine "$trust_ca" add "Z:$SSL_CERT_FILE" >/dev/null
user_dir="$WINEPREFIX/drive_c/users/$(id -un)"
installed="$user_dir/AppData/Local/Programs/Kestrane Launcher"
log="$user_dir/.kestrane-launcher/logs/launcher.log"
game_dir="$user_dir/Games/Vantrel"
logged() { grep -qF -- "$1" "$log" 2>/dev/null; }
registered_version() {
    wine reg query 'HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\KestraneLauncher' \
        /v DisplayVersion 2>/dev/null | tr -d '\r' | sed -n 's/.*REG_SZ *//p'
}
registered() { [ "$(registered_version)" = "$1" ]; }

# ---- 1. Install 1.0.0 and start it -----------------------------------------------------------
wine "$work/dist/kestrane-launcher-setup-1.0.0.exe" /S
registered 1.0.0 || fail "launcher 1.0.0 was not installed"
# With Wine's heap checks: every invalid free is a warning on the launcher's output.
SSL_CERT_FILE="Z:$SSL_CERT_FILE" WINEDEBUG=-all,warn+heap \
    wine "$installed/kestrane-launcher.exe" > "$work/launcher.log" 2>&1 &
wait_for 90 logged "Game update available @ " || fail "the first check did not finish"
say "1.0.0 installed and started; it asks for the game"

window="$(timeout 60 xdotool search --sync --name '^Kestrane$' | head -1)"
[ -n "$window" ] || fail "the launcher's window did not appear"
press() {  # x y: the centre of a control, in the window's own coordinates
    xdotool mousemove --window "$window" "$1" "$2" click 1
}
# press_until X Y SECONDS TEST...: presses until the test holds, at most five times. A press while a
# job still runs is ignored, as for a player; the next one comes once SECONDS have passed.
press_until() {
    local x="$1" y="$2" seconds="$3"
    shift 3
    for _ in 1 2 3 4 5; do
        press "$x" "$y"
        wait_for "$seconds" "$@" && return 0
    done
    return 1
}
asked() { xdotool search --name '^Launcher Update Ready$' >/dev/null 2>&1; }

# ---- 2. UPDATE GAME --------------------------------------------------------------------------
press_until 1144 578 10 logged "Updating from" || fail "UPDATE GAME did not start the update"
wait_for 120 logged "Skipped 0 files (" || fail "the game update did not finish"
cmp "$game_dir/Vantrel.exe" "$work/release/Vantrel.exe" || fail "Vantrel.exe differs"
cmp "$game_dir/Content/data.pak" "$work/release/Content/data.pak" || fail "data.pak differs"
# What the host sent of the game's files; the rest came from the seeder.
release_bytes=$(cat "$work/release/Vantrel.exe" "$work/release/Content/data.pak" | wc -c)
host_bytes=$(awk '$4 ~ /\/files\// { sum += $3 } END { print sum + 0 }' "$work/access.log")
[ "$host_bytes" -lt "$release_bytes" ] || fail "no byte came from the peer ($host_bytes of $release_bytes from the host)"
[ "$host_bytes" -gt 0 ] || fail "no byte came from the web seed"
[ "$(grep -c 'torrent (CDN/peers)' "$log")" = 2 ] || fail "the files did not come through their torrents"
say "the game is installed and verified: $((release_bytes - host_bytes)) of $release_bytes bytes from the peer, $host_bytes from the web seed"

# ---- 3. Use Dev Token, START GAME --------------------------------------------------------------
press 1121 242
press_until 1144 578 30 test -f "$game_dir/started.txt" || fail "the game was not started"
[ "$(tr -d '\r' < "$game_dir/started.txt")" = "$(printf -- '--id-token\n%s' "$token")" ] ||
    fail "the game's command line: $(cat "$game_dir/started.txt")"
wait_for 30 logged "Game closed. Exit code 0." || fail "the game's end was not noticed"
say "START GAME: the game got --id-token and the token; its end was noticed"

# ---- 4. The launcher's self-update -------------------------------------------------------------
"$publish" launcher --site "$site" --origin "$KESTRANE_DIST_ORIGIN" --version 1.0.1 \
    --sign-keys "$work/keys/launcher.key" "windows:x64:installer:$setup_2" >/dev/null
press_until 238 627 60 asked || fail "no question about the downloaded launcher"
question="$(xdotool search --name '^Launcher Update Ready$' | head -1)"
xdotool windowfocus --sync "$question" key Return
wait_for 120 registered 1.0.1 || fail "the installer did not install 1.0.1"
wait_for 60 logged "Kestrane launcher 1.0.1 starting" || fail "the next start is not 1.0.1"
wait_for 60 logged "Launcher 1.0.1 initialized" || fail "1.0.1 did not initialize"
# The installer waited for 1.0.0 to close: the running file it had moved aside is gone too.
leftovers="$(find "$installed" -name '*.old')"
[ -z "$leftovers" ] || fail "left behind: $leftovers"
say "the installer replaced 1.0.0; the next start is 1.0.1"
import -window root "$work/after-update.png" 2>/dev/null || true

# ---- The uninstaller takes all of it ----------------------------------------------------------
kill_launcher() { wine taskkill /f /im kestrane-launcher.exe >/dev/null 2>&1 || true; }
kill_launcher
wine "$installed/uninstall.exe" /S
wait_for 60 test ! -e "$installed" || fail "left in the launcher's folder: $(ls "$installed")"
[ -f "$game_dir/Content/data.pak" ] || fail "the uninstaller removed the game"
say "the uninstaller removed the launcher's folder whole and kept the game"
if grep -q 'warn:heap' "$work/launcher.log"; then
    fail "the launchers freed invalid blocks: $(grep -c 'warn:heap' "$work/launcher.log") times"
fi
ROAD
chmod +x "$work/road.sh"

status=0
KESTRANE_DIST_TOTAL_KIB=1024 KESTRANE_DIST_ACCESS_LOG="$work/access.log" \
    "$KESTRANE_ROOT/scripts/local_distribution.sh" "$site" "$port" -- \
    "$work/road.sh" "$work" "$publish" "$trust_ca" "$setup_2" "$token" || status=$?
if [ "$status" != 0 ]; then
    user_log="$(find "$work/prefix" -path '*/.kestrane-launcher/logs/launcher.log' | head -1)"
    [ -n "$user_log" ] && { echo "--- launcher.log"; tail -40 "$user_log"; }
    [ -s "$work/launcher.log" ] && { echo "--- the launcher's output"; tail -60 "$work/launcher.log"; }
    [ -f "$work/seeder.log" ] && { echo "--- seeder.log"; tail -10 "$work/seeder.log"; }
    if [ -n "${KESTRANE_ROAD_KEEP:-}" ]; then
        cp -a "$work" "$KESTRANE_ROAD_KEEP"
        echo "road: kept in $KESTRANE_ROAD_KEEP"
    fi
fi
say "done, $status"
exit "$status"
