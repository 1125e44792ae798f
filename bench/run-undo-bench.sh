#!/usr/bin/env bash
# The time Kolbrin is missing when a release does not start: from the new release's Kolbrin's end
# (it ends at once with status 1) to the start of the previous one the updater restores, in the
# downtime benchmark's setting (the benchmark's Windows program of about 150 MB, installed over
# its predecessor of the same files). RUNS runs (default 5), each printed, then the median.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${RUNS:-5}
work=$(mktemp -d)
trap 'kill $(cat "$work/server.pid" 2>/dev/null) 2>/dev/null || true; pkill -KILL -f "$work/" || true; rm -rf "$work"' EXIT
# ONE=1 sets everything up, runs once, and prints the command of one run (for a timing tool) and
# waits for Enter before it ends.

key=$work/key.pem
public_key=$(scripts/signing-key.sh "$key")
cmake --preset linux-release -DKOLBRIN_UPDATE_PUBLIC_KEYS="$public_key" -DKOLBRIN_BUILD_BENCH=ON >/dev/null
cmake --build --preset linux-release -j "$(nproc)" --target update update-sign stand_in >/dev/null
build=build/linux-release

python3 bench/make_archives.py "$work"
[ -f "$work/release.zip" ] || { echo "no release archive (Wine's files are missing)"; exit 1; }
mkdir -p "$work/release" "$work/www"
(cd "$work/release" && bsdtar -xf "$work/release.zip")
cp "$build/bench/stand_in" "$work/release/kolbrin.exe"
cp -a "$work/release" "$work/install.base"
# 1.5: the same files, and a marker that makes its Kolbrin end at once with status 1.
touch "$work/release/does-not-start"
"$build/tools/update-sign" publish --key "$key" --version 1.5 --from "$work/release" --web-root "$work/www" --deltas 0 >/dev/null
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
python3 -m http.server "$port" --bind 127.0.0.1 --directory "$work/www" >/dev/null 2>&1 &
echo $! > "$work/server.pid"
for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$port/kb/newest" && break; sleep 0.1; done
echo "release: $(du -sm "$work/install.base" | cut -f1) MB in $(find "$work/install.base" -type f | wc -l) files"
if [ -n "${ONE:-}" ]; then
    echo "python3 bench/undo.py $PWD/$build/src/app/update $work/install 127.0.0.1:$port $work/record"
    read -r _
    exit 0
fi
echo "from the new Kolbrin's end to the previous one's start (s):"
for _ in $(seq "$runs"); do
    python3 bench/undo.py "$PWD/$build/src/app/update" "$work/install" "127.0.0.1:$port" "$work/record" | tee -a "$work/figures"
done
echo "median $(sort -g "$work/figures" | sed -n "$(( (runs + 1) / 2 ))p")"
