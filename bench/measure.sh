# Sourced by the benchmark scripts. measure CMD...: runs CMD $runs times (with $before, if set,
# run first each time) and prints the median wall time in seconds and the largest peak resident
# size in KiB. Needs $work for its scratch file.
measure() {
    local times=() peak=0 t m
    for _ in $(seq "$runs"); do
        [ -n "${before:-}" ] && eval "$before"
        /usr/bin/time -f '%e %M' -o "$work/time" "$@" >/dev/null
        read -r t m < "$work/time"
        times+=("$t")
        [ "$m" -gt "$peak" ] && peak=$m
    done
    printf '%s\n' "${times[@]}" | sort -n | sed -n "$(( (runs + 1) / 2 ))p" | tr '\n' ' '
    echo "$peak"
}
