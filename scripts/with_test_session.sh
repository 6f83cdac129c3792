#!/usr/bin/env bash
# Runs a command inside a private D-Bus session with an unlocked gnome-keyring, a private home
# and runtime folder, and an offscreen Qt platform, so tests touch nothing of the real user's.
set -euo pipefail
if [ -z "${KESTRANE_IN_TEST_SESSION:-}" ]; then
    scratch="$(mktemp -d /tmp/kestrane-test-session.XXXXXX)"
    trap 'rm -rf "$scratch"' EXIT
    mkdir -p "$scratch/home" "$scratch/runtime"
    chmod 700 "$scratch/runtime"
    export HOME="$scratch/home" XDG_RUNTIME_DIR="$scratch/runtime"
    export XDG_DATA_HOME="$scratch/home/.local/share" XDG_CONFIG_HOME="$scratch/home/.config"
    export QT_QPA_PLATFORM=offscreen KESTRANE_IN_TEST_SESSION=1
    dbus-run-session -- "$0" "$@"
    exit $?
fi
# Inside the session: start the keyring with a throw-away password so that it is unlocked.
eval "$(printf 'throwaway-test-password' |
    gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)" || true
printf 'throwaway-test-password' | gnome-keyring-daemon --start --components=secrets >/dev/null 2>&1 || true
exec "$@"
