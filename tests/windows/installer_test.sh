#!/usr/bin/env bash
# The Windows installer under Wine, in a Wine prefix of its own (a fresh user): made by
# scripts/windows_installer.sh from two staged "launchers" (the stand-in program, which writes
# "report" beside itself and runs until a "release" file appears there), signed with a
# code-signing certificate made here.
#   - The signatures verify against the test CA, and fail after one changed byte.
#   - A silent install: the files, the Start menu entry, the uninstall entry, a signed uninstaller.
#   - The self-update: the newer installer, started plainly over a running launcher, waits until
#     the launcher has closed, removes the older version's files, installs its own and starts
#     the launcher again, with no question asked.
#   - The uninstaller removes the launcher and leaves the player's settings, game and own files.
#
#   installer_test.sh STAND_IN.exe
set -euo pipefail
stand_in="$1"
root="$(cd "$(dirname "$0")/../.." && pwd)"
work="$(mktemp -d)"
export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
cleanup() {
    wineserver -k 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*" >&2
    exit 1
}
# wait_for SECONDS TEST...: true once the test holds, false when the time is up.
wait_for() {
    local tries=$(($1 * 10))
    shift
    for _ in $(seq "$tries"); do "$@" && return 0; sleep 0.1; done
    return 1
}
wineboot --init >/dev/null 2>&1

# ---- Two versions to install, signed ----------------------------------------------------------
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
    -keyout "$work/ca.key" -out "$work/ca.pem" -subj "/CN=Kestrane Test Code Signing CA" \
    -addext basicConstraints=critical,CA:true -addext keyUsage=critical,keyCertSign 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/sign.key" \
    -out "$work/sign.csr" -subj "/CN=Kestrane Test Studio" 2>/dev/null
printf 'basicConstraints=critical,CA:false\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' \
    > "$work/sign.ext"
openssl x509 -req -in "$work/sign.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" \
    -CAcreateserial -days 2 -extfile "$work/sign.ext" -out "$work/sign.pem" 2>/dev/null
cat "$work/sign.pem" "$work/ca.pem" > "$work/chain.pem"
export KESTRANE_SIGN_CERT="$work/chain.pem" KESTRANE_SIGN_KEY="$work/sign.key"

stage() {  # folder version: a launcher folder as the package stages one
    mkdir -p "$1/platforms" "$1/resources/fonts"
    cp "$stand_in" "$1/kestrane-launcher.exe"
    echo "$2" > "$1/Qt6Core.dll"
    echo "$2" > "$1/platforms/qwindows.dll"
    echo "$2" > "$1/resources/fonts/launcher.ttf"
}
stage "$work/stage-1" 1.0.0
echo "only in 1.0.0" > "$work/stage-1/Qt6Old.dll"
stage "$work/stage-2" 1.1.0
"$root/scripts/windows_installer.sh" "$work/stage-1" 1.0.0 "$work/setup-1.0.0.exe"
"$root/scripts/windows_installer.sh" "$work/stage-2" 1.1.0 "$work/setup-1.1.0.exe"

verifies() { osslsigncode verify -CAfile "$work/ca.pem" -in "$1" >/dev/null 2>&1; }
verifies "$work/setup-1.0.0.exe" || fail "the installer's signature does not verify"
cp "$work/setup-1.0.0.exe" "$work/changed.exe"
size=$(stat -c %s "$work/changed.exe")
offset=$((size / 2))
byte=$(od -An -tu1 -j "$offset" -N1 "$work/changed.exe" | tr -d ' ')
printf "$(printf '\\%03o' $(((byte + 1) % 256)))" |
    dd of="$work/changed.exe" bs=1 seek="$offset" conv=notrunc status=none
verifies "$work/changed.exe" && fail "a changed byte still verifies"
echo "signature: verifies, and fails after one changed byte at $offset of $size"

# ---- Install -----------------------------------------------------------------------------------
user_dir="$WINEPREFIX/drive_c/users/$(id -un)"
installed="$user_dir/AppData/Local/Programs/Kestrane Launcher"
shortcut="$user_dir/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Kestrane Launcher.lnk"
uninstall_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\KestraneLauncher'
registered_version() {
    wine reg query "$uninstall_key" /v DisplayVersion 2>/dev/null | tr -d '\r' |
        sed -n 's/.*REG_SZ *//p'
}
wine "$work/setup-1.0.0.exe" /S
for file in kestrane-launcher.exe Qt6Core.dll Qt6Old.dll platforms/qwindows.dll \
    resources/fonts/launcher.ttf uninstall.exe; do
    [ -f "$installed/$file" ] || fail "$file was not installed"
done
[ -f "$shortcut" ] || fail "no Start menu entry"
[ "$(registered_version)" = 1.0.0 ] || fail "uninstall entry: '$(registered_version)'"
verifies "$installed/uninstall.exe" || fail "the uninstaller is not signed"
echo "install: files, Start menu entry, uninstall entry 1.0.0, signed uninstaller"

# The player's settings and game live outside the launcher's folder; a file of the player's
# own sits in it.
mkdir -p "$user_dir/.kestrane-launcher" "$user_dir/Games/Vantrel"
echo '{}' > "$user_dir/.kestrane-launcher/settings.json"
echo game > "$user_dir/Games/Vantrel/game.pak"
echo mine > "$installed/notes.txt"

# ---- The self-update ---------------------------------------------------------------------------
# The running launcher has handed the installer over and not closed yet.
wine "$installed/kestrane-launcher.exe" &
launcher=$!
wait_for 30 test -f "$installed/report" || fail "the installed launcher did not start"
rm "$installed/report"
# Started as the launcher starts it: the file itself, no arguments.
wine "$work/setup-1.1.0.exe" &
setup=$!
sleep 3
[ -f "$installed/Qt6Old.dll" ] && [ "$(registered_version)" = 1.0.0 ] ||
    fail "the installer went on while the launcher still ran"
echo 0 > "$installed/release"  # the launcher closes
wait "$launcher"
wait "$setup" || fail "the installer failed"
[ "$(registered_version)" = 1.1.0 ] || fail "after the update: '$(registered_version)'"
[ -f "$installed/Qt6Old.dll" ] && fail "1.0.0's own file is still there"
[ "$(cat "$installed/Qt6Core.dll")" = 1.1.0 ] || fail "1.1.0's files were not installed"
wait_for 30 test -f "$installed/report" || fail "the updated launcher was not started"
[ -f "$installed/notes.txt" ] || fail "the update removed the player's file"
echo "update: waited for the launcher, replaced 1.0.0 by 1.1.0, started the launcher again"
wait_for 30 test -f "$installed/released" || fail "the restarted launcher did not end"
wineserver -w

# ---- Uninstall ---------------------------------------------------------------------------------
# The uninstaller copies itself away and returns at once: wait for it to finish.
wine "$installed/uninstall.exe" /S
wait_for 60 test ! -e "$installed/uninstall.exe" || fail "the uninstaller did not finish"
wineserver -w
for file in kestrane-launcher.exe Qt6Core.dll platforms resources; do
    [ -e "$installed/$file" ] && fail "$file is still installed"
done
[ -f "$shortcut" ] && fail "the Start menu entry is still there"
[ -n "$(registered_version)" ] && fail "the uninstall entry is still there"
[ -f "$user_dir/.kestrane-launcher/settings.json" ] || fail "the player's settings were removed"
[ -f "$user_dir/Games/Vantrel/game.pak" ] || fail "the player's game was removed"
[ -f "$installed/notes.txt" ] || fail "the player's own file was removed"
echo "uninstall: the launcher, its entries gone; the player's settings, game and file kept"
