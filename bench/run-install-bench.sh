#!/usr/bin/env bash
# The time Kolbrin is down during an update: install_bench installs each benchmark archive over an
# existing installation of the same files (as an update does) and reports the preparation and the
# commit; bsdtar -xf (and bsdtar -xf followed by sync, the anchor for a durable unpacking) unpack
# the same archive into an empty folder. Medians of RUNS runs (default 5).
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

median() { sort -n | sed -n "$(( (runs + 1) / 2 ))p"; }

for name in mixed large release; do
    archive=$work/$name.zip
    [ -f "$archive" ] || continue
    rm -rf "$work/inst" && mkdir -p "$work/inst"
    "$bench" "$archive" "$work/inst" >/dev/null # the installed version the updates replace
    : > "$work/figures"
    for _ in $(seq "$runs"); do sync; "$bench" "$archive" "$work/inst" >> "$work/figures"; done
    prepare=$(awk '{print $2}' "$work/figures" | median)
    commit=$(awk '{print $4}' "$work/figures" | median)
    clean_up=$(awk '{print $6}' "$work/figures" | median)
    before='rm -rf "$work/out" && mkdir -p "$work/out" && sync'
    read -r tar _ < <(measure bsdtar -xf "$archive" -C "$work/out")
    read -r tar_sync _ < <(measure sh -c "bsdtar -xf '$archive' -C '$work/out' && sync")
    echo "$name: $(unzip -Z1 "$archive" | wc -l) entries, unpacked $(du -sm "$work/inst" | cut -f1) MiB"
    echo "  commit (Kolbrin down) ${commit} s, ratio to bsdtar -xf $(awk "BEGIN{printf \"%.3f\", $commit/$tar}")"
    echo "  clean-up after the relaunch ${clean_up} s"
    echo "  preparation ${prepare} s, ratio to bsdtar -xf + sync $(awk "BEGIN{printf \"%.2f\", $prepare/$tar_sync}")"
    echo "  bsdtar -xf ${tar} s, bsdtar -xf + sync ${tar_sync} s"
done
