#!/usr/bin/env bash
# The local object store as publishing relies on it: a real single-node Ceph cluster with its S3
# gateway (scripts/object_store.sh). Signed writes, anonymous reads without listing, the
# conditional writes that keep a channel from going back, ranges, stored cache lifetimes; the
# secret never shows in a process list or a log; stopping leaves nothing running, and a cluster
# nobody stops ends by itself.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
work="$(mktemp -d /tmp/kestrane-object-store-test.XXXXXX)"
store="$work/store"
port_base=$((20000 + RANDOM % 20000))
s3_port=$port_base
mon_port=$((port_base + 1))
cleanup() {
    "$root/scripts/object_store.sh" stop "$store" >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

eval "$("$root/scripts/object_store.sh" start "$store" --s3-port "$s3_port" \
    --mon-port "$mon_port" --bucket releases --lifetime 900)"
[ "$KESTRANE_S3_ENDPOINT" = "http://127.0.0.1:$s3_port" ] || fail "endpoint $KESTRANE_S3_ENDPOINT"
[ "$(stat -c %a "$KESTRANE_S3_CREDENTIALS")" = 600 ] || fail "the credentials file is not private"
access_key="$(sed -n 's/^aws_access_key_id = //p' "$KESTRANE_S3_CREDENTIALS")"
secret_key="$(sed -n 's/^aws_secret_access_key = //p' "$KESTRANE_S3_CREDENTIALS")"
[ -n "$secret_key" ] || fail "no secret in the credentials file"

curl_config="$work/curl.conf"
(umask 077; printf 'user = "%s:%s"\naws-sigv4 = "aws:amz:us-east-1:s3"\n' "$access_key" \
    "$secret_key" >"$curl_config")
base="$KESTRANE_S3_ENDPOINT/$KESTRANE_S3_BUCKET"
signed() {  # METHOD KEY [curl options...]: prints the HTTP status
    local method="$1" key="$2"
    shift 2
    # HEAD as curl's --head: with -X HEAD it waits for a body that never comes.
    local how=(-X "$method")
    [ "$method" = HEAD ] && how=(--head)
    curl -s -o "$work/body" -D "$work/head" -w '%{http_code}' -K "$curl_config" "${how[@]}" \
        -H "x-amz-content-sha256: UNSIGNED-PAYLOAD" "$@" "$base/$key"
}
anonymous() {  # KEY [curl options...]: prints the HTTP status
    local key="$1"
    shift
    curl -s -o "$work/body" -D "$work/head" -w '%{http_code}' "$@" "$base/$key"
}
header() { tr -d '\r' <"$work/head" | sed -n "s/^$1: //Ip" | head -1; }

# A signed write with its type and cache lifetime; anyone reads it back, with both.
printf 'content-named bytes' >"$work/file"
[ "$(signed PUT files/abc.pak -T "$work/file" -H 'Content-Type: application/octet-stream' \
    -H 'Cache-Control: public, max-age=31536000, immutable')" = 200 ] || fail "signed PUT"
[ "$(anonymous files/abc.pak)" = 200 ] || fail "anonymous GET"
[ "$(cat "$work/body")" = "content-named bytes" ] || fail "the body read back differs"
[ "$(header Cache-Control)" = "public, max-age=31536000, immutable" ] ||
    fail "Cache-Control not kept: $(header Cache-Control)"
[ "$(header Content-Type)" = "application/octet-stream" ] || fail "Content-Type not kept"
etag="$(header ETag | tr -d '"')"

# Unsigned writes and listing are refused; ranges are served.
[ "$(anonymous files/other.pak -X PUT -T "$work/file")" = 403 ] || fail "anonymous PUT allowed"
[ "$(curl -s -o /dev/null -w '%{http_code}' "$base")" = 403 ] || fail "anonymous listing allowed"
[ "$(anonymous files/abc.pak -H 'Range: bytes=8-12')" = 206 ] || fail "range GET"
[ "$(cat "$work/body")" = "named" ] || fail "the range read back differs"

# Conditional writes: never over an existing object when none was expected, and only over the
# version that was read.
[ "$(signed PUT files/abc.pak -T "$work/file" -H 'If-None-Match: *')" = 412 ] ||
    fail "If-None-Match: * replaced an existing object"
printf 'root 1' >"$work/root1"
printf 'root 2' >"$work/root2"
[ "$(signed PUT latest/manifest.json -T "$work/root1" -H 'If-None-Match: *')" = 200 ] ||
    fail "If-None-Match: * on a new object"
[ "$(signed HEAD latest/manifest.json)" = 200 ] || fail "HEAD"
read_etag="$(header ETag | tr -d '"')"
[ "$(signed PUT latest/manifest.json -T "$work/root2" -H "If-Match: $read_etag")" = 200 ] ||
    fail "If-Match with the ETag read"
[ "$(signed PUT latest/manifest.json -T "$work/root1" -H "If-Match: $read_etag")" = 412 ] ||
    fail "If-Match with a stale ETag replaced a newer object"
[ "$(anonymous latest/manifest.json)" = 200 ] && [ "$(cat "$work/body")" = "root 2" ] ||
    fail "the newer root was lost"
[ -n "$etag" ] || fail "no ETag"

# The secret is in no process's arguments and no log.
if ps -eo args | grep -F -- "$secret_key" | grep -v grep >/dev/null; then
    fail "the secret shows in the process list"
fi
if grep -rF -- "$secret_key" "$store/log" >/dev/null; then fail "the secret is in a log"; fi

# Stopping leaves nothing running.
run_dir="$(cat "$store/run-dir")"
"$root/scripts/object_store.sh" stop "$store"
pgrep -f "$store/ceph.conf" >/dev/null && fail "daemons still run after stop"
[ ! -e "$run_dir" ] || fail "the run folder stayed"
curl -s -o /dev/null --max-time 2 "$KESTRANE_S3_ENDPOINT/" && fail "the gateway still answers"

# A cluster nobody stops ends by itself after its lifetime.
"$root/scripts/object_store.sh" start "$store" --s3-port "$s3_port" --mon-port "$mon_port" \
    --bucket releases --lifetime 3 >/dev/null
for _ in $(seq 300); do
    pgrep -f "$store/ceph.conf" >/dev/null || break
    sleep 0.1
done
pgrep -f "$store/ceph.conf" >/dev/null && fail "the cluster outlived its lifetime"
echo "object store: PASSED"
