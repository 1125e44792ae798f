#!/usr/bin/env bash
# Takes the inflate files of ISA-L 2.30.0 (igzip: the C state machine and its x86-64 assembly)
# from Debian's source package libisal 2.30.0-5, Debian's patches applied, into third_party/isa-l,
# checking both tarballs' checksums. Needs dpkg-dev and a deb-src entry, which it gives apt in a
# private configuration (the system's stays untouched). The folder is cleared first, so that it
# holds exactly what this version ships; the project's own glue lives beside it
# (third_party/isal_glue.c).
set -euo pipefail
cd "$(dirname "$0")/.."
here=$PWD
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
source scripts/debian-source.sh
debian_source libisal=2.30.0-5 "$work/src"
(cd "$work/src" && sha256sum -c - <<'SUMS'
f363f1be3d657d5676cef5253ee2233e60116e2fa9c9de86881185bf81e0e4b8  libisal_2.30.0.orig.tar.xz
7774a820dd205a8a1b3525e4c0edd9e20c3481ea90432255817cc9e10f1cbf83  libisal_2.30.0-5.debian.tar.xz
SUMS
)
(cd "$work/src" && dpkg-source --no-check -x libisal_2.30.0-5.dsc >/dev/null)
s=$work/src/libisal-2.30.0
d=$here/third_party/isa-l
rm -rf "$d"
mkdir -p "$d/include" "$d/igzip"
cp "$s/LICENSE" "$d/"
cp "$s"/include/{igzip_lib.h,crc.h,unaligned.h,multibinary.asm,reg_sizes.asm} "$d/include/"
cp "$s"/igzip/{igzip_inflate.c,hufftables_c.c,huff_codes.h,bitbuf2.h,igzip_checksums.h,igzip_wrapper.h} "$d/igzip/"
cp "$s"/igzip/{static_inflate.h,igzip_inflate_multibinary.asm,igzip_decode_block_stateless.asm} "$d/igzip/"
cp "$s"/igzip/{igzip_decode_block_stateless_01.asm,igzip_decode_block_stateless_04.asm} "$d/igzip/"
cp "$s"/igzip/{inflate_data_structs.asm,stdmac.asm,rfc1951_lookup.asm} "$d/igzip/"
echo "ISA-L 2.30.0 (Debian 2.30.0-5) inflate taken into $d"
