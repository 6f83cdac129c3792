# Shared set-up for run.sh, test.sh and bench.sh: install what is missing, configure, build.
# Sourced, not run. Every step is idempotent and quick when nothing changed.

KESTRANE_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

BUILD_PACKAGES=(
    cmake ninja-build g++ pkg-config
    qt6-base-dev qt6-qpa-plugins qtkeychain-qt6-dev libxcb1-dev
    libtorrent-rasterbar-dev libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libzstd-dev
    ca-certificates fonts-dejavu-core
)
TEST_PACKAGES=(
    googletest libgtest-dev libgmock-dev libcpp-httplib-dev
    dbus dbus-daemon gnome-keyring xvfb xauth openssl
    nginx-light opentracker curl python3
)
# The object store that studios publish into past one machine: Ceph's monitor, OSD and S3
# gateway (scripts/object_store.sh).
OBJECT_STORE_PACKAGES=(ceph-mon ceph-osd radosgw ceph-common uuid-runtime)
# The Windows half of the platform layer: cross-compiled, its tests run under Wine; and the
# Windows installer, made by NSIS and signed by osslsigncode.
WINDOWS_PACKAGES=(g++-mingw-w64-x86-64-posix wine wine64 googletest cmake ninja-build nsis
    osslsigncode)
BENCH_PACKAGES=(libbenchmark-dev libcpp-httplib-dev nginx-light opentracker curl openssl xvfb xauth aria2
    python3 zstd)

# The identity service's emulator (scripts/identity_emulator.sh), from npm, pinned. 13.x is
# the newest line that still runs on Debian 12's Node.js 18.
FIREBASE_TOOLS_VERSION=13.35.1
# One install for the tests and the demo, in the user's cache, by version.
FIREBASE_TOOLS_DIR="${XDG_CACHE_HOME:-$HOME/.cache}/kestrane/firebase-tools-$FIREBASE_TOOLS_VERSION"

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# Installs the named Debian packages that are not installed yet.
ensure_packages() {
    local missing=()
    local pkg
    for pkg in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
            missing+=("$pkg")
        fi
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "setup: installing ${missing[*]}"
    as_root env DEBIAN_FRONTEND=noninteractive apt-get update -qq
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
        "${missing[@]}"
}

# Builds made by these scripts reach no host beyond this machine, not even a name server: the
# distribution and storage hosts are a closed loopback port unless the caller names others (the
# demo names its local servers). The reserved ".invalid" defaults would still be looked up.
LOOPBACK_BUILD_SETTINGS=(
    -DKESTRANE_DISTRIBUTION_HOST=127.0.0.1:1
    -DKESTRANE_STORAGE_BUCKET_URL=https://127.0.0.1:1/kestrane-releases
)

# configure_windows_build BUILD_DIR BUILD_TYPE DEPS_PREFIX: the cross build for 64-bit Windows
# (MinGW-w64) on the libraries of scripts/windows_deps.sh.
configure_windows_build() {
    cmake -S "$KESTRANE_ROOT" -B "$1" -G Ninja -DCMAKE_BUILD_TYPE="$2" \
        -DCMAKE_TOOLCHAIN_FILE="$KESTRANE_ROOT/cmake/mingw-w64.cmake" \
        -DKESTRANE_WINDOWS_DEPS="$3" "${LOOPBACK_BUILD_SETTINGS[@]}" >/dev/null
}

# build_targets BUILD_DIR TARGET...: those programs of the Linux build, the folder configured
# first (loopback settings) when it has no build yet.
build_targets() {
    local dir="$1"
    shift
    if [ ! -f "$dir/CMakeCache.txt" ]; then
        cmake -S "$KESTRANE_ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
            "${LOOPBACK_BUILD_SETTINGS[@]}" >/dev/null
    fi
    cmake --build "$dir" --target "$@" >/dev/null
}

# configure_and_build BUILD_DIR [extra cmake arguments...]
configure_and_build() {
    local dir="$1"
    shift
    cmake -S "$KESTRANE_ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        "${LOOPBACK_BUILD_SETTINGS[@]}" "$@" >/dev/null
    cmake --build "$dir" --parallel "$(nproc)"
}

# Installs firebase-tools into DIR (once), and Node.js with npm from Debian when npm is missing.
ensure_firebase_tools() {
    local dir="$1"
    if ! command -v npm >/dev/null 2>&1; then ensure_packages nodejs npm; fi
    [ -x "$dir/node_modules/.bin/firebase" ] &&
        grep -q "\"version\": \"$FIREBASE_TOOLS_VERSION\"" \
            "$dir/node_modules/firebase-tools/package.json" 2>/dev/null && return 0
    echo "setup: installing firebase-tools $FIREBASE_TOOLS_VERSION (npm) into $dir"
    mkdir -p "$dir"
    # Its own package.json, so that npm installs here and not into a parent project.
    [ -f "$dir/package.json" ] || echo '{"private": true}' > "$dir/package.json"
    (cd "$dir" && npm install --no-audit --no-fund --loglevel=error --no-update-notifier \
        "firebase-tools@$FIREBASE_TOOLS_VERSION")
}
