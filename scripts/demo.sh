#!/usr/bin/env bash
# The updater's main job, end to end: a demo installation of Kolbrin 1.4 with its updater, a web
# server on loopback that publishes version 1.5, and the updater run as Kolbrin would run it.
# With a display the updater shows its window; in a terminal it asks there (press Enter to
# answer OK, type anything else to cancel).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

scripts/install-deps.sh

# The demo publisher's key: made here, kept in the build folder, trusted by the demo's build.
public_key=$(scripts/signing-key.sh "$root/build/demo-keys/publisher.pem")
cmake -S . -B build/demo-build -DCMAKE_BUILD_TYPE=Release -DKOLBRIN_BUILD_TESTS=OFF \
    -DKOLBRIN_UPDATE_PUBLIC_KEYS="$public_key" >/dev/null
cmake --build build/demo-build -j "$(nproc)" --target update update-sign >/dev/null

demo=$root/build/demo
rm -rf "$demo"
mkdir -p "$demo/install" "$demo/www" "$demo/release"

# The demo main program: says which version it is and with which arguments it runs, then stays.
main_program() {
    cat <<PROGRAM
#!/bin/sh
echo "Kolbrin! \$(cat "\$(dirname "\$0")/version.txt") läuft, Argumente: \${*:-(keine)}" | tee -a "\$(dirname "\$0")/kolbrin.log"
while :; do sleep 1; done
PROGRAM
}

# The installation: the updater beside Kolbrin 1.4, and a leftover update.zip.
cp build/demo-build/src/app/update "$demo/install/update"
main_program > "$demo/install/kolbrin.exe"
chmod 755 "$demo/install/kolbrin.exe"
echo "1.4" > "$demo/install/version.txt"
echo "left over" > "$demo/install/update.zip"

# The release: Kolbrin 1.5, published as the publisher does it (archive, signature, kb/newest).
main_program > "$demo/release/kolbrin.exe"
chmod 755 "$demo/release/kolbrin.exe"
echo "1.5" > "$demo/release/version.txt"
build/demo-build/tools/update-sign publish --key "$root/build/demo-keys/publisher.pem" --version 1.5 \
    --from "$demo/release" --web-root "$demo/www"

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
python3 -m http.server "$port" --bind 127.0.0.1 --directory "$demo/www" >"$demo/server.log" 2>&1 &
server=$!
cleanup() {
    kill "$server" 2>/dev/null || true
    pkill -f "$demo/install/kolbrin.exe" 2>/dev/null || true
    for p in $(pgrep -x kolbrin.exe 2>/dev/null); do
        case "$(readlink -f /proc/"$p"/cwd 2>/dev/null)" in "$demo"*) kill "$p" 2>/dev/null || true ;; esac
    done
}
trap cleanup EXIT
for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$port/kb/newest" && break; sleep 0.1; done
echo "Update server: http://127.0.0.1:$port/kb/ (version 1.5)"

# Kolbrin 1.4 runs, and starts its updater with its version. The updater asks every kolbrin.exe it
# can see to close and stops those that do not: where the system allows it (root, unshare), the
# demo runs in a PID namespace of its own, so that it sees only the demo's.
demo_run() {
    (cd "$demo/install" && exec ./kolbrin.exe) &
    sleep 0.5
    echo "Starte den Updater: update 1.4"
    echo "-----"
    local status=0
    (cd "$demo/install" && KOLBRIN_UPDATE_HOST="127.0.0.1:$port" ./update 1.4) || status=$?
    sleep 1 # the new Kolbrin writes its line
    echo "$status" > "$demo/status"
}
export demo port
export -f demo_run
if unshare -pf --mount-proc true 2>/dev/null; then
    unshare -pf --mount-proc bash -c demo_run
else
    echo "(Ohne eigenen PID-Namensraum: der Updater bittet jedes laufende kolbrin.exe dieses Rechners, sich zu beenden.)"
    demo_run
fi
status=$(cat "$demo/status")
echo "-----"
echo "Updater beendet (Status $status). Installierte Version: $(cat "$demo/install/version.txt")"
[ -e "$demo/install/update.zip" ] && echo "update.zip liegt noch da" || echo "update.zip ist entfernt"
echo "Protokoll von kolbrin.exe:"
sed 's/^/  /' "$demo/install/kolbrin.log"
