#!/usr/bin/env bash
# Signs Windows programs in place with Authenticode (osslsigncode), with the studio's
# code-signing certificate:
#   KESTRANE_SIGN_CERT           the certificate (PEM), followed by its chain
#   KESTRANE_SIGN_KEY            its private key (PEM)
#   KESTRANE_SIGN_PASSWORD_FILE  a file holding the key's password, when it has one
#   KESTRANE_SIGN_TIMESTAMP_URL  a timestamp service, so that signatures outlive the certificate
# The password never appears on a command line.
#
#   scripts/windows_sign.sh FILE...          signs each file
#   scripts/windows_sign.sh --print-command  prints a shell script that signs the file "$1"
set -euo pipefail
: "${KESTRANE_SIGN_CERT:?names the code-signing certificate}"
: "${KESTRANE_SIGN_KEY:?names the private key of the certificate}"
command=(osslsigncode sign -h sha256 -n "Kestrane Launcher" -certs "$KESTRANE_SIGN_CERT"
    -key "$KESTRANE_SIGN_KEY")
[ -n "${KESTRANE_SIGN_PASSWORD_FILE:-}" ] && command+=(-readpass "$KESTRANE_SIGN_PASSWORD_FILE")
[ -n "${KESTRANE_SIGN_TIMESTAMP_URL:-}" ] && command+=(-ts "$KESTRANE_SIGN_TIMESTAMP_URL")

if [ "${1:-}" = --print-command ]; then
    printf '#!/bin/sh\nset -e\n'
    printf '%q ' "${command[@]}"
    printf -- '-in "$1" -out "$1.signed" >/dev/null\nmv "$1.signed" "$1"\n'
    exit 0
fi
for file in "$@"; do
    "${command[@]}" -in "$file" -out "$file.signed" >/dev/null
    mv "$file.signed" "$file"
done
