#!/usr/bin/env bash
# Executables' deltas on twelve real release pairs of Windows x64 programs from the npm registry
# (MSVC, clang-cl/lld, Rust, Go and mingw-w64 builds, 2.8 to 52 MB): for each, the bytes of the
# frame that understands executables with its map and list (pe_bench make, zstd level 19, checked
# to rebuild the new file byte for byte), against `zstd -19 --long=31 --patch-from=OLD NEW`, and
# the plain patch update-sign makes beside it; then the median of the ratios. Then PUBLISH_PAIR's
# (default sentry) two packages published as releases with update-sign, the second with its
# delta, with and without the executables' delta (median wall time of RUNS runs, default 3, and
# the largest peak resident size).
# Last, each pair's whole release: today's delta against the one that understands executables.
# PARTS (default "frames publish releases") picks the parts to run.
# PAIRS_DIR (default build/bench/pairs) keeps the downloaded packages between runs.
# Needs the npm registry the first time.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset bench >/dev/null
cmake --build --preset bench -j "$(nproc)" --target pe_bench >/dev/null
bench=$PWD/build/bench/bench/pe_bench
pairs=${PAIRS_DIR:-$PWD/build/bench/pairs}
mkdir -p "$pairs/pkgs" "$pairs/x"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# name, npm package, old version, new version, the file in the package
list="rollup @rollup/rollup-win32-x64-msvc 4.70.2 4.71.0 package/rollup.win32-x64-msvc.node
lightningcss lightningcss-win32-x64-msvc 1.32.0 1.33.0 package/lightningcss.win32-x64-msvc.node
sentry @sentry/cli-win32-x64 3.8.2 3.8.3 package/bin/sentry-cli.exe
rspack @rspack/binding-win32-x64-msvc 2.3.6 2.3.7 package/rspack.win32-x64-msvc.node
turbo turbo-windows-64 2.8.16 2.8.17 turbo-windows-x64/bin/turbo.exe
skia @napi-rs/canvas-win32-x64-msvc 1.2.0 1.2.1 package/skia.win32-x64-msvc.node
duckdb @duckdb/node-bindings-win32-x64 1.5.5-r.5 1.5.6-r.1 package/duckdb.dll
llama @node-llama-cpp/win-x64 3.22.2 3.22.3 package/bins/win-x64/llama.dll
llamacommon @node-llama-cpp/win-x64 3.22.2 3.22.3 package/bins/win-x64/llama-common.dll
lefthook lefthook-windows-x64 2.2.4 2.3.3 package/bin/lefthook.exe
buf @bufbuild/buf-win32-x64 1.75.0 1.76.0 package/bin/buf.exe
ffmpeg @ffmpeg-installer/win32-x64 4.0.2 4.0.3 package/ffmpeg.exe"

tree_of() { # package, version: the extracted package's folder
    local tarball dir
    tarball=$(echo "$1" | sed 's|^@||; s|/|-|')-$2.tgz
    dir=$pairs/x/${tarball%.tgz}
    if [ ! -d "$dir" ]; then
        [ -f "$pairs/pkgs/$tarball" ] || (cd "$pairs/pkgs" && npm pack "$1@$2" >/dev/null 2>&1)
        mkdir -p "$dir.tmp" && tar -xzf "$pairs/pkgs/$tarball" -C "$dir.tmp" && mv "$dir.tmp" "$dir"
    fi
    echo "$dir"
}
# The llama pair's library is versioned in its name (llama.v0.7.0.dll, llama.v0.9.0.dll).
find_file() { # folder, path
    local f=$1/$2
    [ -f "$f" ] || f=$(find "$(dirname "$f")" -maxdepth 1 -name "$(basename "${2%.dll}").v*.dll" | head -n 1)
    echo "$f"
}

parts=" ${PARTS:-frames publish releases} "
want() { [[ "$parts" == *" $1 "* ]]; }

if want frames; then
printf '%-12s %8s %8s %12s %12s %12s %8s %8s\n' pair "old MB" "new MB" "zstd -19" "exe frame" "plain" "map" ratio
ratios=()
while read -r name package old new path; do
    old_file=$(find_file "$(tree_of "$package" "$old")" "$path")
    new_file=$(find_file "$(tree_of "$package" "$new")" "$path")
    reference=$(zstd -q -19 --long=31 --patch-from="$old_file" -c "$new_file" 2>/dev/null | wc -c)
    line=$("$bench" make "$old_file" "$new_file" "$work/$name.pe")
    "$bench" rebuild "$old_file" "$work/$name.pe" >/dev/null
    cost=$(echo "$line" | sed -n 's/^executable \([0-9]*\) bytes.*/\1/p')
    map=$(echo "$line" | sed -n 's/.*(map \([0-9]*\),.*/\1/p')
    plain=$(echo "$line" | sed -n 's/.*plain patch \([0-9]*\) bytes.*/\1/p')
    ratio=$(echo "$cost $reference" | awk '{printf "%.3f", $1 / $2}')
    ratios+=("$ratio")
    printf '%-12s %8.1f %8.1f %12d %12d %12d %8d %8s\n' "$name" "$(echo "$(stat -c %s "$old_file") / 1048576" | bc -l)" \
        "$(echo "$(stat -c %s "$new_file") / 1048576" | bc -l)" "$reference" "$cost" "$plain" "$map" "$ratio"
    rm -f "$work/$name.pe"
done <<< "$list"
fi
want frames && printf '%s\n' "${ratios[@]}" | sort -n | awk '{r[NR] = $1} END {printf "median ratio %.3f (of %d; %.3f to %.3f)\n", (NR % 2 ? r[(NR + 1) / 2] : (r[NR / 2] + r[NR / 2 + 1]) / 2), NR, r[1], r[NR]}'

# Publishing: the pair's packages as releases 1.1 and 1.2.
runs=${RUNS:-3}
source bench/measure.sh
cmake --build --preset bench -j "$(nproc)" --target update-sign >/dev/null
sign=$PWD/build/bench/tools/update-sign
"$sign" keygen "$work/key.pem" >/dev/null 2>&1
if want publish; then
read -r _ package old new _ <<< "$(grep "^${PUBLISH_PAIR:-sentry} " <<< "$list")"
for v in 1.1 1.2; do
    mkdir -p "$work/release-$v"
    cp -r "$(tree_of "$package" "$([ $v = 1.1 ] && echo "$old" || echo "$new")")"/. "$work/release-$v"
    cp /bin/true "$work/release-$v/kolbrin.exe"
done
"$sign" publish --key "$work/key.pem" --web-root "$work/www" --version 1.1 --from "$work/release-1.1" >/dev/null 2>&1
echo "update-sign publish 1.2 --force --deltas 1 (median wall s, peak KiB):"
echo "  with the executables' delta:    $(measure "$sign" publish --key "$work/key.pem" --web-root "$work/www" --version 1.2 --from "$work/release-1.2" --deltas 1 --force 2>/dev/null)"
echo "  without (--no-executable-deltas): $(measure "$sign" publish --key "$work/key.pem" --web-root "$work/www" --version 1.2 --from "$work/release-1.2" --deltas 1 --force --no-executable-deltas 2>/dev/null)"

fi

# The whole release's delta: each pair's two packages published as releases 1.1 and 1.2, today's
# delta against the one that understands executables (four pairs at a time).
want releases || exit 0
echo "whole releases (kb/1.2/from/1.1.zip against 1.1.pe.zip, bytes):"
release_pair() { # name package old new
    local w=$work/whole-$1
    mkdir -p "$w/1.1" "$w/1.2"
    cp -r "$(tree_of "$2" "$3")"/. "$w/1.1"
    cp -r "$(tree_of "$2" "$4")"/. "$w/1.2"
    "$sign" publish --key "$work/key.pem" --web-root "$w/www" --version 1.1 --from "$w/1.1" >/dev/null 2>&1
    "$sign" publish --key "$work/key.pem" --web-root "$w/www" --version 1.2 --from "$w/1.2" --deltas 1 >/dev/null 2>&1
    local today executables
    today=$(stat -c %s "$w/www/kb/1.2/from/1.1.zip")
    executables=$(stat -c %s "$w/www/kb/1.2/from/1.1.pe.zip" 2>/dev/null || echo "$today")
    printf '%-12s %12d %12d %8.3f\n' "$1" "$today" "$executables" "$(echo "$executables / $today" | bc -l)"
    rm -rf "$w"
}
export -f release_pair tree_of
export work sign pairs
while read -r name package old new _; do echo "$name $package $old $new"; done <<< "$list" |
    xargs -P 4 -L 1 bash -c 'release_pair "$@"' _
