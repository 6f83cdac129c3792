#!/usr/bin/env bash
# Redraws resources/backgrounds/VovAvov.png and resources/buttons/*.png with the artwork program
# in tools/. The pictures are committed; run this only to change them.
set -euo pipefail
source "$(dirname "$0")/common.sh"
configure_and_build "$KESTRANE_ROOT/build" >/dev/null
mkdir -p "$KESTRANE_ROOT/resources/backgrounds" "$KESTRANE_ROOT/resources/buttons"
QT_QPA_PLATFORM=offscreen "$KESTRANE_ROOT/build/tools/kestrane-draw-artwork" "$KESTRANE_ROOT/resources"
echo "artwork: drawn into $KESTRANE_ROOT/resources"
