#!/usr/bin/env bash
# Cross-compiles the platform layer, the core, the publisher and the suites that need no window
# for 64-bit Windows with Debian's MinGW-w64, on the libraries of scripts/windows_deps.sh
# (built into ~/.cache/kestrane/ the first time), and runs them under Wine (in a Wine prefix
# inside the build folder; no window, no network). ./test.sh calls it; it can also be run alone.
set -euo pipefail
source "$(dirname "$0")/common.sh"
ensure_packages "${WINDOWS_PACKAGES[@]}"
build="$KESTRANE_ROOT/build-windows"
started=$SECONDS
deps="$("$KESTRANE_ROOT/scripts/windows_deps.sh")"
echo "windows: libraries ready in $((SECONDS - started)) s ($deps)"
configure_windows_build "$build" RelWithDebInfo "$deps"
cmake --build "$build" --parallel "$(nproc)"
# The swarm test takes its Linux peers from the Linux build beside this one.
KESTRANE_LINUX_BUILD_DIR="${KESTRANE_LINUX_BUILD_DIR:-$KESTRANE_ROOT/build}" \
    ctest --test-dir "$build" --output-on-failure --timeout 600 -j "$(nproc)"
echo "windows: built and tested under Wine in $((SECONDS - started)) s"
