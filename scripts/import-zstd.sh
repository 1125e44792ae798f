#!/usr/bin/env bash
# Takes zstd's decompressor (lib/common and lib/decompress, without the x86-64 assembly, which
# zstd itself only builds for ELF targets) from Debian's source package libzstd 1.5.4+dfsg2-5,
# Debian's patches applied, into third_party/zstd, checking both tarballs' checksums. The Linux
# build links Debian's libzstd-dev of the same upstream version. Needs dpkg-dev and a deb-src
# entry, which it gives apt in a private configuration (the system's stays untouched). The
# folder is cleared first, so that it holds exactly what this version ships.
set -euo pipefail
cd "$(dirname "$0")/.."
here=$PWD
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
source scripts/debian-source.sh
debian_source libzstd=1.5.4+dfsg2-5 "$work/src"
(cd "$work/src" && sha256sum -c - <<'SUMS'
8cf4bbb65e77ec348d052c8d6230eba66d435bddf64c8b5be2fcb16880c19953  libzstd_1.5.4+dfsg2.orig.tar.xz
82ce911445772861d0838bd4545f93bc50658bc7f3cefdb17a307dfb8ffca5d8  libzstd_1.5.4+dfsg2-5.debian.tar.xz
SUMS
)
(cd "$work/src" && dpkg-source --no-check -x libzstd_1.5.4+dfsg2-5.dsc >/dev/null)
s=$work/src/libzstd-1.5.4+dfsg2/lib
d=$here/third_party/zstd
rm -rf "$d"
mkdir -p "$d/lib/common" "$d/lib/decompress"
cp "$s/../LICENSE" "$d/"
cp "$s"/{zstd.h,zstd_errors.h} "$d/lib/"
cp "$s"/common/{bits.h,bitstream.h,compiler.h,cpu.h,debug.c,debug.h,entropy_common.c} "$d/lib/common/"
cp "$s"/common/{error_private.c,error_private.h,fse.h,fse_decompress.c,huf.h,mem.h} "$d/lib/common/"
cp "$s"/common/{portability_macros.h,xxhash.c,xxhash.h,zstd_common.c,zstd_deps.h} "$d/lib/common/"
cp "$s"/common/{zstd_internal.h,zstd_trace.h} "$d/lib/common/"
cp "$s"/decompress/{huf_decompress.c,zstd_ddict.c,zstd_ddict.h,zstd_decompress.c} "$d/lib/decompress/"
cp "$s"/decompress/{zstd_decompress_block.c,zstd_decompress_block.h,zstd_decompress_internal.h} "$d/lib/decompress/"
echo "zstd 1.5.4 (Debian 1.5.4+dfsg2-5) decompressor taken into $d"
