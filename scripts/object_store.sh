#!/usr/bin/env bash
# A single-node Ceph cluster on loopback with its S3 gateway, for the tests, the demo and the
# bench: one monitor, one OSD (BlueStore on a sparse file) and one radosgw, started by hand
# without systemd, its configuration, keys and data in one folder. It makes an S3 user and a
# bucket that anyone may read from, but not list.
#
#   scripts/object_store.sh start DIR [--s3-port P] [--mon-port P] [--bucket NAME]
#                                     [--lifetime SECONDS] [--keep]
#   scripts/object_store.sh stop DIR
#
# With --keep, a cluster made in DIR before starts again with its objects, keys and ports
# (the monitor's address is part of its data); without, DIR's cluster is made afresh.
#
# start prints what a client needs, as shell assignments (no secret among them):
#   KESTRANE_S3_ENDPOINT=http://127.0.0.1:P  KESTRANE_S3_BUCKET=NAME
#   KESTRANE_S3_CREDENTIALS=DIR/credentials  (an AWS credentials file, mode 0600)
# The cluster stops by itself after --lifetime seconds (default 3600) if nobody stops it.
set -euo pipefail
source "$(dirname "$0")/common.sh"

usage() {
    sed -n '8,10p' "$0" | sed 's/^# *//' >&2
    exit 2
}

[ $# -ge 2 ] || usage
action="$1"
dir="$(mkdir -p "$2" && cd "$2" && pwd)"
shift 2
s3_port=7480
mon_port=6790
bucket=kestrane-releases
lifetime=3600
keep=0
while [ $# -gt 0 ]; do
    case "$1" in
        --keep) keep=1; shift ;;
        --s3-port) s3_port="$2"; shift 2 ;;
        --mon-port) mon_port="$2"; shift 2 ;;
        --bucket) bucket="$2"; shift 2 ;;
        --lifetime) lifetime="$2"; shift 2 ;;
        *) usage ;;
    esac
done

conf="$dir/ceph.conf"

stop_cluster() {
    local run
    run="$(cat "$dir/run-dir" 2>/dev/null || true)"
    [ -n "$run" ] && [ -d "$run" ] || return 0
    local pid name
    # The gateway first, the monitor last: nothing is left waiting on a monitor that went. The
    # gateway keeps nothing of its own (its objects are in the OSD) and on SIGTERM waits 11 s
    # for its connections: it is killed outright.
    for name in client.rgw.a osd.0 mon.a; do
        pid="$(cat "$run/$name.pid" 2>/dev/null || true)"
        [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null || continue
        if [ "$name" = client.rgw.a ]; then kill -9 "$pid" 2>/dev/null || true; else kill "$pid" 2>/dev/null || true; fi
        for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
        kill -9 "$pid" 2>/dev/null || true
    done
    pid="$(cat "$dir/watchdog.pid" 2>/dev/null || true)"
    if [ -n "$pid" ] && [ "$pid" != "${WATCHDOG_SELF:-}" ]; then kill "$pid" 2>/dev/null || true; fi
    rm -rf "$run"
    rm -f "$dir/run-dir" "$dir/watchdog.pid"
}

if [ "$action" = stop ]; then
    stop_cluster
    exit 0
fi
[ "$action" = start ] || usage

ensure_packages "${OBJECT_STORE_PACKAGES[@]}" curl openssl python3
stop_cluster
started=$SECONDS
again=0
if [ "$keep" = 1 ] && [ -f "$dir/fsid" ] && [ -f "$dir/mon-port" ] && [ -f "$dir/credentials" ] &&
    [ -f "$dir/keyring" ] && [ -d "$dir/osd0" ]; then
    again=1
    mon_port="$(cat "$dir/mon-port")"
else
    rm -rf "$dir/mon" "$dir/osd0" "$dir/osd0.block" "$dir/log" "$dir/keyring" "$dir/credentials" \
        "$dir/fsid" "$dir/mon-port"
fi
mkdir -p "$dir/mon" "$dir/osd0" "$dir/log"
# Admin sockets live in the run folder, whose path must stay under 107 bytes: a short one of
# its own under /tmp, whatever DIR is.
run="$(mktemp -d /tmp/kos.XXXXXX)"
echo "$run" >"$dir/run-dir"

if [ "$again" = 1 ]; then fsid="$(cat "$dir/fsid")"; else fsid="$(uuidgen)"; fi
cat >"$conf" <<EOF
[global]
fsid = $fsid
mon host = [v2:127.0.0.1:$mon_port]
mon initial members = a
public network = 127.0.0.0/8
public addr = 127.0.0.1
cluster addr = 127.0.0.1
ms bind ipv4 = true
ms bind ipv6 = false
keyring = $dir/keyring
run dir = $run
admin socket = $run/\$name.asok
pid file = $run/\$name.pid
log file = $dir/log/\$name.log
# One copy of everything: with the defaults the gateway hangs at its first start, waiting for
# placement groups that one OSD can never make whole.
osd pool default size = 1
osd pool default min size = 1
osd pool default pg num = 8
osd pool default pgp num = 8
osd crush chooseleaf type = 0
mon allow pool size one = true
mon warn on pool no redundancy = false
mon data avail warn = 1
mon data avail crit = 0
auth allow insecure global id reclaim = false
# Halves the time from nothing to the first PUT.
paxos propose interval = 0.1

[mon.a]
mon data = $dir/mon

[osd.0]
osd data = $dir/osd0
osd objectstore = bluestore
bluestore block path = $dir/osd0.block
bluestore block create = true
bluestore block size = 10737418240
osd memory target = 939524096

[client.rgw.a]
rgw frontends = beast endpoint=127.0.0.1:$s3_port
rgw data = $dir/rgw
# Deleted objects give their space back within a minute rather than hours.
rgw gc obj min wait = 60
rgw gc processor period = 60
EOF

keyring="$dir/keyring"
[ "$again" = 1 ] || (
    umask 077
    ceph-authtool --create-keyring "$keyring" --gen-key -n mon. --cap mon 'allow *'
    ceph-authtool "$keyring" --gen-key -n client.admin \
        --cap mon 'allow *' --cap osd 'allow *' --cap mgr 'allow *'
    ceph-authtool "$keyring" --gen-key -n osd.0 \
        --cap mon 'allow profile osd' --cap mgr 'allow profile osd' --cap osd 'allow *'
    ceph-authtool "$keyring" --gen-key -n client.rgw.a --cap mon 'allow rw' --cap osd 'allow rwx'
) >/dev/null

# A cluster that fails to come up is stopped again rather than left half-running.
trap 'stop_cluster' ERR
# The daemons keep no descriptor of the caller's: whoever reads this script's output (a
# command substitution) would otherwise wait for them to end.
daemon_log="$dir/log/daemons.log"
if [ "$again" = 0 ]; then
    monmaptool --create --addv a "[v2:127.0.0.1:$mon_port]" --fsid "$fsid" "$run/monmap" >/dev/null
    ceph-mon -c "$conf" --mkfs -i a --monmap "$run/monmap" --keyring "$keyring" \
        </dev/null >>"$daemon_log" 2>&1
fi
ceph-mon -c "$conf" -i a </dev/null >>"$daemon_log" 2>&1
if [ "$again" = 0 ]; then
    osd_uuid="$(uuidgen)"
    ceph -c "$conf" osd new "$osd_uuid" 0 </dev/null >>"$daemon_log" 2>&1
    ceph-osd -c "$conf" -i 0 --mkfs --osd-uuid "$osd_uuid" </dev/null >>"$daemon_log" 2>&1
fi
ceph-osd -c "$conf" -i 0 </dev/null >>"$daemon_log" 2>&1
mkdir -p "$dir/rgw"
radosgw -c "$conf" -n client.rgw.a </dev/null >>"$daemon_log" 2>&1

# Ready means ready over S3: without a manager the cluster's health report cannot tell.
endpoint="http://127.0.0.1:$s3_port"
for _ in $(seq 300); do
    curl -s -o /dev/null "$endpoint/" && break
    sleep 0.1
done

if [ "$again" = 1 ]; then
    access_key="$(sed -n 's/^aws_access_key_id = //p' "$dir/credentials")"
    secret_key="$(sed -n 's/^aws_secret_access_key = //p' "$dir/credentials")"
else
    # The gateway makes the keys: the secret is on no command line (where the process list
    # would show it) and only in the 0600 credentials file.
    user_json="$(radosgw-admin -c "$conf" -n client.admin user create --uid=kestrane \
        --display-name="Kestrane studio" --gen-access-key --gen-secret 2>"$dir/log/user-create.log")"
    (
        umask 077
        printf '%s' "$user_json" | python3 -c 'import json, sys
key = json.load(sys.stdin)["keys"][0]
print("[default]\naws_access_key_id = %s\naws_secret_access_key = %s" % (key["access_key"], key["secret_key"]))' \
            >"$dir/credentials"
    )
    unset user_json
    access_key="$(sed -n 's/^aws_access_key_id = //p' "$dir/credentials")"
    secret_key="$(sed -n 's/^aws_secret_access_key = //p' "$dir/credentials")"
    echo "$fsid" >"$dir/fsid"
    echo "$mon_port" >"$dir/mon-port"
fi

# The secret goes to curl in a file, never on a command line another user could read.
curl_config="$run/curl-s3.conf"
(
    umask 077
    printf 'user = "%s:%s"\naws-sigv4 = "aws:amz:us-east-1:s3"\n' "$access_key" "$secret_key" \
        >"$curl_config"
)
s3() {  # METHOD PATH [curl options...]: a signed request; prints the HTTP status
    local method="$1" path="$2"
    shift 2
    curl -s -o /dev/null -w '%{http_code}' -K "$curl_config" -X "$method" \
        -H "x-amz-content-sha256: UNSIGNED-PAYLOAD" "$@" "$endpoint$path"
}
status="000"
for _ in $(seq 100); do
    status="$(s3 PUT "/$bucket")"
    [ "$status" = 200 ] || [ "$status" = 409 ] && break
    sleep 0.2
done
[ "$status" = 200 ] || [ "$status" = 409 ] || {
    echo "object store: the bucket could not be made (HTTP $status)" >&2
    false
}
policy="$run/policy.json"
printf '{"Version":"2012-10-17","Statement":[{"Effect":"Allow","Principal":{"AWS":["*"]},"Action":["s3:GetObject"],"Resource":["arn:aws:s3:::%s/*"]}]}' \
    "$bucket" >"$policy"
status="$(curl -s -o /dev/null -w '%{http_code}' -K "$curl_config" -X PUT \
    -H "x-amz-content-sha256: $(sha256sum "$policy" | cut -d' ' -f1)" \
    -H "Content-Type: application/json" --data-binary "@$policy" "$endpoint/$bucket?policy=")"
[ "$status" = 204 ] || [ "$status" = 200 ] || {
    echo "object store: the bucket's read policy was refused (HTTP $status)" >&2
    false
}
trap - ERR

# Nobody may forget it running: it stops by itself after its lifetime.
(
    trap '' HUP
    sleep "$lifetime"
    WATCHDOG_SELF="$BASHPID" "$0" stop "$dir" >/dev/null 2>&1
) </dev/null >/dev/null 2>&1 &
echo $! >"$dir/watchdog.pid"

echo "object store: ready in $((SECONDS - started)) s ($endpoint, bucket $bucket)" >&2
echo "KESTRANE_S3_ENDPOINT=$endpoint"
echo "KESTRANE_S3_BUCKET=$bucket"
echo "KESTRANE_S3_CREDENTIALS=$dir/credentials"
