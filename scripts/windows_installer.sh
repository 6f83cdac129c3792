#!/usr/bin/env bash
# Packs a staged launcher folder into its Windows installer with NSIS
# (packaging/windows/kestrane-launcher.nsi), signing the installer and its uninstaller when
# KESTRANE_SIGN_CERT is set (see scripts/windows_package.sh, which stages the real launcher and
# calls this; the installer's tests call it with folders of their own).
#
#   scripts/windows_installer.sh STAGE VERSION SETUP.exe
set -euo pipefail
stage="$(cd "$1" && pwd)" version="$2" setup="$3"
here="$(cd "$(dirname "$0")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

sign=
if [ -n "${KESTRANE_SIGN_CERT:-}" ]; then
    sign="$work/sign.sh"
    "$here/windows_sign.sh" --print-command > "$sign"
    chmod +x "$sign"
fi

# The uninstaller removes exactly what was staged, files first, then the emptied folders.
(
    cd "$stage"
    find . -type f | sort | sed 's|^\./||; s|/|\\|g; s|.*|Delete "$INSTDIR\\&"|'
    find . -mindepth 1 -type d | sort -r | sed 's|^\./||; s|/|\\|g; s|.*|RMDir "$INSTDIR\\&"|'
) > "$work/installed-files.nsh"

# Windows' version resource takes four numbers.
numeric="$(printf '%s' "$version" | sed 's/[^0-9.].*//')"
rm -f "$setup"
makensis -V2 -DVERSION="$version" -DVERSION_NUMERIC="$numeric" -DSTAGE="$stage" \
    -DFILES="$work/installed-files.nsh" -DOUTFILE="$setup" ${sign:+-DSIGN="$sign"} \
    "$here/../packaging/windows/kestrane-launcher.nsi" >&2
[ -f "$setup" ] || { echo "installer: $setup was not made" >&2; exit 1; }
