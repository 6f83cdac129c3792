#!/usr/bin/env bash
# The identity service's own emulator for local development (the Auth emulator of npm's
# firebase-tools, pinned in common.sh), offline, on 127.0.0.1:PORT, until it is stopped
# (SIGINT or SIGTERM, after which it saves its accounts into STATE/export).
#
#   scripts/identity_emulator.sh TOOLS_DIR STATE_DIR PORT
#
# TOOLS_DIR holds firebase-tools (ensure_firebase_tools in common.sh installs it); STATE_DIR
# keeps its configuration and the accounts between runs. Its project is "demo-kestrane": a
# "demo-" project needs no Google account and reaches nothing.
set -euo pipefail
tools="$(realpath "${1:?usage: identity_emulator.sh TOOLS_DIR STATE_DIR PORT}")"
state="$(realpath -m "${2:?usage: identity_emulator.sh TOOLS_DIR STATE_DIR PORT}")"
port="${3:?usage: identity_emulator.sh TOOLS_DIR STATE_DIR PORT}"
mkdir -p "$state/config/configstore" "$state/export"

free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
# The emulator hub and its log stream need ports of their own, which nobody else connects to.
cat > "$state/firebase.json" <<JSON
{"emulators": {"auth": {"host": "127.0.0.1", "port": $port},
               "hub": {"host": "127.0.0.1", "port": $(free_port)},
               "logging": {"host": "127.0.0.1", "port": $(free_port)},
               "ui": {"enabled": false}, "singleProjectMode": true}}
JSON
# Nothing may leave this machine. The CLI fetches a "message of the day" once a day unless its
# configuration says it has one; google-auth-library probes for a cloud metadata server unless
# told not to; the update notifier asks npm's registry unless switched off.
printf '{"motd": {"fetched": %s}, "usage": false}\n' "$(date +%s%3N)" \
    > "$state/config/configstore/firebase-tools.json"
imports=()
[ -f "$state/export/firebase-export-metadata.json" ] && imports=(--import "$state/export")
cd "$state"
exec env XDG_CONFIG_HOME="$state/config" NO_UPDATE_NOTIFIER=1 METADATA_SERVER_DETECTION=none \
    GCE_METADATA_HOST=127.0.0.1:1 GCE_METADATA_IP=127.0.0.1:1 \
    "$tools/node_modules/.bin/firebase" emulators:start --only auth --project demo-kestrane \
    "${imports[@]}" --export-on-exit "$state/export"
