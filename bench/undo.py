#!/usr/bin/env python3
"""undo.py UPDATER INSTALL HOST RECORD: one whole update to a release that does not start.

Lays the installed version (the folder INSTALL.base, copied to INSTALL) out afresh, starts its
Kolbrin stand-in, runs UPDATER in the terminal against the update server at HOST and answers both
dialogs and the message that follows; the new release's stand-in ends at once with status 1 and
records when ("ended"), the restored one records its start ("started ... dontupdate"). Prints the
seconds from the one to the other: how long Kolbrin is missing when a release does not start."""
import os, shutil, subprocess, sys, time

updater, install, host, record = sys.argv[1:5]
env = dict(os.environ, KOLBRIN_UPDATE_HOST=host, KOLBRIN_BENCH_RECORD=record)
env.pop("DISPLAY", None)
env.pop("WAYLAND_DISPLAY", None)
shutil.rmtree(install, ignore_errors=True)
shutil.copytree(install + ".base", install, symlinks=True)
shutil.copy(updater, os.path.join(install, "update"))
if os.path.exists(record):
    os.remove(record)
kolbrin = subprocess.Popen([os.path.join(install, "kolbrin.exe")], env=env)
while not os.path.exists(record):
    time.sleep(0.01)
subprocess.run(["sync"])
run = subprocess.run([os.path.join(install, "update"), "1.4"], cwd=install, env=env, input=b"\n\n\n",
                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
ended, restarted = None, None
for _ in range(500):
    lines = open(record).read().splitlines()
    ended = next((int(l.split()[1]) for l in lines if l.startswith("ended ")), None)
    restarted = next((int(l.split()[1]) for l in lines if l.endswith(" dontupdate")), None)
    if ended and restarted:
        break
    time.sleep(0.01)
subprocess.run(["pkill", "-KILL", "-f", os.path.join(install, "kolbrin.exe")])
kolbrin.wait()
if not (ended and restarted):
    sys.exit("the release was not undone:\n" + run.stdout.decode(errors="replace"))
print(f"{(restarted - ended) / 1e9:.3f}")
