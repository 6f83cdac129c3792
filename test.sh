#!/usr/bin/env bash
# Sets up everything on a fresh Debian 12 machine, builds the launcher and its tests and runs
# the whole suite. Set KESTRANE_SANITIZE=1 to build and test with AddressSanitizer and UBSan
# in a build folder of its own.
set -euo pipefail
source "$(dirname "$0")/scripts/common.sh"
ensure_packages "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}" "${WINDOWS_PACKAGES[@]}" \
    "${OBJECT_STORE_PACKAGES[@]}"

# The identity service's emulator, for the tests of the identity client against it.
firebase_tools="$FIREBASE_TOOLS_DIR"
ensure_firebase_tools "$firebase_tools"

build_dir="$KESTRANE_ROOT/build"
cmake_args=(-DKESTRANE_BUILD_TESTS=ON -DKESTRANE_FIREBASE_TOOLS_DIR="$firebase_tools")
if [ "${KESTRANE_SANITIZE:-0}" = 1 ]; then
    build_dir="$KESTRANE_ROOT/build-sanitize"
    cmake_args+=(-DKESTRANE_SANITIZE=ON)
    # Qt keeps fontconfig's caches for the process's life; those are not our leaks.
    export LSAN_OPTIONS="suppressions=$KESTRANE_ROOT/tests/lsan.supp"
fi
configure_and_build "$build_dir" "${cmake_args[@]}"

# The credential-store tests talk to a real Secret Service: a private D-Bus session with its
# own gnome-keyring, unlocked with a throw-away password, in a home of its own.
status=0
"$KESTRANE_ROOT/scripts/with_test_session.sh" \
    ctest --test-dir "$build_dir" --output-on-failure --timeout 600 -j "$(nproc)" || status=$?

# The platform layer's Windows half, under Wine. Sanitizers do not apply to that build, so the
# sanitizer pass leaves it out.
if [ "${KESTRANE_SANITIZE:-0}" != 1 ]; then
    "$KESTRANE_ROOT/scripts/windows_tests.sh" || status=$?
fi
exit "$status"
