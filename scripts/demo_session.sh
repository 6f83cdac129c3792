#!/usr/bin/env bash
# The running part of the demo (scripts/demo.sh), started by scripts/local_distribution.sh with
# KESTRANE_DIST_ORIGIN and SSL_CERT_FILE set: the demo account, the seeder and the launcher,
# once the identity emulator (started and stopped by demo.sh, process EMULATOR_PID) answers.
# When the launcher ends (or this is stopped), everything ends.
#
#   demo_session.sh DEMO PUBLISH EMULATOR_PID IDENTITY_PORT LAUNCHER API_KEY EMAIL PASSWORD
set -euo pipefail
demo="$1" publish="$2" emulator_pid="$3" identity_port="$4" launcher="$5" api_key="$6"
email="$7" password="$8"
here="$(cd "$(dirname "$0")" && pwd)"
origin="$KESTRANE_DIST_ORIGIN"

children=()
stop_children() {
    for pid in "${children[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${children[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap stop_children EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

# A bucket's seeder reads the channel through the cache and keeps its files in the demo folder.
seed_site="${KESTRANE_DEMO_SEED_SITE:-$demo/site}"
seed_files=()
[[ "$seed_site" == s3://* ]] && seed_files=(--files "$demo/seeded")
"$publish" seed --site "$seed_site" "${seed_files[@]}" --origin "$origin" --channel dev \
    > "$demo/seeder.log" 2>&1 &
children+=("$!")

# The emulator's start takes about ten seconds of its own, begun before the build: say what is
# waited for, and how long it was waited for.
if ! curl -s -o /dev/null "http://127.0.0.1:$identity_port/"; then
    echo "demo: waiting for the identity emulator to finish starting..."
    started=$SECONDS
    for _ in $(seq 600); do
        curl -s -o /dev/null "http://127.0.0.1:$identity_port/" && break
        kill -0 "$emulator_pid" 2>/dev/null || { cat "$demo/identity.log" >&2; exit 1; }
        sleep 0.2
    done
    echo "demo: the identity emulator answered after $((SECONDS - started)) s more"
fi
# The demo account, through the same HTTPS origin the launcher uses. Taken already (kept from
# an earlier demo) is as good as made.
answer="$(curl -s --cacert "$SSL_CERT_FILE" -H 'Content-Type: application/json' \
    -d "{\"email\": \"$email\", \"password\": \"$password\", \"returnSecureToken\": true}" \
    "$origin/identitytoolkit.googleapis.com/v1/accounts:signUp?key=$api_key")"
case "$answer" in
    *idToken*|*EMAIL_EXISTS*) ;;
    *) echo "demo: could not create the demo account: $answer" >&2; exit 1 ;;
esac
echo "demo: [5/5] starting the launcher (sign in as $email, password $password)"

# The stored sign-in lives in the desktop's Secret Service. Without a session bus (a bare
# machine, a terminal over SSH) the launcher gets a private one with a keyring of the demo's
# own, unlocked with a password kept in the demo's folder, so the sign-in survives to the next
# demo.
if [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
    "$launcher" &
else
    session="$demo/session"
    mkdir -p "$session/data" "$session/runtime"
    chmod 700 "$session" "$session/runtime"
    [ -f "$session/keyring-password" ] ||
        (umask 077 && openssl rand -hex 16 > "$session/keyring-password")
    # As root, the private bus says at every start that it may not raise its file limit:
    # true, and of no consequence here, so that one line is left out.
    XDG_DATA_HOME="$session/data" XDG_RUNTIME_DIR="$session/runtime" \
        dbus-run-session -- bash -c '
            password="$(cat "$1/keyring-password")"
            eval "$(printf %s "$password" | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)" || true
            printf %s "$password" | gnome-keyring-daemon --start --components=secrets >/dev/null 2>&1 || true
            exec "$2"' keyring "$session" "$launcher" \
        2> >(grep -v --line-buffered "Failed to set fd limit" >&2) &
fi
launcher_pid=$!
set +e
wait "$launcher_pid"
status=$?
set -e
# The demo ends with its launcher: say why, so that a crash is not mistaken for a quit.
if [ "$status" -eq 0 ]; then
    echo "demo: the launcher was closed; stopping the servers."
else
    if [ "$status" -gt 128 ]; then
        how="was ended by SIG$(kill -l "$((status - 128))" 2>/dev/null || echo "$((status - 128))")"
    else
        how="ended with status $status"
    fi
    echo "demo: the launcher $how; stopping the servers. Its log:" \
        "$HOME/.kestrane-launcher/logs/launcher.log" >&2
fi
exit "$status"
