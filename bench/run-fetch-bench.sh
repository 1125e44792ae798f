#!/usr/bin/env bash
# Fetches a 200 MB archive from nginx on loopback with fetch_bench and with curl (to /dev/null),
# whole process against whole process, and reports the median times, their ratio and peak memory.
set -euo pipefail
cd "$(dirname "$0")/.."
size_mb=${SIZE_MB:-200}
runs=${RUNS:-7}

cmake --preset bench >/dev/null
cmake --build --preset bench -j "$(nproc)" --target fetch_bench >/dev/null
bench=build/bench/bench/fetch_bench

work=$(mktemp -d)
trap 'kill $(cat "$work/nginx.pid" 2>/dev/null) 2>/dev/null || true; rm -rf "$work"' EXIT
chmod 755 "$work"
mkdir -p "$work/www/kb/2.0" "$work/tmp"
head -c "$((size_mb * 1024 * 1024))" /dev/urandom > "$work/www/kb/2.0/update.zip"
chmod -R a+rX "$work/www"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat > "$work/nginx.conf" <<CONF
daemon on; worker_processes 1; pid $work/nginx.pid; error_log $work/error.log;
events { worker_connections 64; }
http { access_log off; sendfile on; keepalive_timeout 65;
  client_body_temp_path $work/tmp; proxy_temp_path $work/tmp; fastcgi_temp_path $work/tmp;
  uwsgi_temp_path $work/tmp; scgi_temp_path $work/tmp;
  server { listen 127.0.0.1:$port; root $work/www; } }
CONF
nginx -p "$work" -c "$work/nginx.conf"
sleep 0.5

source bench/measure.sh

read -r ours ours_kb < <(measure "$bench" "127.0.0.1:$port" 2.0)
read -r curls curl_kb < <(measure curl -s -o /dev/null "http://127.0.0.1:$port/kb/2.0/update.zip")
body_kb=$((size_mb * 1024))
echo "body:        ${size_mb} MiB"
echo "fetch_bench: ${ours} s, peak ${ours_kb} KiB ($(awk "BEGIN{printf \"%.1f\", ($ours_kb/$body_kb-1)*100}")% above the body)"
echo "curl:        ${curls} s, peak ${curl_kb} KiB"
echo "ratio fetch_bench/curl: $(awk "BEGIN{printf \"%.2f\", $ours/$curls}")"
