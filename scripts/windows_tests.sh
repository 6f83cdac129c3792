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
cmake -S "$KESTRANE_ROOT" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE="$KESTRANE_ROOT/cmake/mingw-w64.cmake" \
    -DKESTRANE_WINDOWS_DEPS="$deps" >/dev/null
cmake --build "$build" --parallel "$(nproc)"
ctest --test-dir "$build" --output-on-failure --timeout 300
echo "windows: built and tested under Wine in $((SECONDS - started)) s"
