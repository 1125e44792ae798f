#!/usr/bin/env bash
# Deltas between releases, as update-sign publishes them and the updater installs them:
#   1. bytes on the wire for real consecutive releases of Windows programs from the npm registry
#      (their packages' files as the release), against what the zstd command-line tool makes
#      file by file: `zstd -19 --long=31 --patch-from=OLD NEW` for a changed file of the same
#      path, `zstd -19` for a new one, nothing for an unchanged one;
#   2. a release of 150 of Wine's PE files (about 150 MB) in which one library of a few MB is
#      rebuilt with 36 scattered changes: the delta against the full archive, the time to publish
#      it with three deltas, and the preparation from the delta against the preparation from the
#      full archive (install_bench --prepare-only over the installed earlier release, medians of
#      RUNS runs, default 5, and the largest resident size of each).
# Needs the npm registry for part 1 (skipped without it).
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${RUNS:-5}

cmake --preset bench >/dev/null
cmake --build --preset bench -j "$(nproc)" --target install_bench update-sign >/dev/null
sign=$PWD/build/bench/tools/update-sign
bench=$PWD/build/bench/bench/install_bench
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$sign" keygen "$work/key.pem" >/dev/null
source bench/measure.sh
median() { sort -n | sed -n "$(( (runs + 1) / 2 ))p"; }

publish() { # web root, version, folder, deltas
    "$sign" publish --key "$work/key.pem" --web-root "$1" --version "$2" --from "$3" --deltas "$4" >/dev/null 2>&1
}

# What the zstd tool makes of NEW's files against OLD's, file by file, in bytes.
reference() { # old folder, new folder
    local total=0 size
    while IFS= read -r -d '' file; do
        local path=${file#"$2"/}
        if [ -f "$1/$path" ] && cmp -s "$1/$path" "$file"; then continue; fi
        if [ -f "$1/$path" ]; then
            size=$(zstd -q -19 --long=31 --patch-from="$1/$path" -c "$file" 2>/dev/null | wc -c)
        else
            size=$(zstd -q -19 -c "$file" | wc -c)
        fi
        total=$((total + size))
    done < <(find "$2" -type f -print0)
    echo "$total"
}

echo "1. Releases from the npm registry: the delta against zstd file by file"
for pair in "@esbuild/win32-x64 0.28.1 0.28.2" "@rollup/rollup-win32-x64-msvc 4.70.0 4.70.1" \
            "@img/sharp-win32-x64 0.34.3 0.34.4"; do
    read -r name old new <<<"$pair"
    dir=$work/npm/${name//\//_}
    mkdir -p "$dir/old" "$dir/new" "$dir/www"
    if ! (cd "$dir" && npm pack --silent "$name@$old" "$name@$new" >/dev/null 2>&1); then
        echo "  $name: not reachable in the npm registry, skipped"
        continue
    fi
    tar -xzf "$dir"/*-"$old".tgz -C "$dir/old" --strip-components=1
    tar -xzf "$dir"/*-"$new".tgz -C "$dir/new" --strip-components=1
    # Published as 1.1 and 1.2: the updater's versions are decimal numbers.
    publish "$dir/www" 1.1 "$dir/old" 0
    publish "$dir/www" 1.2 "$dir/new" 1
    full=$(stat -c %s "$dir/www/kb/1.2/update.zip")
    if [ -f "$dir/www/kb/1.2/from/1.1.zip" ]; then
        delta=$(stat -c %s "$dir/www/kb/1.2/from/1.1.zip")
    else
        delta="(none: not below 90 % of the full archive)"
    fi
    ref=$(reference "$dir/old" "$dir/new")
    echo "  $name $old -> $new: $(find "$dir/new" -type f | wc -l) files, full archive $full bytes, delta $delta bytes," \
         "zstd file by file $ref bytes; the target 1.05 x $ref + 4096 = $(awk "BEGIN{printf \"%d\", 1.05 * $ref + 4096}")," \
         "the delta $(awk "BEGIN{printf \"%.3f\", ${delta%% *} / (1.05 * $ref + 4096)}" 2>/dev/null || echo -) of it"
done

echo "2. 150 of Wine's PE files, one library of a few MB rebuilt with 36 scattered changes"
wine_dir=/usr/lib/x86_64-linux-gnu/wine/x86_64-windows
release=$work/wine
python3 - "$wine_dir" "$release" <<'PY'
import os, random, shutil, sys
src, out = sys.argv[1], sys.argv[2]
files = sorted((os.path.getsize(os.path.join(src, f)), f) for f in os.listdir(src) if os.path.isfile(os.path.join(src, f)))
# The 150 consecutive files by size whose sum is nearest 150 MB.
best = min(range(len(files) - 149), key=lambda i: abs(sum(s for s, _ in files[i:i + 150]) - 150e6))
chosen = files[best:best + 150]
library = min((f for s, f in chosen), key=lambda f: abs(os.path.getsize(os.path.join(src, f)) - 3e6))
for version in range(1, 5):
    folder = os.path.join(out, str(version), "bin")
    os.makedirs(folder)
    for _, f in chosen:
        shutil.copy(os.path.join(src, f), folder)
    shutil.copy("/bin/true", os.path.join(out, str(version), "kolbrin.exe"))
    data = bytearray(open(os.path.join(src, library), "rb").read())
    rng = random.Random(version)
    for _ in range(36 * (version - 1)):  # each version 36 changes more
        at = rng.randrange(len(data) - 8)
        data[at:at + 8] = rng.randbytes(8)
    open(os.path.join(folder, library), "wb").write(data)
print(f"  {len(chosen)} files, {sum(s for s, _ in chosen) / 1e6:.1f} MB; the library: {library}, "
      f"{os.path.getsize(os.path.join(src, library)) / 1e6:.1f} MB")
PY
www=$work/wine-www
publish "$www" 1.1 "$release/1" 0
publish "$www" 1.2 "$release/2" 1
publish "$www" 1.3 "$release/3" 2
read -r publish_seconds _ < <(runs=1 measure "$sign" publish --key "$work/key.pem" --web-root "$www" --version 1.4 --from "$release/4" --deltas 3)
full=$(stat -c %s "$www/kb/1.2/update.zip")
delta=$(stat -c %s "$www/kb/1.2/from/1.1.zip")
echo "  full archive $full bytes, delta 1.1 -> 1.2 $delta bytes: $(awk "BEGIN{printf \"%.3f\", 100*$delta/$full}") % of it"
echo "  publishing 1.4 with three deltas: $publish_seconds s"
for from in 1.1 1.2 1.3; do echo "    delta from $from: $(stat -c %s "$www/kb/1.4/from/$from.zip") bytes"; done

# The preparation over an installation of 1.1: from the delta and from the full archive.
mkdir -p "$work/inst"
"$bench" "$www/kb/1.1/update.zip" "$work/inst" >/dev/null
: > "$work/by-delta"; : > "$work/by-full"
for _ in $(seq "$runs"); do
    /usr/bin/time -f "%M" -o "$work/rss" "$bench" --prepare-only --delta 1.2 1.1 "$www/kb/1.2/from/1.1.zip" "$work/inst" |
        awk '{print $2}' >> "$work/by-delta"
    cat "$work/rss" >> "$work/rss-delta"
    /usr/bin/time -f "%M" -o "$work/rss" "$bench" --prepare-only "$www/kb/1.2/update.zip" "$work/inst" | awk '{print $2}' >> "$work/by-full"
    cat "$work/rss" >> "$work/rss-full"
done
echo "  preparation from the delta $(median < "$work/by-delta") s (peak $(( $(sort -n "$work/rss-delta" | tail -1) / 1024 )) MiB)," \
     "from the full archive $(median < "$work/by-full") s (peak $(( $(sort -n "$work/rss-full" | tail -1) / 1024 )) MiB)"
