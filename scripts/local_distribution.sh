#!/usr/bin/env bash
# A local distribution server on real, standard servers: nginx serves SITE over HTTPS on
# 127.0.0.1 with a certificate from a CA made here, and proxies "/api/patcher/{dev,prod}/announce"
# to opentracker on 127.0.0.1, which accepts only the info-hashes in SITE/tracker/whitelist
# (reloaded whenever a publish changes it). Everything it starts stops with it.
#
#   scripts/local_distribution.sh SITE [PORT] [-- COMMAND...]
#
# It prints the origin and the CA file. With a COMMAND, it runs it with KESTRANE_DIST_ORIGIN and
# SSL_CERT_FILE set and stops when the command ends; without, it runs until Ctrl+C or SIGTERM.
# With KESTRANE_DIST_IDENTITY_PORT set, nginx also passes the identity service's two REST paths
# ("/identitytoolkit.googleapis.com/", "/securetoken.googleapis.com/") on to the identity
# emulator on that loopback port, so that a launcher speaks TLS to it as to the real service.
# KESTRANE_DIST_ACCESS_LOG=FILE logs "{end time} {seconds} {body bytes} {uri}" per request, and
# KESTRANE_DIST_TOTAL_KIB caps the host's total sending rate: each response is sent at that
# rate divided by the responses being written when it starts (nginx's limit_rate from a map
# of stub_status's $connections_writing); scripts/swarm.sh models a host's capacity so.
# KESTRANE_DIST_CACHES="PORT:SECONDS ..." puts CDN nodes in front of it: each an HTTPS proxy on
# 127.0.0.1:PORT with a cache of its own that keeps every answer (404s too) for SECONDS, as a
# CDN configured with one lifetime for everything would.
# KESTRANE_DIST_BUCKET=http://HOST:PORT/BUCKET[/PREFIX] makes the server a CDN edge in front of
# an object store's bucket (scripts/object_store.sh) instead of a server of SITE: it caches
# what it reads from the bucket for as long as each object's Cache-Control says, and answers
# ranges from 1 MiB slices it caches (a web seed's or a resumed download's request never waits
# for a whole large file). SITE then holds the tracker's whitelist, read from the bucket.
set -euo pipefail
source "$(dirname "$0")/common.sh"
ensure_packages nginx-light opentracker openssl curl

site="$(realpath -m "${1:?usage: local_distribution.sh SITE [PORT] [-- COMMAND...]}")"
shift
port=8443
if [ $# -gt 0 ] && [ "$1" != "--" ]; then port="$1"; shift; fi
[ "${1:-}" = "--" ] && shift
mkdir -p "$site/tracker"
bucket="${KESTRANE_DIST_BUCKET:-}"
bucket="${bucket%/}"
# The bucket's whitelist, when it has one; an empty one until then.
pull_whitelist() {
    if curl -sf -o "$site/tracker/whitelist.new" "$bucket/tracker/whitelist"; then
        cmp -s "$site/tracker/whitelist.new" "$site/tracker/whitelist" ||
            mv "$site/tracker/whitelist.new" "$site/tracker/whitelist"
    fi
    rm -f "$site/tracker/whitelist.new"
}
[ -n "$bucket" ] && pull_whitelist
touch "$site/tracker/whitelist"

state="$(mktemp -d /tmp/kestrane-distribution.XXXXXX)"
pids=()
command_group=""
stop_all() {
    # The command's whole process group: whatever it started (a seeder, a launcher) goes too.
    [ -n "$command_group" ] && kill -TERM -- "-$command_group" 2>/dev/null || true
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$state" "${tracker_dir:-}"
}
trap stop_all EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# A CA of its own and a certificate for 127.0.0.1 and localhost.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 \
    -subj "/CN=Kestrane local distribution CA" -keyout "$state/ca.key" -out "$state/ca.pem" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost \
    -keyout "$state/server.key" -out "$state/server.csr" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\n' > "$state/san.ext"
openssl x509 -req -in "$state/server.csr" -CA "$state/ca.pem" -CAkey "$state/ca.key" \
    -CAcreateserial -days 30 -extfile "$state/san.ext" -out "$state/server.pem" 2>/dev/null
# Outlives this run, so that a launcher built against this origin keeps trusting it.
ca_copy="$site/../local-distribution-ca.pem"
cp "$state/ca.pem" "$ca_copy"

tracker_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
# opentracker refuses to run as root and drops to "nobody", and it chroots to its working
# folder before it reads the whitelist. So it reads a world-readable copy (info-hashes are not
# secret), by an absolute path, started from "/".
tracker_dir="$(mktemp -d /tmp/kestrane-tracker.XXXXXX)"
chmod 755 "$tracker_dir"
install -m 644 "$site/tracker/whitelist" "$tracker_dir/whitelist"
(cd / && exec opentracker -i 127.0.0.1 -p "$tracker_port" -P "$tracker_port" \
    -w "$tracker_dir/whitelist") >"$state/opentracker.log" 2>&1 &
tracker_pid=$!
pids+=("$tracker_pid")

identity_locations=""
if [ -n "${KESTRANE_DIST_IDENTITY_PORT:-}" ]; then
    identity_locations="
        location /identitytoolkit.googleapis.com/ {
            proxy_pass http://127.0.0.1:$KESTRANE_DIST_IDENTITY_PORT;
        }
        location /securetoken.googleapis.com/ {
            proxy_pass http://127.0.0.1:$KESTRANE_DIST_IDENTITY_PORT;
        }"
fi

access_log="access_log off;"
if [ -n "${KESTRANE_DIST_ACCESS_LOG:-}" ]; then
    access_log="log_format bytes '\$msec \$request_time \$body_bytes_sent \$uri';
    access_log $KESTRANE_DIST_ACCESS_LOG bytes;"
fi
rate_limit=""
rate_map=""
if [ -n "${KESTRANE_DIST_TOTAL_KIB:-}" ]; then
    rate_map="map \$connections_writing \$kestrane_rate {
        default $((KESTRANE_DIST_TOTAL_KIB / 256))k;"
    for writing in $(seq 1 256); do
        rate_map="$rate_map
        $writing $((KESTRANE_DIST_TOTAL_KIB / writing))k;"
    done
    rate_map="$rate_map
    }"
    rate_limit="limit_rate \$kestrane_rate;"
fi

cache_zones=""
cache_servers=""
for node in ${KESTRANE_DIST_CACHES:-}; do
    cache_port="${node%%:*}"
    cache_seconds="${node#*:}"
    mkdir -p "$state/cache-$cache_port"
    cache_zones="$cache_zones
    proxy_cache_path $state/cache-$cache_port levels=1:2 keys_zone=node$cache_port:1m inactive=1h;"
    cache_servers="$cache_servers
    server {
        listen 127.0.0.1:$cache_port ssl;
        ssl_certificate $state/server.pem;
        ssl_certificate_key $state/server.key;
        location / {
            proxy_pass https://127.0.0.1:$port;
            proxy_ssl_trusted_certificate $state/ca.pem;
            proxy_ssl_verify on;
            proxy_ssl_name localhost;
            proxy_cache node$cache_port;
            proxy_cache_valid any ${cache_seconds}s;
            add_header X-Cache-Status \$upstream_cache_status;
        }
    }"
done

# A bucket behind the server: objects come from the store and stay for as long as their
# Cache-Control says (a year for what never changes, a minute for manifests by default).
content_location="root $site;"
if [ -n "$bucket" ]; then
    mkdir -p "$state/edge"
    cache_zones="$cache_zones
    proxy_cache_path $state/edge levels=1:2 keys_zone=edge:10m max_size=8g inactive=30d use_temp_path=off;"
    content_location="location / {
            slice 1m;
            proxy_cache edge;
            proxy_cache_key \$uri\$slice_range;
            proxy_set_header Range \$slice_range;
            proxy_http_version 1.1;
            proxy_pass $bucket/;
            proxy_cache_valid 200 206 60s;
            proxy_cache_valid 403 404 10s;
            proxy_cache_lock on;
            proxy_cache_use_stale updating error timeout;
            proxy_hide_header x-amz-request-id;
            proxy_hide_header x-rgw-object-type;
            add_header X-Cache-Status \$upstream_cache_status;
            # The bucket lets anyone read an object, not list: for a missing one it answers
            # 403, which launchers are told as what it is, a 404.
            proxy_intercept_errors on;
            error_page 403 =404 @missing;
        }
        location @missing { return 404; }"
fi

mkdir -p "$state/logs" "$state/tmp"
# Workers run as whoever started this, so that they read a site only that user can read.
cat > "$state/nginx.conf" <<CONF
user $(id -un) $(id -gn);
worker_processes 1;
pid $state/nginx.pid;
error_log $state/logs/error.log;
events { worker_connections 256; }
http {
    $access_log
    $rate_map
    sendfile on;
    types { application/json json; application/x-bittorrent torrent; text/html html; }
    default_type application/octet-stream;
    client_body_temp_path $state/tmp;
    proxy_temp_path $state/tmp;
    fastcgi_temp_path $state/tmp;
    uwsgi_temp_path $state/tmp;
    scgi_temp_path $state/tmp;$cache_zones$cache_servers
    server {
        listen 127.0.0.1:$port ssl;
        ssl_certificate $state/server.pem;
        ssl_certificate_key $state/server.key;
        $content_location
        $rate_limit
        location ~ ^/api/patcher/(dev|prod)/announce\$ {
            proxy_pass http://127.0.0.1:$tracker_port/announce\$is_args\$args;
        }
        location ~ ^/api/patcher/(dev|prod)/scrape\$ {
            proxy_pass http://127.0.0.1:$tracker_port/scrape\$is_args\$args;
        }
        location /tracker/ { deny all; }$identity_locations
    }
}
CONF
nginx -c "$state/nginx.conf" -p "$state" -g 'daemon off;' &
pids+=("$!")
for _ in $(seq 50); do
    curl -s --cacert "$state/ca.pem" -o /dev/null "https://127.0.0.1:$port/" && break
    sleep 0.1
done

export KESTRANE_DIST_ORIGIN="https://127.0.0.1:$port" SSL_CERT_FILE="$ca_copy"
echo "distribution: $KESTRANE_DIST_ORIGIN (site $site)"
for node in ${KESTRANE_DIST_CACHES:-}; do
    for _ in $(seq 50); do
        curl -s --cacert "$state/ca.pem" -o /dev/null "https://127.0.0.1:${node%%:*}/" && break
        sleep 0.1
    done
    echo "distribution: CDN node https://127.0.0.1:${node%%:*} keeps answers ${node#*:} s"
done
echo "distribution: CA $ca_copy; tracker 127.0.0.1:$tracker_port behind /api/patcher/{dev,prod}/announce"

# opentracker reads its whitelist at start and on SIGHUP: follow the publisher's changes.
whitelist_stamp() { stat -c %Y.%s "$site/tracker/whitelist" 2>/dev/null || echo none; }
stamp="$(whitelist_stamp)"
follow_whitelist() {
    local now
    [ -n "$bucket" ] && pull_whitelist
    now="$(whitelist_stamp)"
    if [ "$now" != "$stamp" ]; then
        stamp="$now"
        install -m 644 "$site/tracker/whitelist" "$tracker_dir/whitelist"
        kill -HUP "$tracker_pid" 2>/dev/null || true
    fi
}

if [ $# -gt 0 ]; then
    setsid "$@" &
    command_pid=$!
    command_group=$command_pid
    pids+=("$command_pid")
    while kill -0 "$command_pid" 2>/dev/null; do follow_whitelist; sleep 1; done
    wait "$command_pid"
else
    while true; do follow_whitelist; sleep 1; done
fi
