#!/usr/bin/env bash
# Builds the launcher's Debian package: a Release build for /usr (resources under
# /usr/share/kestrane-launcher) and dist/kestrane-launcher_{version}_amd64.deb made by CPack,
# then checks it with lintian, desktop-file-validate and appstreamcli.
#
#   scripts/package.sh [cmake settings...]
#
# The studio's build settings pass through unchanged, e.g.
#   scripts/package.sh -DKESTRANE_DISTRIBUTION_HOST=patch.example.com \
#       -DKESTRANE_STORAGE_BUCKET_URL=https://storage.example.com/releases \
#       -DKESTRANE_FIREBASE_API_KEY=... -DKESTRANE_TRUST_ROOT_FILE=/keys/root-1.sig \
#       -DKESTRANE_LOOPBACK_PEERS=OFF
# Without settings the package reaches no host beyond this machine (a test package).
set -euo pipefail
source "$(dirname "$0")/common.sh"
ensure_packages "${BUILD_PACKAGES[@]}" dpkg-dev file lintian desktop-file-utils appstream

build="${KESTRANE_PACKAGE_BUILD_DIR:-$KESTRANE_ROOT/build-package}"
# Only the settings given now: none of an earlier package's may linger in the cache.
rm -f "$build/CMakeCache.txt"
# Debian's hardening flags (fortified functions, stack protector, full RELRO, bind now).
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cmake -S "$KESTRANE_ROOT" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)" \
    -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" \
    -DKESTRANE_BUILD_TESTS=OFF -DKESTRANE_DEB_PACKAGE=ON -DCMAKE_INSTALL_PREFIX=/usr \
    "${LOOPBACK_BUILD_SETTINGS[@]}" "$@" >/dev/null
cmake --build "$build" --parallel "$(nproc)" --target kestrane-launcher package_docs

version="$(sed -n 's/^project(kestrane_launcher VERSION \([0-9.]*\).*/\1/p' "$KESTRANE_ROOT/CMakeLists.txt")"
deb="$KESTRANE_ROOT/dist/kestrane-launcher_${version}_amd64.deb"
rm -f "$deb"
(cd "$build" && cpack -G DEB >/dev/null)
[ -f "$deb" ] || { echo "package: $deb was not made" >&2; exit 1; }

# The checks a distribution would run. lintian's warnings are listed; errors fail.
lintian --fail-on error --suppress-tags-from-file "$KESTRANE_ROOT/packaging/lintian-kept" "$deb"
unpacked="$(mktemp -d)"
trap 'rm -rf "$unpacked"' EXIT
dpkg-deb -x "$deb" "$unpacked"
desktop-file-validate "$unpacked/usr/share/applications/kestrane-launcher.desktop"
appstreamcli validate --no-net --pedantic "$unpacked/usr/share/metainfo/io.kestrane.launcher.metainfo.xml"
echo "package: $deb"
