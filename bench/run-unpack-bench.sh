#!/usr/bin/env bash
# Unpacks the generated archives (bench/make_archives.py) with install_bench and with bsdtar -xf
# followed by sync (the unpacking makes its files durable, so the anchor must too), as paired runs
# of whole processes: A B A B ..., the ratio A/B taken pair by pair; medians of RUNS pairs
# (default 7), for each number of decoding threads in THREADS (default "1 2"). Three cases:
#   preparation   install_bench --prepare-only --keep into a fresh folder (the preparation alone,
#                 its files made durable), bsdtar into a fresh folder
#   whole, empty  install_bench (preparation, commit, clean-up) into a fresh folder, bsdtar into
#                 a fresh folder
#   whole, over   both over an installation of the same names: install_bench replaces every
#                 file and removes the replaced ones, bsdtar unlinks each and writes it anew
# Folders are made and removed between the timed runs, and every run starts after a sync. Peak
# is install_bench's largest resident size, shown against the archive's size.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${RUNS:-7}
threads_list=${THREADS:-"1 2"}

cmake --preset bench >/dev/null
cmake --build --preset bench -j "$(nproc)" --target install_bench >/dev/null
bench=$PWD/build/bench/bench/install_bench

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 bench/make_archives.py "$work"

# timed FILE CMD...: runs CMD after a sync and appends "seconds peak-KiB" to FILE.
timed() {
    local file=$1 start end
    shift
    sync
    start=$EPOCHREALTIME
    /usr/bin/time -f %M -o "$work/peak" "$@" >/dev/null
    end=$EPOCHREALTIME
    echo "$(awk "BEGIN{printf \"%.4f\", $end - $start}") $(cat "$work/peak")" >> "$file"
}
median() { sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

# pair CASE THREADS ARCHIVE: RUNS pairs of one case, then one line of figures.
pair() {
    local case=$1 threads=$2 archive=$3 a b
    : > "$work/a"
    : > "$work/b"
    : > "$work/ratio"
    for _ in $(seq "$runs"); do
        case $case in
        preparation | empty)
            a=$(mktemp -d -p "$work")
            b=$(mktemp -d -p "$work")
            ;;
        over)
            a=$work/installed-a
            b=$work/installed-b
            ;;
        esac
        local options=(--threads "$threads")
        [ "$case" = preparation ] && options+=(--prepare-only --keep)
        timed "$work/a" "$bench" "${options[@]}" "$archive" "$a"
        timed "$work/b" sh -c 'bsdtar -xf "$1" -C "$2" && sync' - "$archive" "$b"
        [ "$case" = over ] || rm -rf "$a" "$b"
        paste -d' ' <(tail -1 "$work/a") <(tail -1 "$work/b") | awk '{printf "%.4f\n", $1 / $3}' >> "$work/ratio"
    done
    local size_kib=$(( $(stat -c %s "$archive") / 1024 )) peak
    peak=$(awk '$2 > m {m = $2} END {print m}' "$work/a")
    printf '  %-12s %s thread(s): A/B %s  (A %s s, B %s s), peak archive + %s MiB\n' "$case" "$threads" \
        "$(median < "$work/ratio")" "$(median < "$work/a")" "$(median < "$work/b")" $(( (peak - size_kib) / 1024 ))
}

for name in mixed large release; do
    archive=$work/$name.zip
    [ -f "$archive" ] || continue
    rm -rf "$work/installed-a" "$work/installed-b"
    mkdir -p "$work/installed-a" "$work/installed-b"
    "$bench" "$archive" "$work/installed-a" >/dev/null # the installed version the updates replace
    bsdtar -xf "$archive" -C "$work/installed-b"
    echo "$name: $(unzip -Z1 "$archive" | wc -l) entries, archive $(( $(stat -c %s "$archive") >> 20 )) MiB," \
         "unpacked $(du -sm "$work/installed-b" | cut -f1) MiB"
    for case in preparation empty over; do
        for threads in $threads_list; do
            pair "$case" "$threads" "$archive"
        done
    done
done
