#!/usr/bin/env bash
# A release day on this machine: the local distribution (nginx + opentracker, as ./run.sh uses)
# sending at most KESTRANE_SWARM_HOST_KIB in all, the studio's seeder
# (kestrane-publish seed) with a capped upload, and N players that start within a few seconds of
# each other, each running the launcher's own update engine and transport
# (tools/swarm_player.cpp) with its own install folder, its own port and a home link's limits.
# It runs the release once with sharing on and once with HTTPS only, verifies every
# installation, and prints the figures: N, release size, the bytes the host sent (its access
# log), the bytes players got from peers, each player's time, the origin share and the
# 90th-percentile finish time against HTTPS only. Everything stays on 127.0.0.1 and stops with
# the script.
#
#   scripts/swarm.sh [--players N] [--out FOLDER [--plot]] [--object-store | --preload]
#
# With --preload the release is published ahead of its hour (beside a small current one) and
# the players pre-load it at their home link's rate; once all hold it, it goes live. That run
# is compared with the same day without pre-load (sharing on): the host's bytes and peak rate
# in the minute after go-live against the minute after the release, and the time from go-live
# to every player's START GAME.
#
# With --object-store the release lives in an S3 bucket of a local Ceph cluster
# (scripts/object_store.sh) and the host is nginx as the cache in front of it, starting cold;
# the seeder reads the channel through that cache (the bytes it fetches before the players
# start are not counted as the host's).
# With --out the figures go to FOLDER/swarm.json, the host's sending rate per second to
# FOLDER/host-rate-{on,off}.dat and the peers' to FOLDER/peer-rate-on.dat; --plot draws them
# into FOLDER/host-rate.png (gnuplot).
# The defaults are a release day in small: the host can send each player about a fifth of what
# the player's link takes (a host sized for an ordinary day), the players' links send half of
# what they receive.
# KESTRANE_SWARM_MIB       release file sizes in MiB (default "192 48 8")
# KESTRANE_SWARM_HOST_KIB  the host's total sending rate (default 24576: 24 MiB/s)
# KESTRANE_SWARM_SEEDER_KIB the seeder's upload limit (default 8192)
# KESTRANE_SWARM_DOWN_KIB / KESTRANE_SWARM_UP_KIB  each player's link (default 8192 / 4096)
# KESTRANE_SWARM_SPREAD    seconds over which players start (default 3)
set -euo pipefail
source "$(dirname "$0")/common.sh"

players=16
out=""
plot=0
object_store=0
preload=0
while [ $# -gt 0 ]; do
    case "$1" in
        --preload) preload=1; shift ;;
        --object-store) object_store=1; shift ;;
        --players) players="$2"; shift 2 ;;
        --out) out="$2"; shift 2 ;;
        --plot) plot=1; shift ;;
        *) echo "usage: scripts/swarm.sh [--players N] [--out FOLDER [--plot]] [--object-store | --preload]" >&2; exit 2 ;;
    esac
done
ensure_packages "${BUILD_PACKAGES[@]}" nginx-light opentracker openssl curl python3
[ "$plot" = 1 ] && ensure_packages gnuplot-nox
sizes="${KESTRANE_SWARM_MIB:-192 48 8}"
host_kib="${KESTRANE_SWARM_HOST_KIB:-24576}"
seeder_kib="${KESTRANE_SWARM_SEEDER_KIB:-8192}"
down_kib="${KESTRANE_SWARM_DOWN_KIB:-8192}"
up_kib="${KESTRANE_SWARM_UP_KIB:-4096}"
spread="${KESTRANE_SWARM_SPREAD:-3}"

build="${KESTRANE_SWARM_BUILD_DIR:-$KESTRANE_ROOT/build}"
build_targets "$build" kestrane-publish kestrane-swarm-player
publish="$build/src/kestrane-publish"
player="$build/tools/kestrane-swarm-player"

work="$(mktemp -d /tmp/kestrane-swarm.XXXXXX)"
cleanup() {
    [ "$object_store" = 0 ] || "$KESTRANE_ROOT/scripts/object_store.sh" stop "$work/store" || true
    rm -rf "$work"
}
trap cleanup EXIT
[ -n "$out" ] && mkdir -p "$out"
port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
origin="https://127.0.0.1:$port"
site="$work/site"
site_args=(--site "$site")
served="$site"
seed_args=(--site "$site")
if [ "$object_store" = 1 ]; then
    ensure_packages "${OBJECT_STORE_PACKAGES[@]}"
    eval "$("$KESTRANE_ROOT/scripts/object_store.sh" start "$work/store" \
        --s3-port "$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')" \
        --mon-port "$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')" \
        --lifetime 3600)"
    export AWS_SHARED_CREDENTIALS_FILE="$KESTRANE_S3_CREDENTIALS"
    export KESTRANE_DIST_BUCKET="$KESTRANE_S3_ENDPOINT/$KESTRANE_S3_BUCKET/swarm"
    site="s3://$KESTRANE_S3_BUCKET/swarm"
    site_args=(--site "$site" --s3-endpoint "$KESTRANE_S3_ENDPOINT")
    served="$work/edge"
    seed_args=(--site "$site" --files "$work/seeded")
fi

# The release: a few files, the largest a few hundred MiB, every one with a torrent.
mkdir -p "$work/release/Content"
printf '#!/bin/sh\n' > "$work/release/Vantrel.sh"
chmod 755 "$work/release/Vantrel.sh"
n=0
for mib in $sizes; do
    n=$((n + 1))
    head -c $((mib * 1048576)) /dev/urandom > "$work/release/Content/part$n.pak"
done
"$publish" release "${site_args[@]}" --origin "$origin" --version 1.0.0 --channel dev \
    --platform linux --executable Vantrel.sh --torrent-threshold 1 "$work/release" >/dev/null
release_bytes=$(du -cb "$work/release"/Content/*.pak "$work/release/Vantrel.sh" | tail -1 | cut -f1)
modes="on off"
if [ "$preload" = 1 ]; then
    [ "$object_store" = 0 ] || { echo "swarm: --preload runs on a site folder" >&2; exit 2; }
    modes="preload on"
    # The day before: a small release is current, the large one published ahead of its hour.
    mkdir -p "$work/release-small"
    cp "$work/release/Vantrel.sh" "$work/release-small/"
    "$publish" release --site "$work/site-preload" --origin "$origin" --version 0.9.0 \
        --channel dev --platform linux --executable Vantrel.sh "$work/release-small" >/dev/null
    "$publish" release --site "$work/site-preload" --origin "$origin" --version 1.0.0 \
        --channel dev --platform linux --executable Vantrel.sh --torrent-threshold 1 \
        --live-at "$(date -u -d '+1 day' +%Y-%m-%dT%H:%M:%SZ)" "$work/release" >/dev/null
fi

# One run: the seeder (sharing on), then the players, then the reports.
cat > "$work/run.sh" <<'RUN'
#!/usr/bin/env bash
set -euo pipefail
work="$1" mode="$2" players="$3" player="$4" publish="$5" seed_args="$6" origin="$7"
seeder_kib="$8" down_kib="$9" up_kib="${10}" spread="${11}"
read -r -a seed_args <<<"$seed_args"
root="$origin/api/patcher/dev/latest/manifest.json"
pids=()
if [ "$mode" = on ]; then
    "$publish" seed "${seed_args[@]}" --origin "$origin" --channel dev \
        --upload-limit "$seeder_kib" > "$work/seeder-$mode.log" 2>&1 &
    pids+=($!)
    # (A bucket's seeder first fetches the release through the cache.)
    for _ in $(seq 1200); do grep -q "^seed: " "$work/seeder-$mode.log" 2>/dev/null && break; sleep 0.1; done
fi
start=$(date +%s.%N)
echo "$start" > "$work/start-$mode"
for i in $(seq "$players"); do
    sharing=()
    [ "$mode" = off ] && sharing=(--no-sharing)
    [ "$mode" = preload ] && sharing=(--preload-until "$work/live-$mode")
    # Start times spread over a few seconds, as players who heard of the release together.
    sleep "$(python3 -c "print($spread / $players)")"
    "$player" --root "$root" --install "$work/players-$mode/$i" \
        --report "$work/reports-$mode/$i.json" --download-kib "$down_kib" --upload-kib "$up_kib" \
        --seed-until "$work/done-$mode" --distribution-host "${origin#https://}" \
        "${sharing[@]}" > "$work/players-$mode/$i.log" 2>&1 &
    pids+=($!)
done
if [ "$mode" = preload ]; then
    # Once every player holds the release, it goes live; the clock starts there.
    for _ in $(seq 6000); do
        [ "$(ls "$work/reports-$mode" | grep -c '\.preloaded$')" -ge "$players" ] && break
        sleep 0.1
    done
    "$publish" go-live --site "$work/site-preload" --channel dev >/dev/null
    date +%s.%N > "$work/start-$mode"
    touch "$work/live-$mode"
fi
for _ in $(seq 6000); do
    [ "$(ls "$work/reports-$mode" | grep -c '\.json$')" -ge "$players" ] && break
    sleep 0.1
done
touch "$work/done-$mode"
for pid in "${pids[@]:1}"; do wait "$pid" || true; done
[ "$mode" = on ] && kill "${pids[0]}" 2>/dev/null && wait "${pids[0]}" 2>/dev/null || true
RUN
chmod +x "$work/run.sh"

for mode in $modes; do
    mkdir -p "$work/players-$mode" "$work/reports-$mode"
    for i in $(seq "$players"); do mkdir -p "$work/players-$mode/$i"; done
    echo "swarm: $players players, sharing $mode, release of $((release_bytes / 1048576)) MiB" >&2
    # A cache starts cold in each run.
    host_folder="$served"
    [ "$object_store" = 0 ] || host_folder="$served-$mode"
    [ "$mode" = preload ] && host_folder="$work/site-preload"
    KESTRANE_DIST_ACCESS_LOG="$work/access-$mode.log" KESTRANE_DIST_TOTAL_KIB="$host_kib" \
        "$KESTRANE_ROOT/scripts/local_distribution.sh" "$host_folder" "$port" -- "$work/run.sh" "$work" \
        "$mode" "$players" "$player" "$publish" "${seed_args[*]}" "$origin" "$seeder_kib" "$down_kib" \
        "$up_kib" "$spread" > "$work/distribution-$mode.log" 2>&1
done

status=0
python3 - "$work" "$players" "$release_bytes" "${out:-}" "$host_kib" "$seeder_kib" "$down_kib" "$up_kib" "$modes" <<'FIGURES' || status=$?
import json, os, sys
work, players, release = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
out = sys.argv[4]
def host_sent(mode):
    total = 0
    rows = []
    start = float(open(f"{work}/start-{mode}").read())
    with open(f"{work}/access-{mode}.log") as log:
        for line in log:
            end, seconds, sent, uri = line.split(maxsplit=3)
            # What the seeder fetched before the players began (a bucket's seeder reads the
            # release through the cache) is not the players' load.
            if float(end) < start:
                continue
            total += int(sent)
            rows.append((float(end), float(seconds), int(sent)))
    return total, rows
def reports(mode):
    found = []
    for i in range(1, players + 1):
        path = f"{work}/reports-{mode}/{i}.json"
        found.append(json.load(open(path)) if os.path.exists(path) else None)
    return found
def p90(values):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(0.9 * (len(values) - 1))))]
figures = {"players": players, "release_bytes": release, "host_kib": int(sys.argv[5]),
           "seeder_kib": int(sys.argv[6]), "down_kib": int(sys.argv[7]), "up_kib": int(sys.argv[8])}
modes = sys.argv[9].split()
ok = True
for mode in modes:
    sent, rows = host_sent(mode)
    got = reports(mode)
    missing = [i + 1 for i, r in enumerate(got) if r is None or not r.get("verified")]
    ok = ok and not missing
    times = [r["seconds"] for r in got if r]
    start = float(open(f"{work}/start-{mode}").read())
    figures[mode] = {
        "host_bytes": sent,
        "peer_bytes": sum(r.get("peer_bytes", 0) for r in got if r),
        "times": [round(t, 2) for t in times],
        "p90_seconds": p90(times) if times else None,
        "unverified_players": missing,
        # The host's sending rate per second since the first player started, each request's
        # bytes spread evenly over its duration.
        "host_rate_per_second": [],
    }
    if rows:
        length = int(max(end for end, _, _ in rows) - start) + 2
        series = [0.0] * length
        for end, seconds, sent_bytes in rows:
            if seconds <= 0.001:
                index = int(end - start)
                if 0 <= index < length:
                    series[index] += sent_bytes
                continue
            begin = max(end - seconds, start)
            span = max(end - begin, 0.001)
            t = begin
            while t < end:
                step = min(end, int(t - start + 1) + start) - t
                index = int(t - start)
                if 0 <= index < length:
                    series[index] += sent_bytes * step / span
                t += max(step, 1e-6)
        figures[mode]["host_rate_per_second"] = [round(v) for v in series]
    # The peers' rate per second, from each player's samples of what peers had delivered. A
    # sample can count bytes that the end of a download gives to the host after all, so each
    # player's count is taken as the least that later samples show: never falling, and ending
    # at the player's reported figure.
    length = len(figures[mode]["host_rate_per_second"])
    delivered_at = [0.0] * (length + 1)
    for r in got:
        samples = [(when - start, value) for when, value in (r or {}).get("peer_timeline", [])]
        floor = None
        for i in range(len(samples) - 1, -1, -1):
            floor = samples[i][1] if floor is None else min(floor, samples[i][1])
            samples[i] = (samples[i][0], floor)
        i = 0
        for second in range(length + 1):
            while i + 1 < len(samples) and samples[i + 1][0] <= second:
                i += 1
            if samples and samples[i][0] <= second:
                delivered_at[second] += samples[i][1]
    peer_series = [delivered_at[k + 1] - delivered_at[k] for k in range(length)]
    figures[mode]["peer_rate_per_second"] = [round(v) for v in peer_series]
figures["origin_share"] = figures["on"]["host_bytes"] / (players * release)
if "off" in modes:
    figures["finish_p90_ratio"] = figures["on"]["p90_seconds"] / figures["off"]["p90_seconds"]
    # No HTTPS-only run can end sooner than the whole release for every player at the host's
    # cap.
    figures["https_only_bound_seconds"] = players * release / (figures["host_kib"] * 1024)
    figures["finish_p90_vs_bound"] = (figures["on"]["p90_seconds"] /
                                      figures["https_only_bound_seconds"])
if "preload" in modes:
    # The minute after go-live against the minute after the release without pre-load.
    def peak(mode):
        return max(figures[mode]["host_rate_per_second"][:60] or [0])
    def minute_bytes(mode):
        return sum(figures[mode]["host_rate_per_second"][:60])
    figures["preload_peak_bytes_per_second"] = peak("preload")
    figures["no_preload_peak_bytes_per_second"] = peak("on")
    figures["preload_host_peak"] = peak("preload") / max(peak("on"), 1)
    figures["preload_minute_bytes"] = minute_bytes("preload")
    figures["no_preload_minute_bytes"] = minute_bytes("on")
    figures["golive_to_all_started_seconds"] = max(figures["preload"]["times"] or [0])
    figures["no_preload_all_started_seconds"] = max(figures["on"]["times"] or [0])
figures["all_verified"] = ok
print(json.dumps(figures))
if out:
    json.dump(figures, open(f"{out}/swarm.json", "w"))
    for mode in modes:
        os.replace(f"{work}/access-{mode}.log", f"{out}/access-{mode}.log")
    # For the plot, each second is the mean of it and its neighbours: players sample twice a
    # second on a busy machine, so single seconds carry one sample more or less than others.
    def smooth(series):
        return [sum(series[max(0, i - 1):i + 2]) / len(series[max(0, i - 1):i + 2])
                for i in range(len(series))]
    plotted = [(f"host-rate-{mode}", figures[mode]["host_rate_per_second"]) for mode in modes]
    plotted.append(("peer-rate-on", figures["on"]["peer_rate_per_second"]))
    for name, series in plotted:
        with open(f"{out}/{name}.dat", "w") as data:
            for second, value in enumerate(smooth(series)):
                data.write(f"{second} {value / 1048576:.3f}\n")
sys.exit(0 if ok else 1)
FIGURES
if [ "$plot" = 1 ] && [ -n "$out" ] && [ "$preload" = 0 ]; then
    gnuplot <<PLOT
set terminal pngcairo size 1000,480 font "DejaVu Sans,11"
set output "$out/host-rate.png"
set title "Release day: $players players, $((release_bytes / 1048576)) MiB release, host capped at $((host_kib / 1024)) MiB/s"
set xlabel "seconds since the first player started (rates averaged over 3 s)"
set ylabel "MiB/s"
set grid
set key top right
plot "$out/host-rate-off.dat" with lines lw 2 lc rgb "#c0392b" title "host, HTTPS only", \
     "$out/host-rate-on.dat" with lines lw 2 lc rgb "#e67e22" title "host, sharing on", \
     "$out/peer-rate-on.dat" with lines lw 2 lc rgb "#2471a3" title "peers, sharing on", \
     $host_kib / 1024.0 with lines dt 2 lc rgb "#7f8c8d" title "the host's cap"
PLOT
fi
exit $status
