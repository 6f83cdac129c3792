#!/usr/bin/env bash
# A Windows player under Wine and Linux peers share one release over the launcher's own
# transport on 127.0.0.1: the local distribution (nginx + opentracker) with its sending capped
# low, so that peers carry the files.
#   1. The studio's seeder (Linux, kestrane-publish seed) is the only peer; the Windows player
#      (kestrane-swarm-player.exe under Wine) updates an empty folder from it, then seeds.
#   2. The seeder stops; a Linux player updates from the Windows player.
# Each player's whole installation must verify and at least half of each release must come from
# peers. scripts/windows_tests.sh runs it (as a test of the Windows build); it stops everything
# it started.
#
#   scripts/windows_swarm.sh WINDOWS_PLAYER_EXE TRUST_CA_EXE
#
# On Windows libtorrent checks HTTPS trackers against the system's trusted roots alone, so the
# local distribution's CA is added to those of the build's Wine prefix for the run
# (tests/windows/trust_ca.cpp), as a studio would on a Windows machine, and removed after.
#
# KESTRANE_LINUX_BUILD_DIR: the Linux build with kestrane-publish and kestrane-swarm-player
# (default build/; those two are built there when missing).
set -euo pipefail
source "$(dirname "$0")/common.sh"
windows_player="$(realpath "${1:?usage: scripts/windows_swarm.sh WINDOWS_PLAYER_EXE TRUST_CA_EXE}")"
trust_ca="$(realpath "${2:?usage: scripts/windows_swarm.sh WINDOWS_PLAYER_EXE TRUST_CA_EXE}")"
ensure_packages "${BUILD_PACKAGES[@]}" nginx-light opentracker openssl curl python3

build="${KESTRANE_LINUX_BUILD_DIR:-$KESTRANE_ROOT/build}"
build_targets "$build" kestrane-publish kestrane-swarm-player

work="$(mktemp -d /tmp/kestrane-windows-swarm.XXXXXX)"
trap 'rm -rf "$work"' EXIT
port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
origin="https://127.0.0.1:$port"

mkdir -p "$work/release/Content"
printf '#!/bin/sh\n' > "$work/release/Vantrel.sh"
head -c $((6 * 1048576)) /dev/urandom > "$work/release/Content/part1.pak"
head -c $((2 * 1048576)) /dev/urandom > "$work/release/Content/part2.pak"
"$build/src/kestrane-publish" release --site "$work/site" --origin "$origin" --version 1.0.0 \
    --channel dev --platform linux --executable Vantrel.sh --torrent-threshold 1 \
    "$work/release" >/dev/null

cat > "$work/run.sh" <<'RUN'
#!/usr/bin/env bash
set -euo pipefail
work="$1" build="$2" windows_player="$3" wine_run="$4" trust_ca="$5"
root="$KESTRANE_DIST_ORIGIN/api/patcher/dev/latest/manifest.json"
host="${KESTRANE_DIST_ORIGIN#https://}"
pids=()
stop_all() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    "$wine_run" "$trust_ca" remove "Z:$SSL_CERT_FILE" || true
}
trap stop_all EXIT
wait_for_report() {  # file seconds
    for _ in $(seq $(($2 * 10))); do [ -s "$1" ] && return 0; sleep 0.1; done
    echo "windows-swarm: no report $1 within $2 s" >&2
    return 1
}
"$build/src/kestrane-publish" seed --site "$work/site" --origin "$KESTRANE_DIST_ORIGIN" \
    --channel dev > "$work/seeder.log" 2>&1 &
seeder=$!
pids+=("$seeder")
for _ in $(seq 100); do grep -q "^seed: " "$work/seeder.log" 2>/dev/null && break; sleep 0.1; done

# The Windows player reads its paths and the CA file through Wine's drive Z:, which is "/".
"$wine_run" "$trust_ca" add "Z:$SSL_CERT_FILE"
mkdir -p "$work/windows"
SSL_CERT_FILE="Z:$SSL_CERT_FILE" "$wine_run" "$windows_player" --root "$root" \
    --install "Z:$work/windows/install" --report "Z:$work/windows.json" \
    --seed-until "Z:$work/done" --distribution-host "$host" > "$work/windows.log" 2>&1 &
pids+=($!)
wait_for_report "$work/windows.json" 240
kill "$seeder"
wait "$seeder" 2>/dev/null || true

"$build/tools/kestrane-swarm-player" --root "$root" --install "$work/linux/install" \
    --report "$work/linux.json" --seed-seconds 0 --distribution-host "$host" \
    > "$work/linux.log" 2>&1
touch "$work/done"
wait
RUN
chmod +x "$work/run.sh"

status=0
KESTRANE_DIST_TOTAL_KIB=256 "$KESTRANE_ROOT/scripts/local_distribution.sh" "$work/site" "$port" \
    -- "$work/run.sh" "$work" "$build" "$windows_player" "$KESTRANE_ROOT/scripts/wine_run.sh" \
    "$trust_ca" \
    > "$work/distribution.log" 2>&1 || status=$?
release_bytes=$(du -cb "$work/release"/Content/*.pak "$work/release/Vantrel.sh" | tail -1 | cut -f1)
python3 - "$work" "$release_bytes" <<'CHECK' || status=1
import json, os, sys
work, release = sys.argv[1], int(sys.argv[2])
ok = True
for name, source in (("windows", "the Linux seeder"), ("linux", "the Windows player")):
    path = f"{work}/{name}.json"
    report = json.load(open(path)) if os.path.exists(path) else {}
    peers = report.get("peer_bytes", 0)
    failures = report.get("peer_failures", -1)
    print(f"windows-swarm: {name} player: verified={report.get('verified', False)}, "
          f"{peers} of {release} bytes from peers ({source}), "
          f"{report.get('peer_files', 0)} files installed from peers, {failures} fell back "
          f"to HTTPS, {report.get('seconds', 0):.1f} s")
    ok = ok and report.get("verified", False) and peers * 2 >= release and failures == 0
sys.exit(0 if ok else 1)
CHECK
if [ "$status" != 0 ]; then
    for log in distribution seeder windows linux; do
        [ -f "$work/$log.log" ] && { echo "--- $log.log"; tail -20 "$work/$log.log"; }
    done
fi
exit "$status"
