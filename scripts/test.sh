#!/usr/bin/env bash
# Builds both targets and runs every test: natively under the sanitizers, and the Windows
# build under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
jobs=$(nproc)

# Both builds trust a throw-away key of the build folder's own, which the tests sign with.
KOLBRIN_TEST_SIGNING_KEY=$PWD/build/test-keys/signing.pem
public_key=$(scripts/signing-key.sh "$KOLBRIN_TEST_SIGNING_KEY")

cmake --preset linux -DKOLBRIN_UPDATE_PUBLIC_KEYS="$public_key" -DKOLBRIN_TEST_SIGNING_KEY="$KOLBRIN_TEST_SIGNING_KEY" >/dev/null
cmake --build --preset linux -j "$jobs"
# The Windows build's own server is one on loopback that the Wine run serves, so that its instance
# with administrator rights, which asks no other, can be tested.
cmake --preset windows -DKOLBRIN_UPDATE_PUBLIC_KEYS="$public_key" -DKOLBRIN_TEST_SIGNING_KEY="$KOLBRIN_TEST_SIGNING_KEY" \
    -DKOLBRIN_UPDATE_HOST=127.77.0.1:38080 \
    -DKOLBRIN_UPDATE_SIGN_PROGRAM="$PWD/build/linux/tools/update-sign" >/dev/null
cmake --build --preset windows -j "$jobs"

status=0
scripts/check-format.sh || status=1
ctest --preset linux || status=1
ctest --preset windows || status=1
scripts/fuzz.sh || status=1
exit $status
