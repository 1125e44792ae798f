#!/usr/bin/env bash
# Makes a P-256 signing key at PATH unless there is one, and prints its public key in the form
# KOLBRIN_UPDATE_PUBLIC_KEYS takes. For tests and the demo: keys made here are throw-away keys
# that live in the build folder and are never committed.
set -euo pipefail
key=$1
mkdir -p "$(dirname "$key")"
if [ ! -s "$key" ]; then
    (umask 077 && openssl ecparam -name prime256v1 -genkey -noout -out "$key")
fi
# The public key's DER form ends with the 65-byte uncompressed point.
openssl ec -in "$key" -pubout -outform DER 2>/dev/null | tail -c 65 | base64 -w0
echo
