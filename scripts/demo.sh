#!/usr/bin/env bash
# The demo behind ./run.sh: a stand-in game published to the dev channel of a local
# distribution (nginx + opentracker, scripts/local_distribution.sh), a headless seeder, and a
# launcher built against it. Closing the launcher, Ctrl+C or SIGTERM ends everything.
#
#   scripts/demo.sh               set up, publish release 1.0.0 (once), serve, seed, launch
#   scripts/demo.sh --release V   publish a changed release V to the running demo
# KESTRANE_DEMO_PAK_MIB (default 6) sets the size of the largest game file, to watch a longer
# transfer with its sources in the Settings dialog.
set -euo pipefail
source "$(dirname "$0")/common.sh"
ensure_packages "${BUILD_PACKAGES[@]}" nginx-light opentracker openssl curl python3

demo="${KESTRANE_DEMO_DIR:-$HOME/.kestrane-demo}"
port="${KESTRANE_DEMO_PORT:-8443}"
origin="https://127.0.0.1:$port"
site="$demo/site"
build="$KESTRANE_ROOT/build-demo"
mkdir -p "$demo"

configure_and_build "$build" -DKESTRANE_BUILD_TESTS=OFF \
    -DKESTRANE_DISTRIBUTION_HOST="127.0.0.1:$port" -DKESTRANE_STORAGE_BUCKET_URL="$origin" \
    -DKESTRANE_DEV_BEARER_TOKEN=demo-player-token
publish="$build/src/kestrane-publish"

# The stand-in game: it shows what it was started with, then waits a little, like a game.
make_game() {  # folder version
    local folder="$1" version="$2"
    mkdir -p "$folder/Content/Paks" "$folder/Content/Movies"
    cat > "$folder/Vantrel.sh" <<GAME
#!/bin/sh
# Stand-in for the game: release $version.
echo "Vantrel $version started with: \$*" | tee -a "$demo/game.log"
sleep 5
GAME
    chmod 755 "$folder/Vantrel.sh"
    head -c $((${KESTRANE_DEMO_PAK_MIB:-6} * 1048576)) /dev/urandom > "$folder/Content/Paks/Vantrel-Core.pak"
    head -c 2097152 /dev/urandom > "$folder/Content/Paks/Vantrel-Maps.pak"
    head -c 1048576 /dev/urandom > "$folder/Content/Movies/Intro.bk2"
    echo "release $version" > "$folder/Content/version.txt"
}

publish_release() {  # version
    local source="$demo/game-$1"
    rm -rf "$source"
    make_game "$source" "$1"
    "$publish" release --site "$site" --origin "$origin" --version "$1" --channel dev \
        --platform linux --executable Vantrel.sh --torrent-threshold 2000000 "$source"
}

if [ "${1:-}" = "--release" ]; then
    publish_release "${2:?usage: demo.sh --release VERSION}"
    echo "demo: published ${2}; the running launcher finds it at its next periodic check"
    exit 0
fi

if [ ! -f "$site/api/patcher/dev/latest/manifest.json" ]; then
    publish_release 1.0.0
    # The launcher's own manifest names this very build, so its check finds it current.
    printf '#!/bin/sh\n' > "$demo/Kestrane.AppImage"
    version="$(sed -n 's/^project(kestrane_launcher VERSION \([0-9.]*\).*/\1/p' "$KESTRANE_ROOT/CMakeLists.txt")"
    "$publish" launcher --site "$site" --origin "$origin" --version "$version" \
        "linux:$(uname -m | sed 's/x86_64/x64/;s/aarch64/arm64/'):$demo/Kestrane.AppImage"
fi

echo "demo: press UPDATE GAME, then Use Dev Token, then START GAME."
echo "demo: './run.sh --release 1.1.0' in another terminal publishes a changed release."
exec "$KESTRANE_ROOT/scripts/local_distribution.sh" "$site" "$port" -- bash -c '
    "$0" seed --site "$1" --origin "$KESTRANE_DIST_ORIGIN" --channel dev &
    seeder=$!
    "$2"
    status=$?
    kill "$seeder" 2>/dev/null
    wait "$seeder" 2>/dev/null
    exit $status' "$publish" "$site" "$build/src/kestrane-launcher"
