#!/usr/bin/env bash
# Runs a command in a PID namespace of its own (with its own /proc) where the system allows it
# (root, unshare from util-linux), so that tests which stop every "kolbrin.exe" they can see
# never reach the processes of anything else on the machine; elsewhere it runs the command as it is.
if unshare -pf --mount-proc true 2>/dev/null; then
    exec unshare -pf --mount-proc "$@"
fi
exec "$@"
