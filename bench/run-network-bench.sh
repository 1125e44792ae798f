#!/usr/bin/env bash
# The download on the networks users have, whole processes:
# - resumed: a 200 MiB archive from nginx through a relay that breaks the transfer off at half and
#   at nine tenths; the bytes that crossed the relay over the archive's size;
# - through a proxy: the same archive through tinyproxy, fetch_bench (the updater's download)
#   against curl -x through the same proxy, one after the other, RUNS times each (default 7):
#   median times and their ratio.
set -euo pipefail
cd "$(dirname "$0")/.."
size_mb=${SIZE_MB:-200}
runs=${RUNS:-7}

cmake --preset bench >/dev/null
cmake --build --preset bench -j "$(nproc)" --target fetch_bench >/dev/null
bench=$PWD/build/bench/bench/fetch_bench

work=$(mktemp -d)
trap 'kill $(cat "$work/nginx.pid" 2>/dev/null) 2>/dev/null || true; pkill -f "$work/" || true; rm -rf "$work"' EXIT
chmod 755 "$work"
mkdir -p "$work/www/kb/2.0" "$work/tmp"
size=$((size_mb * 1024 * 1024))
head -c "$size" /dev/urandom > "$work/www/kb/2.0/update.zip"
chmod -R a+rX "$work/www"
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 100); do python3 -c "import socket; socket.create_connection(('127.0.0.1', $1), 1)" 2>/dev/null && return; sleep 0.05; done; }
port=$(free_port)
cat > "$work/nginx.conf" <<CONF
daemon on; worker_processes 1; pid $work/nginx.pid; error_log $work/error.log;
events { worker_connections 64; }
http { access_log off; sendfile on; keepalive_timeout 65;
  client_body_temp_path $work/tmp; proxy_temp_path $work/tmp; fastcgi_temp_path $work/tmp;
  uwsgi_temp_path $work/tmp; scgi_temp_path $work/tmp;
  server { listen 127.0.0.1:$port; root $work/www; } }
CONF
nginx -p "$work" -c "$work/nginx.conf"
wait_port "$port"

# Resumed twice.
front=$(free_port)
relay=$PWD/tests/support/cutting_server.py
(cd "$work" && exec python3 "$relay" "$front" "$port" $((size / 2)) $((size * 9 / 10 - size / 2))) &
wait_port "$front"
got=$("$bench" "127.0.0.1:$front" 2.0)
sleep 0.5
relayed=$(cat "$work/relayed.txt")
echo "resumed at 50 % and 90 %: $got bytes arrived whole; on the wire $relayed bytes, $(awk "BEGIN{printf \"%.3f\", $relayed/$size}") times the archive"

# Through tinyproxy.
proxy=$(free_port)
printf 'Port %s\nListen 127.0.0.1\nTimeout 60\nLogLevel Warning\nMaxClients 20\nAllow 127.0.0.1\nDisableViaHeader Yes\nLogFile "%s/tinyproxy.log"\n' \
    "$proxy" "$work" > "$work/tinyproxy.conf"
tinyproxy -d -c "$work/tinyproxy.conf" >/dev/null 2>&1 &
wait_port "$proxy"
source bench/measure.sh
read -r ours ours_kb < <(http_proxy=http://127.0.0.1:$proxy measure "$bench" "127.0.0.1:$port" 2.0)
read -r curls _ < <(measure curl -s -x "http://127.0.0.1:$proxy" -o /dev/null "http://127.0.0.1:$port/kb/2.0/update.zip")
echo "through tinyproxy: fetch_bench ${ours} s (peak ${ours_kb} KiB), curl -x ${curls} s, ratio $(awk "BEGIN{printf \"%.2f\", $ours/$curls}")"
