#!/usr/bin/env bash
# Installs the Debian packages the build, the tests, the benchmarks and the demo need, if any
# is missing. Debian packages only; nothing else is downloaded.
set -euo pipefail

packages=(
    cmake make g++ pkg-config
    zlib1g-dev libdeflate-dev libisal-dev libzstd-dev zstd nasm libssl-dev openssl
    mingw-w64 g++-mingw-w64-x86-64-posix libz-mingw-w64-dev
    wine wine64
    googletest
    nginx-light tinyproxy curl python3
    time libarchive-tools unzip zip p7zip-full
    clang libclang-rt-14-dev clang-format-14
    libgtk-3-dev xvfb xdotool x11-apps imagemagick dbus-daemon
)

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$p")
    fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then
    echo "Missing packages; run this script as root (or install them with apt-get)." >&2
    exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
