#!/usr/bin/env python3
"""downtime.py UPDATER INSTALL HOST RECORD RUNS [background]: the time Kolbrin is down during whole
updates.

Each run lays the installed version (the folder INSTALL.base, copied to INSTALL) out afresh,
starts its Kolbrin stand-in, runs UPDATER in the terminal against the update server at HOST and
answers both dialogs; the moment the second answer is given (the request to close follows at
once) and the new stand-in's first line are the two ends. With "background" the installation has
updates in the background turned on: the one question comes once the release is prepared, and its
answer "Jetzt installieren" is the first end. Printed: each run's downtime less the updater's two
fixed one-second pauses between them, then the median, in seconds."""
import os, shutil, statistics, subprocess, sys, time

updater, install, host, record, runs = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
background = len(sys.argv) > 6 and sys.argv[6] == "background"
prompt, answers = (b"[Jetzt installieren]", 1) if background else (b"[OK] / Abbrechen", 2)
fixed_pauses = 2.0
env = dict(os.environ, KOLBRIN_UPDATE_HOST=host, KOLBRIN_BENCH_RECORD=record)
env.pop("DISPLAY", None)
env.pop("WAYLAND_DISPLAY", None)
figures = []
for _ in range(runs):
    shutil.rmtree(install, ignore_errors=True)
    shutil.copytree(install + ".base", install, symlinks=True)
    shutil.copy(updater, os.path.join(install, "update"))
    if background:
        os.makedirs(os.path.join(install, ".kolbrin-update"), exist_ok=True)
        with open(os.path.join(install, ".kolbrin-update", "background-updates"), "w") as f:
            f.write("on\n")
    if os.path.exists(record):
        os.remove(record)
    kolbrin = subprocess.Popen([os.path.join(install, "kolbrin.exe")], env=env)
    while not os.path.exists(record):
        time.sleep(0.01)
    subprocess.run(["sync"])
    run = subprocess.Popen([os.path.join(install, "update"), "1.4"], cwd=install, env=env,
                           stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    seen, prompts = b"", 0
    while prompts < answers:
        chunk = os.read(run.stdout.fileno(), 4096)
        if not chunk:
            sys.exit("the updater ended before its second dialog:\n" + seen.decode(errors="replace"))
        seen += chunk
        # The first question may offer a third answer ("[OK] / Abbrechen / Überspringen: ").
        while prompts < seen.count(prompt):
            prompts += 1
            if prompts == answers:
                asked = time.time_ns()
            run.stdin.write(b"\n")
            run.stdin.flush()
    restarted = None
    while restarted is None:
        lines = open(record).read().splitlines()
        restarted = next((int(l.split()[1]) for l in lines if l.endswith(" dontupdate")), None)
        time.sleep(0.01)
    # The new stand-in holds the updater's output open: the updater itself is waited for.
    run.stdin.close()
    run.wait()
    subprocess.run(["pkill", "-KILL", "-f", os.path.join(install, "kolbrin.exe")])
    run.stdout.close()
    kolbrin.wait()
    figures.append((restarted - asked) / 1e9 - fixed_pauses)
    print(f"{figures[-1]:.3f}")
print(f"median {statistics.median(figures):.3f}")
