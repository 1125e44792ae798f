#!/usr/bin/env bash
# Builds both targets and runs every test: natively under the sanitizers, and the Windows
# build under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
jobs=$(nproc)

cmake --preset linux >/dev/null
cmake --build --preset linux -j "$jobs"
cmake --preset windows >/dev/null
cmake --build --preset windows -j "$jobs"

status=0
ctest --preset linux || status=1
ctest --preset windows || status=1
scripts/fuzz.sh || status=1
exit $status
