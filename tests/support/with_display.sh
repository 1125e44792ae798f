#!/usr/bin/env bash
# Runs a command with a virtual X display of its own (Xvfb picks a free one and names it), so that
# the Windows test binary under Wine can make windows; without Xvfb, the command runs as it is.
if ! command -v Xvfb >/dev/null; then exec "$@"; fi
display_file=$(mktemp)
Xvfb -displayfd 3 -screen 0 800x600x24 -nolisten tcp 3>"$display_file" >/dev/null 2>&1 &
xvfb=$!
for _ in $(seq 200); do [ -s "$display_file" ] && break; sleep 0.05; done
export DISPLAY=:$(head -n 1 "$display_file")
rm -f "$display_file"
"$@"
status=$?
kill "$xvfb" 2>/dev/null
wait "$xvfb" 2>/dev/null
exit $status
