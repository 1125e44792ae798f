#!/usr/bin/env python3
"""Writes the benchmark archives into the folder given as the first argument:
  mixed.zip:   about 3,000 files of mixed kinds (~110 MB unpacked)
  large.zip:   two large files (~200 MB unpacked)
  release.zip: a Windows program's release: PE files Wine installs (0.1 to ~27 MB, the
               largest among them), ~150 MB in about a hundred files, and 17 MB of
               incompressible resources (only where Wine's files are installed)
The same seed gives the same text; the random parts differ from run to run."""
import os, random, sys, zipfile
work = sys.argv[1]
rng = random.Random(1)
words = [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 9))) for _ in range(5000)]
def text(n):
    out = bytearray()
    while len(out) < n:
        out += rng.choice(words) + b" "
    return bytes(out[:n])
with zipfile.ZipFile(os.path.join(work, "mixed.zip"), "w", zipfile.ZIP_DEFLATED) as z:
    total = 0
    for i in range(3000):
        kind = i % 3
        size = rng.randint(1000, 70000)
        data = text(size) if kind == 0 else os.urandom(size) if kind == 1 else text(size // 2) + os.urandom(size // 2)
        z.writestr(f"dir{i % 40}/sub{i % 7}/file{i}.{['txt', 'bin', 'dat'][kind]}", data,
                   zipfile.ZIP_STORED if kind == 1 else zipfile.ZIP_DEFLATED)
        total += size
with zipfile.ZipFile(os.path.join(work, "large.zip"), "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("kolbrin.exe", text(100 << 20))
    z.writestr("data/assets.pak", text(50 << 20) + os.urandom(50 << 20))

wine = "/usr/lib/x86_64-linux-gnu/wine/x86_64-windows"
if os.path.isdir(wine):
    # The eight largest PE files (up to ~27 MB), then the rest by name up to ~150 MB, and a few
    # incompressible resources, as a program's release has them.
    files = sorted((os.path.getsize(os.path.join(wine, n)), n) for n in os.listdir(wine)
                   if os.path.isfile(os.path.join(wine, n)))
    chosen = [n for _, n in files[-8:]]
    total = sum(size for size, _ in files[-8:])
    for size, name in sorted(files[:-8], key=lambda f: f[1]):
        if total > 150 << 20:
            break
        chosen.append(name)
        total += size
    with zipfile.ZipFile(os.path.join(work, "release.zip"), "w", zipfile.ZIP_DEFLATED) as z:
        for name in sorted(chosen):
            z.write(os.path.join(wine, name), "bin/" + name)
        for i, size in enumerate([3 << 20, 5 << 20, 9 << 20]):
            z.writestr(f"res/media{i}.pak", os.urandom(size))
