#!/usr/bin/env bash
# One check, download and preparation of the release at HOST over the installed version in
# INSTALL.base (copied to INSTALL afresh), no Kolbrin running, by UPDATER in the terminal: "today"
# answers OK and then Abbrechen to the close (the preparation is thrown away); "background" has
# updates in the background on (the download and preparation at low priority, the download kept)
# and answers Später. For timing the two against each other as whole commands, paired.
set -euo pipefail
updater=$1 install=$2 host=$3 mode=$4
rm -rf "$install"
cp -a "$install.base" "$install"
cp "$updater" "$install/update"
answers=$'\nAbbrechen\n'
if [ "$mode" = background ]; then
    mkdir -p "$install/.kolbrin-update"
    echo on > "$install/.kolbrin-update/background-updates"
    answers=$'s\n'
fi
cd "$install"
printf '%s' "$answers" | env -u DISPLAY -u WAYLAND_DISPLAY KOLBRIN_UPDATE_HOST="$host" ./update 1.4 >/dev/null
grep -q -e 'Später' -e 'Beenden von Kolbrin! abgelehnt' update.log
