#!/usr/bin/env bash
# Sets up everything on a fresh Debian 12 machine, builds the launcher and starts it.
set -euo pipefail
source "$(dirname "$0")/scripts/common.sh"
ensure_packages "${BUILD_PACKAGES[@]}"
configure_and_build "$KESTRANE_ROOT/build" -DKESTRANE_BUILD_TESTS=OFF
exec "$KESTRANE_ROOT/build/src/kestrane-launcher" "$@"
