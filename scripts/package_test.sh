#!/usr/bin/env bash
# The Debian package from build to purge, as CI runs it (root, a clean machine): builds the
# package against a local distribution, installs it with apt, checks the installed files,
# starts the installed launcher from its desktop entry under Xvfb with a fresh HOME, waits until
# it has its own background and fonts and its first checks have reached the distribution, and
# purges it again, showing that nothing of it is left. KESTRANE_PACKAGE_SCREENSHOT=FILE keeps a
# screenshot of the installed launcher's window.
set -euo pipefail
source "$(dirname "$0")/common.sh"
if [ "$(id -u)" -ne 0 ]; then
    echo "package test: run as root (it installs and purges the package)" >&2
    exit 1
fi
ensure_packages "${BUILD_PACKAGES[@]}" xvfb xauth imagemagick xdotool dex nginx-light opentracker

say() { echo "package test: $*"; }
fail() { echo "package test: FAILED: $*" >&2; exit 1; }

work="$(mktemp -d /tmp/kestrane-package-test.XXXXXX)"
installed=0
cleanup() {
    if [ "$installed" = 1 ]; then
        DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq kestrane-launcher >/dev/null 2>&1 || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
origin="https://127.0.0.1:$port"
site="$work/site"
version="$(sed -n 's/^project(kestrane_launcher VERSION \([0-9.]*\).*/\1/p' "$KESTRANE_ROOT/CMakeLists.txt")"

say "building the package against $origin"
"$KESTRANE_ROOT/scripts/package.sh" -DKESTRANE_DISTRIBUTION_HOST="127.0.0.1:$port" \
    -DKESTRANE_STORAGE_BUCKET_URL="$origin" -DKESTRANE_DEV_BEARER_TOKEN=package-test-token
deb="$KESTRANE_ROOT/dist/kestrane-launcher_${version}_amd64.deb"

say "publishing a release and a launcher manifest naming this version"
cmake --build "$KESTRANE_ROOT/build-package" --target kestrane-publish >/dev/null
publish="$KESTRANE_ROOT/build-package/src/kestrane-publish"
mkdir -p "$work/game/Content"
printf '#!/bin/sh\n' > "$work/game/Vantrel.sh"
chmod 755 "$work/game/Vantrel.sh"
head -c 300000 /dev/urandom > "$work/game/Content/data.pak"
"$publish" release --site "$site" --origin "$origin" --version 1.0.0 --channel dev \
    --platform linux --executable Vantrel.sh "$work/game" >/dev/null
printf '#!/bin/sh\n' > "$work/Kestrane.AppImage"
"$publish" launcher --site "$site" --origin "$origin" --version "$version" \
    "linux:x64:$work/Kestrane.AppImage" >/dev/null

say "installing $(basename "$deb")"
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$deb" >/dev/null
installed=1
dpkg -L kestrane-launcher | sort > "$work/files"
for file in /usr/games/kestrane-launcher /usr/share/applications/kestrane-launcher.desktop \
    /usr/share/metainfo/io.kestrane.launcher.metainfo.xml \
    /usr/share/doc/kestrane-launcher/copyright /usr/share/doc/kestrane-launcher/changelog.gz \
    /usr/share/man/man6/kestrane-launcher.6.gz \
    /usr/share/kestrane-launcher/resources/backgrounds/VovAvov.png \
    /usr/share/kestrane-launcher/resources/fonts/Michroma-Regular.ttf; do
    grep -qx "$file" "$work/files" && [ -f "$file" ] || fail "$file is not installed"
done
for size in 16 24 32 48 64 128 256 512; do
    icon="/usr/share/icons/hicolor/${size}x${size}/apps/kestrane-launcher.png"
    [ "$(identify -format '%wx%h' "$icon")" = "${size}x${size}" ] || fail "$icon is not ${size}px"
done
[ -x /usr/games/kestrane-launcher ] || fail "the launcher is not executable"
grep -q "OFL-1.1" /usr/share/doc/kestrane-launcher/copyright || fail "the fonts' licence is not named"

# The installed launcher, started from its desktop entry, inside the local distribution.
cat > "$work/session.sh" <<'SESSION'
#!/usr/bin/env bash
set -euo pipefail
work="$1"
export HOME="$work/home"
mkdir -p "$HOME"
Xvfb -displayfd 3 -screen 0 1280x720x24 -nolisten tcp 3>"$work/display" &
xvfb=$!
trap 'kill $xvfb 2>/dev/null || true' EXIT
for _ in $(seq 50); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=":$(cat "$work/display")"
dex /usr/share/applications/kestrane-launcher.desktop
log="$HOME/.kestrane-launcher/logs/launcher.log"
reached() {
    grep -q "Resources from /usr/share/kestrane-launcher: background found, 3 of 3 font files loaded" "$log" 2>/dev/null &&
        grep -q "Update plan: " "$log"  # the game check runs once the launcher's found it current
}
for _ in $(seq 600); do reached && break; sleep 0.1; done
status=0
if ! reached; then
    echo "package test: FAILED: the installed launcher did not come up; its log:" >&2
    cat "$log" >&2 || true
    status=1
fi
# The desktop matches the window with the entry's StartupWMClass.
if ! xdotool search --classname '^kestrane-launcher$' >/dev/null; then
    echo "package test: FAILED: no window of class kestrane-launcher" >&2
    status=1
fi
sleep 1  # the window's first paint after the check's answer; nothing to wait on from outside
[ -n "${KESTRANE_PACKAGE_SCREENSHOT:-}" ] && import -window root "$KESTRANE_PACKAGE_SCREENSHOT"
pkill -f '^/usr/games/kestrane-launcher' || true
for _ in $(seq 50); do pgrep -f '^/usr/games/kestrane-launcher' >/dev/null || break; sleep 0.1; done
exit $status
SESSION
chmod +x "$work/session.sh"
say "starting the installed launcher from its desktop entry under Xvfb"
"$KESTRANE_ROOT/scripts/local_distribution.sh" "$site" "$port" -- "$work/session.sh" "$work" \
    >"$work/distribution.log" 2>&1 || { cat "$work/distribution.log" >&2; fail "the installed launcher"; }
[ ! -e "$work/home/.local/share/applications/kestrane-launcher.desktop" ] ||
    fail "the packaged launcher made a second menu entry"

say "purging"
DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq kestrane-launcher >/dev/null
installed=0
dpkg -s kestrane-launcher >/dev/null 2>&1 && fail "the package is still known to dpkg"
while read -r path; do
    case "$path" in
        */kestrane-launcher* | */io.kestrane.launcher*) [ ! -e "$path" ] || fail "$path is left" ;;
    esac
done < "$work/files"
[ ! -e /usr/share/kestrane-launcher ] || fail "/usr/share/kestrane-launcher is left"
say "PASSED: installed, started from its menu entry against $origin, purged without a trace"
