#!/usr/bin/env bash
# The demo behind ./run.sh: a stand-in game published to the dev channel of a local
# distribution (nginx + opentracker, scripts/local_distribution.sh) with its news, the identity
# service's own emulator behind the same HTTPS origin (scripts/identity_emulator.sh), a seeder
# that follows the channel, and a launcher built against all of them. Closing the launcher,
# Ctrl+C or SIGTERM ends everything. One demo runs at a time.
#
#   scripts/demo.sh               set up, publish release 1.0.0 (once), serve, seed, launch
#   scripts/demo.sh --release V   publish a changed release V (and its news) to the demo
#   scripts/demo.sh --object-store [--release V]
#                                 the same with the releases in an S3 bucket of a local Ceph
#                                 cluster (scripts/object_store.sh), nginx a cache in front of
#                                 it, and a demo folder and launcher home of its own
# KESTRANE_DEMO_DIR (default ~/.kestrane-demo, or ~/.kestrane-demo-object-store) and
# KESTRANE_DEMO_PORT (default 8443) move it; KESTRANE_DEMO_PAK_MIB (default 6) sets the size of
# the largest game file.
set -euo pipefail
source "$(dirname "$0")/common.sh"

object_store=0
if [ "${1:-}" = "--object-store" ]; then
    object_store=1
    shift
fi
if [ "$object_store" = 1 ]; then
    demo="$(realpath -m "${KESTRANE_DEMO_DIR:-$HOME/.kestrane-demo-object-store}")"
else
    demo="$(realpath -m "${KESTRANE_DEMO_DIR:-$HOME/.kestrane-demo}")"
fi
run_command="./run.sh"
[ "$object_store" = 0 ] || run_command="./run.sh --object-store"
port="${KESTRANE_DEMO_PORT:-8443}"
origin="https://127.0.0.1:$port"
site="$demo/site"
site_args=(--site "$site")
build="$KESTRANE_ROOT/build-demo"
publish="$build/src/kestrane-publish"
api_key="demo-kestrane-key"
mkdir -p "$demo"

say() { echo "demo: $*"; }
stage() { say "[$1/5] $2"; }

# The stand-in game: it says whose identity token it was started with (never the token itself),
# then waits a little, like a game.
make_game() {  # folder version
    local folder="$1" version="$2"
    mkdir -p "$folder/Content/Paks" "$folder/Content/Movies"
    cat > "$folder/Vantrel.sh" <<'GAME'
#!/bin/sh
# Stand-in for the game Vantrel.
version="@VERSION@"
token=""
[ "${1:-}" = "--id-token" ] && token="${2:-}"
payload="$(printf '%s' "$token" | cut -s -d. -f2 | tr '_-' '/+')"
while [ $((${#payload} % 4)) -ne 0 ]; do payload="$payload="; done
who="$(printf '%s' "$payload" | base64 -d 2>/dev/null | sed -n 's/.*"email":"\([^"]*\)".*/\1/p')"
if [ -n "$who" ]; then
    line="Vantrel $version started for $who (an identity token of ${#token} characters)"
elif [ -n "$token" ]; then
    line="Vantrel $version started with the development token"
else
    line="Vantrel $version started without an identity token"
fi
echo "$line" | tee -a "@LOG@"
sleep 5
GAME
    sed -i "s|@VERSION@|$version|; s|@LOG@|$demo/game.log|" "$folder/Vantrel.sh"
    chmod 755 "$folder/Vantrel.sh"
    head -c $((${KESTRANE_DEMO_PAK_MIB:-6} * 1048576)) /dev/urandom > "$folder/Content/Paks/Vantrel-Core.pak"
    head -c 2097152 /dev/urandom > "$folder/Content/Paks/Vantrel-Maps.pak"
    head -c 1048576 /dev/urandom > "$folder/Content/Movies/Intro.bk2"
    echo "release $version" > "$folder/Content/version.txt"
}

# A news item with a page of its own on the local distribution, so that READ MORE opens
# something without leaving this machine.
publish_news() {  # title page-name text
    local page="$demo/news/$2.html"
    [ "$object_store" = 1 ] || page="$site/news/$2.html"
    mkdir -p "$(dirname "$page")"
    printf '<!doctype html><meta charset="utf-8"><title>%s</title><h1>%s</h1><p>%s</p>\n' \
        "$1" "$1" "$3" > "$page"
    if [ "$object_store" = 1 ]; then
        # The page goes into the bucket beside the news, signed by curl from the cluster's
        # own configuration file (the secret on no command line).
        curl -sf -o /dev/null -K "$(cat "$demo/store/run-dir")/curl-s3.conf" -T "$page" \
            -H "x-amz-content-sha256: UNSIGNED-PAYLOAD" -H "Content-Type: text/html" \
            -H "Cache-Control: public, max-age=60" "$bucket_url/news/$2.html"
    fi
    "$publish" news "${site_args[@]}" --channel dev --title "$1" --date "$(date +%F)" \
        --link "$origin/news/$2.html" >/dev/null
}

# The channel's published release, and the next one to try.
published_release() {
    if [ "$object_store" = 1 ]; then
        curl -sf "$bucket_url/api/patcher/dev/latest/manifest.json" 2>/dev/null |
            sed -n 's/.*"releaseVersion": "\([^"]*\)".*/\1/p' | head -1
        return 0
    fi
    sed -n 's/.*"releaseVersion": "\([^"]*\)".*/\1/p' "$site/api/patcher/dev/latest/manifest.json" \
        2>/dev/null | head -1
}

# The demo's cluster, with what it held the last time (scripts/object_store.sh --keep); its
# bucket's prefix "demo" is the site. It stops with the demo, or after a day by itself.
store_started=0
start_object_store() {
    local env
    ensure_packages "${OBJECT_STORE_PACKAGES[@]}"
    say "starting the object store (a single-node Ceph cluster) in $demo/store"
    env="$("$KESTRANE_ROOT/scripts/object_store.sh" start "$demo/store" \
        --s3-port $((port + 10)) --mon-port $((port + 11)) --lifetime 86400 --keep)"
    eval "$env"
    export AWS_SHARED_CREDENTIALS_FILE="$KESTRANE_S3_CREDENTIALS"
    bucket_url="$KESTRANE_S3_ENDPOINT/$KESTRANE_S3_BUCKET/demo"
    site="s3://$KESTRANE_S3_BUCKET/demo"
    site_args=(--site "$site" --s3-endpoint "$KESTRANE_S3_ENDPOINT")
    store_started=1
}
stop_object_store() {
    [ "$store_started" = 1 ] || return 0
    "$KESTRANE_ROOT/scripts/object_store.sh" stop "$demo/store" || true
}
next_release() {  # version -> the next minor version
    local major minor
    IFS=. read -r major minor _ <<<"$1"
    echo "$major.$((minor + 1)).0"
}

# Refuses a version the publisher would refuse, before anything of the demo changes.
check_release_version() {  # version
    local version="$1" published
    published="$(published_release)"
    if ! [[ "$version" =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]]; then
        echo "demo: '$version' is not a version like 1.1.0." >&2
        exit 1
    fi
    if [ -n "$published" ] &&
        [ "$(printf '%s\n%s\n' "$published" "$version" | sort -V | tail -1)" != "$version" -o \
          "$published" = "$version" ]; then
        echo "demo: $version is not newer than the published $published; try" \
            "'$run_command --release $(next_release "$published")'." >&2
        exit 1
    fi
}

publish_release() {  # version
    local source="$demo/game-$1"
    # The release is made beside the demo's game folders and takes its place only once it is
    # published, so that a refused publish leaves every folder as it was.
    local staged="$demo/.game-$1.new"
    rm -rf "$staged"
    make_game "$staged" "$1"
    # A later release changes its large file a little, as a game's patch does, so that players
    # fetch a small patch instead of the whole file; its other content stays as it was.
    local previous
    previous="$(find "$demo" -maxdepth 1 -name 'game-*' ! -name "game-$1" | sort -V | tail -1)"
    if [ -n "$previous" ]; then
        cp "$previous"/Content/Paks/*.pak "$staged/Content/Paks/"
        cp "$previous/Content/Movies/Intro.bk2" "$staged/Content/Movies/"
        local core="$staged/Content/Paks/Vantrel-Core.pak" blocks
        blocks=$(($(stat -c %s "$core") / 65536))
        dd if=/dev/urandom of="$core" bs=65536 count=2 conv=notrunc status=none \
            seek=$((blocks > 2 ? RANDOM % (blocks - 2) : 0))
    fi
    "$publish" release "${site_args[@]}" --origin "$origin" --version "$1" --channel dev \
        --platform linux --executable Vantrel.sh --torrent-threshold 2000000 \
        --sign-keys "$demo/keys/game.key" "$staged" || { rm -rf "$staged"; return 1; }
    rm -rf "$source"
    mv "$staged" "$source"
    publish_news "Release $1 is out" "release-$1" "The stand-in game $1, published by the demo."
}

port_free() {
    python3 -c 'import socket, sys
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1])))' "$1" 2>/dev/null
}

# ---- One demo at a time ------------------------------------------------------------------------
# The lock is held for the demo's whole life by this process and everything it starts.
exec 9>>"$demo/demo.lock"
if ! flock -n 9; then
    if [ "${1:-}" = "--release" ]; then
        if [ "$object_store" = 1 ]; then
            eval "$(printf 'KESTRANE_S3_ENDPOINT=http://127.0.0.1:%s\nKESTRANE_S3_BUCKET=kestrane-releases\n' $((port + 10)))"
            export AWS_SHARED_CREDENTIALS_FILE="$demo/store/credentials"
            bucket_url="$KESTRANE_S3_ENDPOINT/$KESTRANE_S3_BUCKET/demo"
            site="s3://$KESTRANE_S3_BUCKET/demo"
            site_args=(--site "$site" --s3-endpoint "$KESTRANE_S3_ENDPOINT")
        fi
        check_release_version "${2:?usage: demo.sh --release VERSION}"
        publish_release "$2"
        say "published ${2} into the running demo; its launcher finds it at its next check."
        say "next: '$run_command --release $(next_release "$2")'."
        exit 0
    fi
    running="$(cat "$demo/demo.pid" 2>/dev/null || true)"
    echo "demo: a demo is already running from $demo${running:+ (process $running)}." >&2
    echo "demo: close its launcher first, or publish into it with '$run_command --release VERSION'." >&2
    exit 1
fi
if [ "${1:-}" = "--release" ]; then
    if [ "$object_store" = 1 ]; then
        # The published release is in the cluster, which must run to say it.
        [ -x "$publish" ] || { echo "demo: no demo has been built yet; run $run_command first" >&2; exit 1; }
        trap stop_object_store EXIT
        start_object_store
    fi
    check_release_version "${2:?usage: demo.sh --release VERSION}"
    [ -x "$publish" ] || { echo "demo: no demo has been built yet; run ./run.sh first" >&2; exit 1; }
    publish_release "$2"
    say "published ${2}; the launcher finds it at its next check once the demo runs."
    say "next: '$run_command --release $(next_release "$2")'."
    exit 0
fi
# A bare machine may not have python3 yet, which the checks below use.
command -v python3 >/dev/null 2>&1 || ensure_packages python3
if ! port_free "$port"; then
    echo "demo: port $port on 127.0.0.1 is taken by another program; set KESTRANE_DEMO_PORT" \
        "to a free port (for example $((port + 1)))." >&2
    exit 1
fi
echo $$ > "$demo/demo.pid"

# ---- The identity emulator ---------------------------------------------------------------------
# Its own start takes about ten seconds of processor time (it compiles the service's API
# description), so it starts as early as it can: at once when npm installed it before, else as
# soon as npm has. This process owns it, and stops it when the demo ends, however it ends.
tools="$FIREBASE_TOOLS_DIR"
emulator_pid=""
start_emulator() {
    identity_port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
    "$KESTRANE_ROOT/scripts/identity_emulator.sh" "$tools" "$demo/identity" "$identity_port" \
        > "$demo/identity.log" 2>&1 &
    emulator_pid=$!
}
stop_emulator() {
    [ -n "$emulator_pid" ] || return 0
    # SIGTERM lets it save its accounts for the next demo.
    kill "$emulator_pid" 2>/dev/null || true
    wait "$emulator_pid" 2>/dev/null || true
}
trap 'stop_emulator; stop_object_store' EXIT
[ -x "$tools/node_modules/.bin/firebase" ] && start_emulator

# ---- Set-up ------------------------------------------------------------------------------------
stage 1 "checking the Debian packages the demo needs"
ensure_packages "${BUILD_PACKAGES[@]}" nginx-light opentracker openssl curl python3 dbus \
    gnome-keyring
command -v npm >/dev/null 2>&1 || ensure_packages nodejs npm

stage 2 "building the launcher and the publisher (the first build takes a few minutes)"
# The identity emulator arrives from npm meanwhile (the first time).
mkdir -p "$demo/cache"
(ensure_firebase_tools "$tools") > "$demo/cache/npm.log" 2>&1 &
npm_job=$!
trust_root="$site/trust/root/1.json"
if [ "$object_store" = 1 ]; then
    start_object_store
    # The launcher pins the copy the studio keeps of its trust root.
    trust_root="$demo/trust-root-1.json"
    # The launcher of this demo keeps its own home: its record of the releases it accepted
    # belongs to this demo's keys, not to the other demo's.
    export HOME="$demo/home"
    mkdir -p "$HOME"
fi
configure_demo() {
    cmake -S "$KESTRANE_ROOT" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DKESTRANE_BUILD_TESTS=OFF -DKESTRANE_DISTRIBUTION_HOST="127.0.0.1:$port" \
        -DKESTRANE_STORAGE_BUCKET_URL="$origin" -DKESTRANE_DEV_BEARER_TOKEN=demo-player-token \
        -DKESTRANE_FIREBASE_API_KEY="$api_key" \
        -DKESTRANE_FIREBASE_IDENTITY_BASE="$origin/identitytoolkit.googleapis.com/v1" \
        -DKESTRANE_FIREBASE_SECURETOKEN_URL="$origin/securetoken.googleapis.com/v1/token" \
        -DKESTRANE_TRUST_ROOT_FILE="$([ -f "$trust_root" ] && echo "$trust_root")" >/dev/null
}
# Only what the demo runs.
build_demo() {
    NINJA_STATUS="demo: building [%f/%t] " cmake --build "$build" --parallel "$(nproc)" --target "$@"
}
configure_demo
build_demo kestrane-publish
# The demo's signing keys and trust root, made on the first run; the launcher pins the root.
# (A demo from before signed releases starts its site afresh.)
# (Nor does a bucket without its trust root: the cluster's folder was removed.)
if [ ! -f "$demo/keys/game.key" ] ||
    { [ "$object_store" = 1 ] && ! curl -sf -o /dev/null "$bucket_url/trust/root/1.json"; }; then
    say "making the demo's signing keys (two root keys, a game key, a launcher key) and its trust root"
    [ "$object_store" = 1 ] || rm -rf "$site"
    rm -rf "$demo/keys"
    mkdir -p "$demo/keys"
    chmod 700 "$demo/keys"
    for name in root-a root-b game launcher; do
        "$publish" keygen --out "$demo/keys/$name.key" >/dev/null
    done
    "$publish" trust-root "${site_args[@]}" --version 1 \
        --root-keys "$demo/keys/root-a.key.pub,$demo/keys/root-b.key.pub" --root-threshold 2 \
        --game-keys "$demo/keys/game.key.pub" --launcher-keys "$demo/keys/launcher.key.pub" \
        --sign-keys "$demo/keys/root-a.key,$demo/keys/root-b.key" >/dev/null
    [ "$object_store" = 0 ] || curl -sf -o "$trust_root" "$bucket_url/trust/root/1.json"
    configure_demo
fi
build_demo kestrane-launcher kestrane-publish
if ! wait "$npm_job"; then
    cat "$demo/cache/npm.log" >&2
    echo "demo: could not install the identity service's emulator (npm)" >&2
    exit 1
fi
[ -n "$emulator_pid" ] || start_emulator

if [ -z "$(published_release)" ]; then
    stage 3 "publishing the stand-in game 1.0.0, its news and the launcher's own manifest"
    publish_news "Welcome to the Kestrane demo" "welcome" \
        "Everything here runs on this machine: the distribution, the tracker, the sign-in."
    publish_release 1.0.0
    # The launcher's own manifest names this very build, so its check finds it current.
    printf '#!/bin/sh\n' > "$demo/Kestrane.AppImage"
    version="$(sed -n 's/^project(kestrane_launcher VERSION \([0-9.]*\).*/\1/p' "$KESTRANE_ROOT/CMakeLists.txt")"
    builds=("linux:$(uname -m | sed 's/x86_64/x64/;s/aarch64/arm64/'):$demo/Kestrane.AppImage")
    # A Windows installer of this version, when scripts/windows_package.sh has built one, is
    # listed too, for Windows launchers to install themselves from.
    setup="$KESTRANE_ROOT/dist/kestrane-launcher-setup-$version.exe"
    [ -f "$setup" ] && builds+=("windows:x64:installer:$setup")
    "$publish" launcher "${site_args[@]}" --origin "$origin" --version "$version" \
        --sign-keys "$demo/keys/launcher.key" "${builds[@]}" >/dev/null
else
    stage 3 "the stand-in game is published already ($(published_release))"
fi

# The demo account: made once, kept with the emulator's accounts in the demo's folder.
account="$demo/account"
if [ ! -f "$account" ]; then
    (umask 077 && printf 'pilot@kestrane.test %s\n' "$(openssl rand -hex 6)" > "$account")
fi
read -r email password < "$account"

stage 4 "starting the servers on $origin: nginx, opentracker, the identity emulator, the seeder"
say "press UPDATE GAME, sign in as $email with the password $password (or create an"
say "account of your own), then START GAME; '$demo/game.log' shows whom the game was started for."
say "'$run_command --release $(next_release "$(published_release)")' in another terminal publishes a changed release and its news."
export KESTRANE_DIST_IDENTITY_PORT="$identity_port"
served="$site"
if [ "$object_store" = 1 ]; then
    # nginx is the cache in front of the bucket; the seeder reads the channel through it.
    export KESTRANE_DIST_BUCKET="$bucket_url" KESTRANE_DEMO_SEED_SITE="$site"
    served="$demo/edge"
fi
"$KESTRANE_ROOT/scripts/local_distribution.sh" "$served" "$port" -- \
    "$KESTRANE_ROOT/scripts/demo_session.sh" "$demo" "$publish" "$emulator_pid" "$identity_port" \
    "$build/src/kestrane-launcher" "$api_key" "$email" "$password" &
servers=$!
# A signal for the demo reaches its servers and launcher; the emulator stops after them.
trap 'kill -TERM "$servers" 2>/dev/null || true' TERM
trap 'kill -INT "$servers" 2>/dev/null || true' INT
set +e
while :; do
    wait "$servers"
    status=$?
    kill -0 "$servers" 2>/dev/null || break
done
set -e
exit "$status"
