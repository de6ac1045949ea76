"""Assembles a benchmark corpus of ELF files copied from the machine.

    python3 bench/dir_corpus.py DEST [--files 300] [--mb 200]
    python3 bench/dir_corpus.py DEST --small 10000

The first form copies regular ELF files (links skipped) of 64 KiB to 8 MiB
from /usr/lib and /usr/bin, in a fixed pseudo-random order, until either
count or size is reached. The second writes that many small generated files
that all share a few strings, to see how the merge scales with file count.
"""

import argparse
import os
import random
import shutil

ROOTS = ("/usr/lib", "/usr/bin")


def elf_candidates():
    found = []
    for root in ROOTS:
        for dirpath, _dirs, names in os.walk(root):
            for n in names:
                p = os.path.join(dirpath, n)
                try:
                    if os.path.islink(p) or not os.path.isfile(p):
                        continue
                    size = os.path.getsize(p)
                    if not (64 << 10) <= size <= (8 << 20):
                        continue
                    with open(p, "rb") as f:
                        if f.read(4) != b"\x7fELF":
                            continue
                except OSError:
                    continue
                found.append((p, size))
    found.sort()
    return found


def copy_elf(dest, files, mb):
    cands = elf_candidates()
    random.Random(1).shuffle(cands)
    total = 0
    count = 0
    for p, size in cands:
        if count >= files or total >= mb << 20:
            break
        shutil.copyfile(p, os.path.join(dest, f"{count:04d}_{os.path.basename(p)}"))
        total += size
        count += 1
    print(f"corpus {count} files {total / 1e6:.1f} MB")


def write_small(dest, n):
    for i in range(n):
        sub = os.path.join(dest, f"d{i % 16}")
        os.makedirs(sub, exist_ok=True)
        body = (f"shared_everywhere\0group_{i % 100}\0unique_{i}\0" * 3).encode()
        body += "shared_everywhere_wide".encode("utf-16-le") + b"\0\0"
        with open(os.path.join(sub, f"s{i}.bin"), "wb") as f:
            f.write(body)
    print(f"corpus {n} small files")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("dest")
    ap.add_argument("--files", type=int, default=300)
    ap.add_argument("--mb", type=int, default=200)
    ap.add_argument("--small", type=int, default=0)
    a = ap.parse_args()
    os.makedirs(a.dest, exist_ok=True)
    if a.small:
        write_small(a.dest, a.small)
    else:
        copy_elf(a.dest, a.files, a.mb)


if __name__ == "__main__":
    main()
