#!/usr/bin/env bash
# Updates in the background against today's, on the benchmark's Windows program (about 150 MB) with
# a stand-in Kolbrin that ends at once on the request: the time Kolbrin is down, from the answer
# that installs (today the second OK, in the background "Jetzt installieren") to the new Kolbrin's
# first line (bench/downtime.py); and one check, download and preparation of the release, today's
# against the background's at low priority (bench/prepare_once.sh, a command to time paired with
# any timer; printed here with /usr/bin/time). KEY=PATH as in run-downtime-bench.sh; RUNS runs each
# (default 5).
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${RUNS:-5}
work=$(mktemp -d)
trap 'kill $(cat "$work/server.pid" 2>/dev/null) 2>/dev/null || true; pkill -KILL -f "$work/" || true; rm -rf "$work"' EXIT

key=${KEY:-$work/key.pem}
public_key=$(scripts/signing-key.sh "$key")
cmake --preset linux-release -DKOLBRIN_UPDATE_PUBLIC_KEYS="$public_key" -DKOLBRIN_BUILD_BENCH=ON >/dev/null
cmake --build --preset linux-release -j "$(nproc)" --target update update-sign stand_in >/dev/null
build=build/linux-release
echo "key: KOLBRIN_UPDATE_PUBLIC_KEYS=$public_key"

python3 bench/make_archives.py "$work"
[ -f "$work/release.zip" ] || { echo "no release archive (Wine's files are missing)"; exit 1; }
mkdir -p "$work/release" "$work/www"
(cd "$work/release" && bsdtar -xf "$work/release.zip")
cp "$build/bench/stand_in" "$work/release/kolbrin.exe"
cp -a "$work/release" "$work/install.base"
"$build/tools/update-sign" publish --key "$key" --version 1.5 --from "$work/release" --web-root "$work/www" >/dev/null
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
python3 -m http.server "$port" --bind 127.0.0.1 --directory "$work/www" >/dev/null 2>&1 &
echo $! > "$work/server.pid"
for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$port/kb/newest" && break; sleep 0.1; done

echo "release: $(du -sm "$work/install.base" | cut -f1) MB in $(find "$work/install.base" -type f | wc -l) files"
echo "downtime, today (from the second OK):"
python3 bench/downtime.py "$PWD/$build/src/app/update" "$work/install" "127.0.0.1:$port" "$work/record" "$runs"
echo "downtime, in the background (from Jetzt installieren):"
python3 bench/downtime.py "$PWD/$build/src/app/update" "$work/install" "127.0.0.1:$port" "$work/record" "$runs" background
# No Kolbrin runs in these: the background's run does not stay.
for mode in today background; do
    echo "check, download and preparation, $mode:"
    for _ in $(seq "$runs"); do
        /usr/bin/time -f "%e s" bench/prepare_once.sh "$PWD/$build/src/app/update" "$work/install" "127.0.0.1:$port" "$mode"
    done
done
if [ -n "${KEEP:-}" ]; then # the work folder and its server stay, for timing by other means
    echo "kept: $work, server 127.0.0.1:$port (pid $(cat "$work/server.pid"))"
    trap - EXIT
fi
