#!/usr/bin/env bash
# Takes Zydis's x86-64 instruction decoder (the decoder alone: no formatter, no encoder) from
# Debian's source package zydis 4.0.0-1 into third_party/zydis, and the headers of Zycore that it
# needs from Debian's zycore-c 1.4.1-1 into third_party/zycore, checking the tarballs' checksums.
# Both targets build this one copy: which fields of an executable a delta rewrites is part of the
# delta's format, so Linux and Windows must decode with exactly the same decoder. Needs dpkg-dev and
# a deb-src entry, which it gives apt in a private configuration (the system's stays untouched).
# The folders are cleared first, so that they hold exactly what these versions ship.
set -euo pipefail
cd "$(dirname "$0")/.."
here=$PWD
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
source scripts/debian-source.sh
debian_source zydis=4.0.0-1 "$work/zydis"
debian_source zycore-c=1.4.1-1 "$work/zycore"
(cd "$work/zydis" && sha256sum -c - <<'SUMS'
e990107f80c62afc1deb51de230023a1098db801b8ea6bf483e296d45459e234  zydis_4.0.0.orig.tar.gz
e7bedc77843e2fce82e3a5e278a95e110a03063257a5bba09f0999f1aeac472a  zydis_4.0.0-1.debian.tar.xz
SUMS
)
(cd "$work/zycore" && sha256sum -c - <<'SUMS'
01d330cffa41c6d0d039e37f4b60db76680ce291aa713d2649c3746e5043e693  zycore-c_1.4.1.orig.tar.gz
b0bf3eb4fd973ef840ad2e1c50abc38cba337cc54f7edbefe4fce8a11791aaf4  zycore-c_1.4.1-1.debian.tar.xz
SUMS
)
(cd "$work/zydis" && dpkg-source --no-check -x zydis_4.0.0-1.dsc >/dev/null)
(cd "$work/zycore" && dpkg-source --no-check -x zycore-c_1.4.1-1.dsc >/dev/null)
s=$work/zydis/zydis-4.0.0
d=$here/third_party/zydis
rm -rf "$d"
mkdir -p "$d/include/Zydis/Generated" "$d/include/Zydis/Internal" "$d/src/Generated"
cp "$s/LICENSE" "$d/"
cp "$s"/include/Zydis/{Decoder.h,DecoderTypes.h,Defines.h,MetaInfo.h,Mnemonic.h,Register.h} "$d/include/Zydis/"
cp "$s"/include/Zydis/{SharedTypes.h,ShortString.h,Status.h} "$d/include/Zydis/"
cp "$s"/include/Zydis/Generated/*.h "$d/include/Zydis/Generated/"
cp "$s"/include/Zydis/Internal/{DecoderData.h,SharedData.h} "$d/include/Zydis/Internal/"
cp "$s"/src/{Decoder.c,DecoderData.c,Register.c,SharedData.c} "$d/src/"
cp "$s"/src/Generated/{AccessedFlags.inc,DecoderTables.inc,EnumRegister.inc,InstructionDefinitions.inc} "$d/src/Generated/"
cp "$s"/src/Generated/{InstructionEncodings.inc,OperandDefinitions.inc,RegisterClassLookup.inc} "$d/src/Generated/"
cp "$s"/src/Generated/RegisterLookup.inc "$d/src/Generated/"
c=$work/zycore/zycore-c-1.4.1
z=$here/third_party/zycore
rm -rf "$z"
mkdir -p "$z/include/Zycore"
cp "$c/LICENSE" "$z/"
cp "$c"/include/Zycore/{Defines.h,LibC.h,Status.h,Types.h} "$z/include/Zycore/"
echo "Zydis 4.0.0 (Debian 4.0.0-1) decoder taken into $d, Zycore 1.4.1 (Debian 1.4.1-1) headers into $z"
