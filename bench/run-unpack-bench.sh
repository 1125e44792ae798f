#!/usr/bin/env bash
# Unpacks the generated archives (bench/make_archives.py) with install_bench (preparation, commit
# and clean-up, as an update does), bsdtar -xf and unzip -qo, whole process
# against whole process, and reports median wall times, ratios and peak memory.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${RUNS:-5}

cmake --preset bench >/dev/null
cmake --build --preset bench -j "$(nproc)" --target install_bench >/dev/null
bench=$PWD/build/bench/bench/install_bench

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python3 bench/make_archives.py "$work"

source bench/measure.sh
before='rm -rf "$work/out" && mkdir -p "$work/out" && sync'

for name in mixed large release; do
    [ -f "$work/$name.zip" ] || continue
    archive=$work/$name.zip
    size_kb=$(( $(stat -c %s "$archive") / 1024 ))
    read -r ours ours_kb < <(measure "$bench" "$archive" "$work/out")
    read -r tar tar_kb < <(measure bsdtar -xf "$archive" -C "$work/out")
    read -r unz unz_kb < <(measure unzip -qo "$archive" -d "$work/out")
    echo "$name: archive $((size_kb / 1024)) MiB, unpacked $(du -sm "$work/out" | cut -f1) MiB"
    echo "  install_bench ${ours} s, peak ${ours_kb} KiB (archive + $(( (ours_kb - size_kb) / 1024 )) MiB)"
    echo "  bsdtar       ${tar} s, peak ${tar_kb} KiB"
    echo "  unzip        ${unz} s, peak ${unz_kb} KiB"
    echo "  ratio install_bench/bsdtar $(awk "BEGIN{printf \"%.2f\", $ours/$tar}"), install_bench/unzip $(awk "BEGIN{printf \"%.2f\", $ours/$unz}")"
done
