#!/usr/bin/env bash
# Fuzzes opening and checking an update archive for a bounded time (FUZZ_SECONDS, default 60),
# seeded with the third-party test archives where ../shared has them. Fails on any finding.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-60}

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)" --target archive_fuzzer

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/corpus" "$work/artifacts"
seeds=()
[ -d ../shared/corpora/zip ] && seeds+=(../shared/corpora/zip) || echo "no ../shared/corpora/zip: fuzzing without seeds"

build/fuzz/tests/fuzz/archive_fuzzer -max_total_time="$seconds" -max_len=262144 -timeout=20 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$work/artifacts/" "$work/corpus" "${seeds[@]}" 2>"$work/log" || {
    tail -n 60 "$work/log"
    echo "archive fuzzer: finding (see above)"
    exit 1
}
grep -E '^stat::(number_of_executed_units|new_units_added)' "$work/log" || true
echo "archive fuzzer: no findings in ${seconds} s"
