#!/usr/bin/env bash
# Builds bench/ and prints one line per figure ("bench: NAME ratio=R target=T PASS|FAIL"),
# each ratio against a baseline measured in the same run on this machine. The HTTP figures are
# served by nginx on loopback, started here with its own configuration.
set -euo pipefail
source "$(dirname "$0")/scripts/common.sh"
ensure_packages "${BUILD_PACKAGES[@]}" "${BENCH_PACKAGES[@]}"
configure_and_build "$KESTRANE_ROOT/build-bench" -DCMAKE_BUILD_TYPE=Release \
    -DKESTRANE_BUILD_TESTS=OFF -DKESTRANE_BUILD_BENCH=ON

data="${KESTRANE_BENCH_DIR:-/tmp/kestrane-bench}"
mkdir -p "$data"
if [ ! -f "$data/big.bin" ] || [ "$(stat -c %s "$data/big.bin")" -ne 1073741824 ]; then
    echo "bench: preparing 1 GiB of test data in $data"
    head -c 1073741824 /dev/urandom > "$data/big.bin"
    split -b 268435456 -d -a 1 --numeric-suffixes=1 --additional-suffix=.bin "$data/big.bin" "$data/part"
fi

run="$(mktemp -d /tmp/kestrane-bench-run.XXXXXX)"
nginx_pid=""
cleanup() {
    [ -z "${store_started:-}" ] || "$KESTRANE_ROOT/scripts/object_store.sh" stop "$run/store" || true
    [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
    [ -n "${xvfb_pid:-}" ] && kill "$xvfb_pid" 2>/dev/null || true
    rm -rf "$run" "$data/download"
}
trap cleanup EXIT

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost \
    -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" \
    -keyout "$run/key.pem" -out "$run/cert.pem" 2>/dev/null
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$run/logs" "$run/tmp"
cat > "$run/nginx.conf" <<CONF
worker_processes 1;
pid $run/nginx.pid;
error_log $run/logs/error.log;
events { worker_connections 64; }
http {
    # What each request's body carried, for the resumption figure.
    log_format bytes '\$uri \$body_bytes_sent';
    access_log $run/logs/access.log bytes;
    sendfile on;
    client_body_temp_path $run/tmp;
    proxy_temp_path $run/tmp;
    fastcgi_temp_path $run/tmp;
    uwsgi_temp_path $run/tmp;
    scgi_temp_path $run/tmp;
    server {
        listen 127.0.0.1:$port ssl;
        ssl_certificate $run/cert.pem;
        ssl_certificate_key $run/key.pem;
        root $data;
        # A fast home link for the patch figure: 50 MB/s per connection.
        location /limited/ {
            alias $data/;
            limit_rate 50000000;
        }
    }
}
CONF
nginx -c "$run/nginx.conf" -p "$run" -g 'daemon off;' &
nginx_pid=$!
for _ in $(seq 50); do
    curl -sf --cacert "$run/cert.pem" -o /dev/null "https://localhost:$port/part1.bin" -r 0-0 && break
    sleep 0.1
done

# The local cluster for publishing into a bucket (unless the filter leaves that figure out).
if [[ "$*" != *benchmark_filter* || "$*" == *s3* ]]; then
    ensure_packages "${OBJECT_STORE_PACKAGES[@]}"
    free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
    eval "$("$KESTRANE_ROOT/scripts/object_store.sh" start "$run/store" --s3-port "$(free_port)" \
        --mon-port "$(free_port)" --lifetime 3600)"
    store_started=1
    export KESTRANE_BENCH_S3_ENDPOINT="$KESTRANE_S3_ENDPOINT" KESTRANE_BENCH_S3_BUCKET="$KESTRANE_S3_BUCKET"
    export KESTRANE_BENCH_S3_CURL_CONFIG="$(cat "$run/store/run-dir")/curl-s3.conf"
    export AWS_SHARED_CREDENTIALS_FILE="$KESTRANE_S3_CREDENTIALS"
fi

status=0
KESTRANE_BENCH_DIR="$data" KESTRANE_BENCH_URL="https://localhost:$port" SSL_CERT_FILE="$run/cert.pem" \
    KESTRANE_BENCH_ACCESS_LOG="$run/logs/access.log" \
    "$KESTRANE_ROOT/build-bench/bench/launcher_bench" "$@" || status=$?
[ -z "${store_started:-}" ] || { "$KESTRANE_ROOT/scripts/object_store.sh" stop "$run/store"; store_started=""; }

# The Windows build under Wine against the Linux build, the same job on the same data: the
# SHA-256 of 1 GiB (for information: Wine's file reads are not Windows') and a download of 1 GiB
# from the loopback nginx (filtered out unless the filter names "wine").
if [[ "$*" != *benchmark_filter* || "$*" == *wine* ]]; then
    ensure_packages "${WINDOWS_PACKAGES[@]}"
    deps="$("$KESTRANE_ROOT/scripts/windows_deps.sh")"
    configure_windows_build "$KESTRANE_ROOT/build-windows-bench" Release "$deps"
    cmake --build "$KESTRANE_ROOT/build-windows-bench" --target kestrane-transfer-probe >/dev/null
    KESTRANE_BENCH_DIR="$data" KESTRANE_BENCH_URL="https://localhost:$port" \
        SSL_CERT_FILE="$run/cert.pem" python3 - "$KESTRANE_ROOT" <<'WINE' || status=1
import os, statistics, subprocess, sys
root = sys.argv[1]
data, url, cert = os.environ["KESTRANE_BENCH_DIR"], os.environ["KESTRANE_BENCH_URL"], os.environ["SSL_CERT_FILE"]
linux = [f"{root}/build-bench/bench/kestrane-transfer-probe"]
wine = [f"{root}/scripts/wine_run.sh", f"{root}/build-windows-bench/tests/windows/kestrane-transfer-probe.exe"]
def on_windows(path):  # Wine's drive Z: is "/"
    return "Z:" + path
def settle():
    subprocess.run(["rm", "-rf", f"{data}/download"], check=True)
    os.makedirs(f"{data}/download")
    subprocess.run(["sync"], check=True)
def run(command, env=None):
    out = subprocess.run(command, check=True, capture_output=True, text=True, env=env)
    return float(out.stdout.split()[-1])
def timed(command):
    import time
    start = time.monotonic()
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
    return time.monotonic() - start
big = f"{data}/big.bin"
size = os.path.getsize(big)
digest = subprocess.run(["sha256sum", big], check=True, capture_output=True, text=True).stdout.split()[0]
wine_env = dict(os.environ, SSL_CERT_FILE=on_windows(cert))
def figure(name, ours, baseline, rounds, target, what):
    mine, base = [], []
    ours(); baseline()  # the first round warms the caches and Wine's prefix
    for _ in range(rounds):
        mine.append(ours()); base.append(baseline())
    ratio = statistics.median(mine) / statistics.median(base)
    verdict = "(for information)" if target is None else (
        f"target=<={target:.2f} " + ("PASS" if ratio <= target else "FAIL"))
    print(f"bench: {name} ratio={ratio:.3f} rounds={rounds} {verdict}")
    print(f"       {what}: {statistics.median(mine):.2f} s under Wine, "
          f"{statistics.median(base):.2f} s against it (medians)")
    return target is None or ratio <= target
ok = figure("hash_1gib_wine", lambda: run(wine + ["hash", on_windows(big)], wine_env),
            lambda: timed(["openssl", "dgst", "-sha256", big]), 3, None,
            "SHA-256 of 1 GiB by the Windows build, against Linux openssl dgst")
def download(command, folder, env=None):
    settle()
    return run(command + ["download", f"{url}/big.bin", digest, str(size), folder], env)
ok = figure("http_1gib_wine",
            lambda: download(wine, on_windows(f"{data}/download/w"), wine_env),
            lambda: download(linux, f"{data}/download/l"), 3, 1.5,
            "1 GiB from the loopback nginx by the Windows build, against the Linux build") and ok
sys.exit(0 if ok else 1)
WINE
fi

# The transfer figures' refresh while four transfers run (offscreen).
if [[ "$*" != *benchmark_filter* || "$*" == *stats* ]]; then
    KESTRANE_BENCH_DIR="$data" KESTRANE_BENCH_URL="https://localhost:$port" SSL_CERT_FILE="$run/cert.pem" \
        QT_QPA_PLATFORM=offscreen HOME="$run" "$KESTRANE_ROOT/build-bench/bench/stats_bench" || status=$?
fi

# The window's figures, on a virtual X display with a home of its own (filtered out unless the
# filter names them).
if [[ "$*" != *benchmark_filter* || "$*" == *window* ]]; then
    Xvfb -displayfd 3 -screen 0 1280x720x24 -nolisten tcp 3>"$run/display" &
    xvfb_pid=$!
    for _ in $(seq 50); do [ -s "$run/display" ] && break; sleep 0.1; done
    mkdir -p "$run/home"
    DISPLAY=":$(cat "$run/display")" QT_QPA_PLATFORM=xcb HOME="$run/home" \
        "$KESTRANE_ROOT/build-bench/bench/window_bench" "$KESTRANE_ROOT/build-bench/bench/window_probe" \
        "$KESTRANE_ROOT/build-bench/src/kestrane-launcher" || status=$?
    # The same first show by the Windows build under Wine on the same display, against a bare Qt
    # window built the same way; and the Windows launcher's resident memory with its window open
    # (Wine's own share included, so for information).
    if [[ "$*" != *benchmark_filter* || "$*" == *wine* ]]; then
        ensure_packages "${WINDOWS_PACKAGES[@]}"
        deps="$("$KESTRANE_ROOT/scripts/windows_deps.sh")"
        configure_windows_build "$KESTRANE_ROOT/build-windows-bench" Release "$deps"
        cmake --build "$KESTRANE_ROOT/build-windows-bench" \
            --target kestrane-window-probe kestrane-launcher >/dev/null
        DISPLAY=":$(cat "$run/display")" python3 - "$KESTRANE_ROOT/build-windows-bench" <<'WINDOW' ||
import os, statistics, subprocess, sys, time
build = sys.argv[1]
env = dict(os.environ, WINEPREFIX=f"{build}/wine-prefix", WINEDEBUG="-all",
           WINEDLLOVERRIDES="mscoree,mshtml=", WINEQT_QPA_PLATFORM="windows")
subprocess.run(["wineboot", "--init"], env=env, capture_output=True)  # its status says nothing
probe = f"{build}/tests/windows/kestrane-window-probe.exe"
def start(mode):
    begun = time.monotonic()
    child = subprocess.Popen(["wine", probe, mode], stdout=subprocess.PIPE, env=env)
    line = child.stdout.readline()
    seconds = time.monotonic() - begun
    child.wait()
    if b"exposed" not in line:
        sys.exit(f"bench: the Windows probe ({mode}) did not report its window")
    return seconds
start("bare"); start("launcher")  # warms the file cache and Wine's prefix for both
ours, bare = [], []
for _ in range(5):
    bare.append(start("bare")); ours.append(start("launcher"))
ratio = statistics.median(ours) / statistics.median(bare)
print(f"bench: window_start_wine ratio={ratio:.3f} target=<=2.00 {'PASS' if ratio <= 2 else 'FAIL'}")
print(f"       launcher window exposed after {statistics.median(ours) * 1e3:.0f} ms, bare Qt "
      f"window {statistics.median(bare) * 1e3:.0f} ms under Wine (medians of 5)")
launcher = subprocess.Popen(["wine", f"{build}/src/kestrane-launcher.exe"], env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
time.sleep(12)  # start-up and its first checks
rss = 0.0
for line in open(f"/proc/{launcher.pid}/status"):
    if line.startswith("VmRSS:"):
        rss = int(line.split()[1]) / 1024
subprocess.run(["wineserver", "-k"], env=env)
launcher.wait()
print(f"bench: window_rss_wine {rss:.1f} MiB (for information)")
print("       resident memory of the Windows launcher under Wine, 12 s after its start, window open")
sys.exit(0 if ratio <= 2 else 1)
WINDOW
            status=1
    fi
    kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null || true
fi
# A release day (scripts/swarm.sh, 16 players): the host's share of what the players received,
# and the 90th-percentile finish time with sharing against HTTPS only (filtered out unless the
# filter names "swarm").
if [[ "$*" != *benchmark_filter* || "$*" == *swarm* ]]; then
    mkdir -p "$run/swarm"
    if KESTRANE_SWARM_BUILD_DIR="$KESTRANE_ROOT/build-bench" \
        "$KESTRANE_ROOT/scripts/swarm.sh" --players 16 --out "$run/swarm" >"$run/swarm/out.log" 2>&1; then
        python3 - "$run/swarm/swarm.json" <<'FIGURES' || status=1
import json, sys
f = json.load(open(sys.argv[1]))
share, p90 = f["origin_share"], f["finish_p90_ratio"]
mib = lambda n: n / 1048576
print(f"bench: swarm_origin_share ratio={share:.3f} target=<=0.30 {'PASS' if share <= 0.3 else 'FAIL'}")
print(f"       {f['players']} players, release {mib(f['release_bytes']):.0f} MiB; the host sent "
      f"{mib(f['on']['host_bytes']):.0f} MiB with sharing, {mib(f['off']['host_bytes']):.0f} MiB "
      f"HTTPS only; peers gave {mib(f['on']['peer_bytes']):.0f} MiB; host {f['host_kib']} KiB/s in "
      f"all, seeder {f['seeder_kib']} KiB/s, each player {f['down_kib']} KiB/s down, "
      f"{f['up_kib']} KiB/s up")
print(f"bench: swarm_finish_p90 ratio={p90:.3f} target=<=1.00 {'PASS' if p90 <= 1.0 else 'FAIL'}")
print(f"       p90 {f['on']['p90_seconds']:.1f} s with sharing, {f['off']['p90_seconds']:.1f} s HTTPS "
      f"only; each player with sharing: {' '.join(f'{t:.1f}' for t in f['on']['times'])} s")
# nginx's rate limit is per response and fixed when a response starts, so the HTTPS-only run is
# held to the cap loosely; no HTTPS-only run can beat the whole release at the host's cap.
print(f"       against that bound ({f['https_only_bound_seconds']:.1f} s), p90 with sharing is "
      f"{f['finish_p90_vs_bound']:.3f}")
sys.exit(0 if share <= 0.3 and p90 <= 1.0 else 1)
FIGURES
    else
        status=1
        tail -20 "$run/swarm/out.log"
    fi
fi
# Release day with pre-load (scripts/swarm.sh --preload, 16 players): the host's peak rate in the
# minute after go-live against the minute after the same release without pre-load, and the
# time from go-live to every player's START GAME (filtered out unless the filter names
# "preload").
if [[ "$*" != *benchmark_filter* || "$*" == *preload* ]]; then
    mkdir -p "$run/swarm-preload"
    if KESTRANE_SWARM_BUILD_DIR="$KESTRANE_ROOT/build-bench" "$KESTRANE_ROOT/scripts/swarm.sh" \
        --players 16 --preload --out "$run/swarm-preload" >"$run/swarm-preload/out.log" 2>&1; then
        python3 - "$run/swarm-preload/swarm.json" <<'FIGURES' || status=1
import json, sys
f = json.load(open(sys.argv[1]))
peak = f["preload_host_peak"]
mib = lambda n: n / 1048576
print(f"bench: preload_host_peak ratio={peak:.3f} target=<=0.10 {'PASS' if peak <= 0.1 else 'FAIL'}")
print(f"       {f['players']} players, release {mib(f['release_bytes']):.0f} MiB; in the minute "
      f"after go-live the host peaked at {mib(f['preload_peak_bytes_per_second']):.2f} MiB/s and "
      f"sent {mib(f['preload_minute_bytes']):.1f} MiB, against "
      f"{mib(f['no_preload_peak_bytes_per_second']):.2f} MiB/s and "
      f"{mib(f['no_preload_minute_bytes']):.1f} MiB after the same release without pre-load")
print(f"       from go-live to every player's START GAME: {f['golive_to_all_started_seconds']:.2f} s "
      f"(without pre-load: {f['no_preload_all_started_seconds']:.1f} s)")
sys.exit(0 if peak <= 0.1 else 1)
FIGURES
    else
        status=1
        tail -20 "$run/swarm-preload/out.log"
    fi
fi
exit $status
