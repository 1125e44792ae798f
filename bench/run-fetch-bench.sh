#!/usr/bin/env bash
# Fetches a 200 MB archive from nginx on loopback with fetch_bench and with curl (to /dev/null),
# whole process against whole process, and reports the median times, their ratio and peak memory.
# TLS=1: from nginx over TLS, its certificate by an authority made here and trusted by both
# through the system's store of a mount namespace of the script's own (as root).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${TLS:-0}" = 1 ] && [ -z "${KOLBRIN_BENCH_NAMESPACE:-}" ]; then
    exec env KOLBRIN_BENCH_NAMESPACE=1 unshare -m "$0" "$@"
fi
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
listen="127.0.0.1:$port" server="127.0.0.1:$port" url="http://127.0.0.1:$port"
if [ "${TLS:-0}" = 1 ]; then
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/ca.key" -out "$work/ca.crt" \
        -days 1 -subj "/CN=Kolbrin Bench CA" -addext "basicConstraints=critical,CA:TRUE" 2>/dev/null
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/server.key" \
        -out "$work/server.csr" -subj "/CN=localhost" 2>/dev/null
    printf 'subjectAltName=DNS:localhost\n' > "$work/ext.cnf"
    openssl x509 -req -in "$work/server.csr" -CA "$work/ca.crt" -CAkey "$work/ca.key" -CAcreateserial \
        -out "$work/server.crt" -days 1 -extfile "$work/ext.cnf" 2>/dev/null
    cat /etc/ssl/certs/ca-certificates.crt "$work/ca.crt" > "$work/bundle.crt"
    mount --bind "$work/bundle.crt" /etc/ssl/certs/ca-certificates.crt
    listen="127.0.0.1:$port ssl; ssl_certificate $work/server.crt; ssl_certificate_key $work/server.key"
    server="https://localhost:$port" url="https://localhost:$port"
fi
cat > "$work/nginx.conf" <<CONF
daemon on; worker_processes 1; pid $work/nginx.pid; error_log $work/error.log;
events { worker_connections 64; }
http { access_log off; sendfile on; keepalive_timeout 65;
  client_body_temp_path $work/tmp; proxy_temp_path $work/tmp; fastcgi_temp_path $work/tmp;
  uwsgi_temp_path $work/tmp; scgi_temp_path $work/tmp;
  server { listen $listen; root $work/www; } }
CONF
nginx -p "$work" -c "$work/nginx.conf"
sleep 0.5

source bench/measure.sh

read -r ours ours_kb < <(measure "$bench" "$server" 2.0)
read -r curls curl_kb < <(measure curl -s -o /dev/null "$url/kb/2.0/update.zip")
body_kb=$((size_mb * 1024))
echo "body:        ${size_mb} MiB"
echo "fetch_bench: ${ours} s, peak ${ours_kb} KiB ($(awk "BEGIN{printf \"%.1f\", ($ours_kb/$body_kb-1)*100}")% above the body)"
echo "curl:        ${curls} s, peak ${curl_kb} KiB"
echo "ratio fetch_bench/curl: $(awk "BEGIN{printf \"%.2f\", $ours/$curls}")"
