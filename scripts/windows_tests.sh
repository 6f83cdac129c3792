#!/usr/bin/env bash
# Cross-compiles the platform layer and its tests for 64-bit Windows with Debian's MinGW-w64
# and runs them under Wine (in a Wine prefix inside the build folder; no window, no network).
# ./test.sh calls it; it can also be run alone.
set -euo pipefail
source "$(dirname "$0")/common.sh"
ensure_packages "${WINDOWS_PACKAGES[@]}"
build="$KESTRANE_ROOT/build-windows"
started=$SECONDS
cmake -S "$KESTRANE_ROOT" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE="$KESTRANE_ROOT/cmake/mingw-w64.cmake" >/dev/null
cmake --build "$build" --parallel "$(nproc)"
ctest --test-dir "$build" --output-on-failure --timeout 300
echo "windows: built and tested under Wine in $((SECONDS - started)) s"
