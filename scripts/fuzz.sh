#!/usr/bin/env bash
# Runs the libFuzzer targets for a bounded time and fails on any finding.
#   scripts/fuzz.sh                  every target, sharing FUZZ_SECONDS (default 60) between them
#   scripts/fuzz.sh TARGET SECONDS   one target, longer
# A target is a folder tests/fuzz/NAME holding NAME_fuzzer.cpp, optionally a corpus/ of seeds and
# a file shared-seeds naming a folder of ../shared to seed from as well (skipped when absent).
set -euo pipefail
cd "$(dirname "$0")/.."

targets=()
if [ $# -ge 1 ]; then
    [ -d "tests/fuzz/$1" ] || { echo "no fuzz target tests/fuzz/$1" >&2; exit 2; }
    targets=("$1")
    seconds=${2:-60}
else
    for d in tests/fuzz/*/; do targets+=("$(basename "$d")"); done
    seconds=$(( ${FUZZ_SECONDS:-60} / ${#targets[@]} ))
    [ "$seconds" -ge 1 ] || seconds=1
fi

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)" --target "${targets[@]/%/_fuzzer}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
for name in "${targets[@]}"; do
    mkdir -p "$work/$name/corpus" "$work/$name/artifacts"
    seeds=()
    [ -d "tests/fuzz/$name/corpus" ] && seeds+=("tests/fuzz/$name/corpus")
    if [ -f "tests/fuzz/$name/shared-seeds" ]; then
        shared=$(cat "tests/fuzz/$name/shared-seeds")
        [ -d "$shared" ] && seeds+=("$shared") || echo "$name: no $shared, fuzzing without those seeds"
    fi
    if build/fuzz/tests/fuzz/"${name}_fuzzer" -max_total_time="$seconds" -max_len=262144 -timeout=20 \
        -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$work/$name/artifacts/" \
        "$work/$name/corpus" "${seeds[@]}" 2>"$work/$name/log"; then
        grep -E '^stat::(number_of_executed_units|new_units_added)' "$work/$name/log" | sed "s/^/$name: /" || true
        echo "$name fuzzer: no findings in ${seconds} s"
    else
        tail -n 60 "$work/$name/log"
        echo "$name fuzzer: finding (see above)"
        status=1
    fi
done
exit $status
