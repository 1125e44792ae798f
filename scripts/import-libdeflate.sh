#!/usr/bin/env bash
# Takes the decompressor and CRC-32 files of libdeflate 1.14 from Debian's source package into
# third_party/libdeflate, unchanged, checking the upstream tarball's checksum. The folder is
# cleared first, so that it holds exactly what this version ships. Needs a deb-src entry, which
# it gives apt in a private configuration (the system's stays untouched).
set -euo pipefail
cd "$(dirname "$0")/.."
here=$PWD
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
source scripts/debian-source.sh
debian_source libdeflate=1.14-1 "$work/src"
echo "89e7df898c37c3427b0f39aadcf733731321a278771d20fc553f92da8d4808ac  $work/src/libdeflate_1.14.orig.tar.gz" |
    sha256sum -c -
tar -xzf "$work/src/libdeflate_1.14.orig.tar.gz" -C "$work/src"
s=$work/src/libdeflate-1.14
d=$here/third_party/libdeflate
rm -rf "$d"
mkdir -p "$d/lib/x86" "$d/lib/arm"
cp "$s"/{COPYING,libdeflate.h,common_defs.h} "$d/"
cp "$s"/lib/{deflate_decompress.c,crc32.c,utils.c,lib_common.h,deflate_constants.h,decompress_template.h} "$d/lib/"
cp "$s"/lib/{crc32_multipliers.h,crc32_tables.h,cpu_features_common.h} "$d/lib/"
cp "$s"/lib/x86/{cpu_features.c,cpu_features.h,crc32_impl.h,crc32_pclmul_template.h,decompress_impl.h} "$d/lib/x86/"
cp "$s"/lib/arm/{cpu_features.c,cpu_features.h,crc32_impl.h,crc32_pmull_helpers.h,crc32_pmull_wide.h} "$d/lib/arm/"
echo "libdeflate 1.14 taken into $d"
