"""Plain-Python baseline for the directory road.

Reads every file of a folder (recursively), finds printable ASCII runs and
UTF-16LE runs of at least 5 characters with re.finditer, counts them with
collections.Counter and hashes the file with hashlib.sha256, on a
multiprocessing pool; the parent merges the counters and the per-string file
sets and drops files whose digest was seen before. Prints files, bytes,
seconds and the summed peak RSS of the parent and every worker (kB).

    python3 bench/dir_baseline.py DIR [--workers N]
"""

import argparse
import collections
import hashlib
import multiprocessing
import os
import re
import resource
import time

ASCII = re.compile(rb"[\x20-\x7e]{5,}")
WIDE = re.compile(rb"(?:[\x20-\x7e]\x00){5,}")


def scan(path):
    with open(path, "rb") as f:
        data = f.read()
    ascii_counts = collections.Counter(m.group() for m in ASCII.finditer(data))
    wide_counts = collections.Counter(m.group()[::2] for m in WIDE.finditer(data))
    rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    return path, hashlib.sha256(data).hexdigest(), len(data), ascii_counts, wide_counts, os.getpid(), rss


def files_under(root):
    out = []
    for dirpath, _dirs, names in os.walk(root):
        for n in names:
            p = os.path.join(dirpath, n)
            if os.path.isfile(p) and not os.path.islink(p):
                out.append(p)
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("dir")
    ap.add_argument("--workers", type=int, default=os.cpu_count())
    a = ap.parse_args()
    t0 = time.perf_counter()
    paths = files_under(a.dir)
    seen = set()
    strings = collections.Counter()
    wide = collections.Counter()
    files_of = collections.defaultdict(set)
    worker_rss = {}
    nbytes = 0
    nfiles = 0
    with multiprocessing.Pool(a.workers) as pool:
        for path, sha, size, ac, wc, pid, rss in pool.imap(scan, paths, chunksize=4):
            worker_rss[pid] = max(worker_rss.get(pid, 0), rss)
            if sha in seen:
                continue
            seen.add(sha)
            nfiles += 1
            nbytes += size
            strings.update(ac)
            wide.update(wc)
            for s in ac:
                files_of[s].add(path)
            for s in wc:
                files_of[s].add(path)
    seconds = time.perf_counter() - t0
    parent = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(f"workers {a.workers}")
    print(f"files {nfiles}")
    print(f"bytes {nbytes}")
    print(f"seconds {seconds:.6f}")
    print(f"peak_rss_kb {parent + sum(worker_rss.values())}")
    print(f"strings {len(strings)}")
    print(f"utf16strings {len(wide)}")


if __name__ == "__main__":
    main()
