#!/usr/bin/env bash
# Publishing a release with its deltas, against publishing it alone: a release of the 150 largest
# of Wine's PE files that sum nearest 300 MB, in four versions, each changing ten of the files
# (the same ten, 36 scattered changes more each time) and renaming one library. Versions 1.1 to
# 1.3 are published first; then 1.4 is published again and again (--force), with three deltas, with
# none, and with three but none that understand executables, in paired runs (RUNS, default 3), and the median wall time and the largest peak
# resident size of each are printed.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${RUNS:-3}

cmake --preset bench >/dev/null
cmake --build --preset bench -j "$(nproc)" --target update-sign >/dev/null
sign=$PWD/build/bench/tools/update-sign
work=${WORK:-$(mktemp -d)}
mkdir -p "$work"
[ -n "${WORK:-}" ] || trap 'rm -rf "$work"' EXIT
"$sign" keygen "$work/key.pem" >/dev/null 2>&1 || true
source bench/measure.sh

wine_dir=/usr/lib/x86_64-linux-gnu/wine/x86_64-windows
release=$work/release
python3 - "$wine_dir" "$release" <<'PY'
import os, random, shutil, sys
src, out = sys.argv[1], sys.argv[2]
files = sorted(((os.path.getsize(os.path.join(src, f)), f) for f in os.listdir(src) if os.path.isfile(os.path.join(src, f))), reverse=True)
# The 150 consecutive files by size (largest first) whose sum is nearest 300 MB.
best = min(range(len(files) - 149), key=lambda i: abs(sum(s for s, _ in files[i:i + 150]) - 300e6))
chosen = [f for _, f in files[best:best + 150]]
changed = chosen[::15][:10]
renamed = chosen[7]
for version in range(1, 5):
    folder = os.path.join(out, str(version), "bin")
    if os.path.isdir(folder):
        continue
    os.makedirs(folder)
    for f in chosen:
        target = f"{os.path.splitext(f)[0]}-{version}{os.path.splitext(f)[1]}" if f == renamed else f
        shutil.copy(os.path.join(src, f), os.path.join(folder, target))
    shutil.copy("/bin/true", os.path.join(out, str(version), "kolbrin.exe"))
    for f in changed:
        data = bytearray(open(os.path.join(src, f), "rb").read())
        rng = random.Random(version * 1000 + len(f))
        for _ in range(36 * (version - 1)):
            at = rng.randrange(len(data) - 8)
            data[at:at + 8] = rng.randbytes(8)
        open(os.path.join(folder, f), "wb").write(data)
total = sum(os.path.getsize(os.path.join(src, f)) for f in chosen)
print(f"release: {len(chosen)} files, {total / 1e6:.1f} MB; {len(changed)} change from version to version, "
      f"{renamed} is renamed each time")
PY
www=$work/www
if [ ! -f "$www/kb/1.3/update.zip" ]; then
    for v in 1 2 3; do "$sign" publish --key "$work/key.pem" --web-root "$www" --version 1.$v --from "$release/$v" --deltas 0 >/dev/null; done
fi
echo "update-sign publish 1.4 --force, with three deltas / with none (median wall s, peak KiB):"
echo "  deltas 3: $(measure "$sign" publish --key "$work/key.pem" --web-root "$www" --version 1.4 --from "$release/4" --deltas 3 --force)"
echo "  deltas 0: $(measure "$sign" publish --key "$work/key.pem" --web-root "$www" --version 1.4 --from "$release/4" --deltas 0 --force)"
echo "  deltas 3 without the executables' deltas: $(measure "$sign" publish --key "$work/key.pem" --web-root "$www" --version 1.4 --from "$release/4" --deltas 3 --force --no-executable-deltas)"
for from in 1.1 1.2 1.3; do
    [ -f "$www/kb/1.4/from/$from.zip" ] || "$sign" publish --key "$work/key.pem" --web-root "$www" --version 1.4 --from "$release/4" --deltas 3 --force >/dev/null
    echo "  delta from $from: $(stat -c %s "$www/kb/1.4/from/$from.zip") bytes of $(stat -c %s "$www/kb/1.4/update.zip")"
done
