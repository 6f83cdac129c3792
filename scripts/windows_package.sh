#!/usr/bin/env bash
# Builds the launcher's Windows installer: a Release build for 64-bit Windows on the libraries
# and Qt of scripts/windows_deps.sh, staged with Qt's DLLs and plugins and the resources, packed
# by NSIS into dist/kestrane-launcher-setup-{version}.exe.
#
#   scripts/windows_package.sh [cmake settings...]
#
# The studio's build settings pass through unchanged, as for scripts/package.sh (without them
# the launcher reaches no host beyond this machine: a test installer). A different version than
# the project's: -DKESTRANE_LAUNCHER_VERSION=1.2.3. KESTRANE_WINDOWS_PACKAGE_BUILD_DIR and
# KESTRANE_DIST_DIR move the build folder and the installer's folder (tests).
#
# Signing (Authenticode): with KESTRANE_SIGN_CERT and KESTRANE_SIGN_KEY set (see
# scripts/windows_sign.sh) the launcher, the installer and its uninstaller are signed. Without a
# certificate the installer is unsigned, and the script says so.
set -euo pipefail
source "$(dirname "$0")/common.sh"
ensure_packages "${WINDOWS_PACKAGES[@]}"

build="${KESTRANE_WINDOWS_PACKAGE_BUILD_DIR:-$KESTRANE_ROOT/build-windows-package}"
deps="$("$KESTRANE_ROOT/scripts/windows_deps.sh")"
# Only the settings given now: none of an earlier installer's may linger in the cache.
rm -f "$build/CMakeCache.txt"
cmake -S "$KESTRANE_ROOT" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$KESTRANE_ROOT/cmake/mingw-w64.cmake" \
    -DKESTRANE_WINDOWS_DEPS="$deps" -DKESTRANE_PACKAGED=ON -DKESTRANE_BUILD_TESTS=OFF \
    "${LOOPBACK_BUILD_SETTINGS[@]}" "$@" >/dev/null
cmake --build "$build" --parallel "$(nproc)" --target kestrane-launcher
version="$(sed -n 's/^KESTRANE_LAUNCHER_VERSION:STRING=//p' "$build/CMakeCache.txt")"
[ -n "$version" ] ||
    version="$(sed -n 's/^project(kestrane_launcher VERSION \([0-9.]*\).*/\1/p' "$KESTRANE_ROOT/CMakeLists.txt")"

stage="$build/stage"
rm -rf "$stage"
cmake --install "$build" --prefix "$stage" --component launcher >/dev/null
# Symbols stay in the build folder; the player downloads the code alone.
find "$stage" \( -name '*.exe' -o -name '*.dll' \) -exec x86_64-w64-mingw32-strip --strip-unneeded {} +

if [ -n "${KESTRANE_SIGN_CERT:-}" ]; then
    "$KESTRANE_ROOT/scripts/windows_sign.sh" "$stage/kestrane-launcher.exe"
else
    echo "package: no KESTRANE_SIGN_CERT: the installer is not signed" >&2
fi

out="${KESTRANE_DIST_DIR:-$KESTRANE_ROOT/dist}"
mkdir -p "$out"
setup="$out/kestrane-launcher-setup-$version.exe"
"$KESTRANE_ROOT/scripts/windows_installer.sh" "$stage" "$version" "$setup"
echo "package: $setup ($(stat -c %s "$setup") bytes${KESTRANE_SIGN_CERT:+, signed})" >&2
echo "$setup"
