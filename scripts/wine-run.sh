#!/usr/bin/env bash
# Runs a Windows program under Wine for CTest: quiet, in a prefix kept beside the build,
# with the exit code of the program.
set -euo pipefail
export WINEDEBUG=${WINEDEBUG:--all}
export WINEPREFIX=${WINEPREFIX:-${KOLBRIN_WINEPREFIX:-$HOME/.wine-kolbrin}}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
exec wine "$@"
