#!/usr/bin/env bash
# The time Kolbrin is down during a whole update, as the user sees it: from the moment the second
# dialog is answered (the request to close follows at once) to the new Kolbrin's first line, less
# the updater's two fixed one-second pauses. The release is the benchmark's Windows program
# (about 150 MB) with a stand-in Kolbrin that ends at once on the request, installed over its
# predecessor of the same files. BASELINE=PATH runs another updater (an earlier build that stops
# Kolbrin by force at once, say) the same way for comparison; it must trust the key KEY=PATH (a
# throw-away key made here when KEY is not given). RUNS runs each (default 5). BACKGROUND=1 runs this
# updater with updates in the background too: the downtime from "Jetzt installieren", and one
# check, download and preparation today against one in the background at low priority
# (bench/prepare_once.sh, a command to time paired with any timer; here with /usr/bin/time).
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
echo "this updater (asks Kolbrin to close, which ends at once):"
python3 bench/downtime.py "$PWD/$build/src/app/update" "$work/install" "127.0.0.1:$port" "$work/record" "$runs"
if [ -n "${BASELINE:-}" ]; then
    echo "baseline $BASELINE:"
    python3 bench/downtime.py "$BASELINE" "$work/install" "127.0.0.1:$port" "$work/record" "$runs"
fi
if [ -n "${BACKGROUND:-}" ]; then
    echo "this updater, updates in the background (from Jetzt installieren):"
    python3 bench/downtime.py "$PWD/$build/src/app/update" "$work/install" "127.0.0.1:$port" "$work/record" "$runs" background
    for mode in today background; do # no Kolbrin runs here: the background's run does not stay
        echo "check, download and preparation, $mode:"
        for _ in $(seq "$runs"); do
            /usr/bin/time -f "%e s" bench/prepare_once.sh "$PWD/$build/src/app/update" "$work/install" "127.0.0.1:$port" "$mode"
        done
    done
fi
if [ -n "${KEEP:-}" ]; then # the work folder and its server stay, for timing by other means
    echo "kept: $work, server 127.0.0.1:$port (pid $(cat "$work/server.pid"))"
    trap - EXIT
fi
