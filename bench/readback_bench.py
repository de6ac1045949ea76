"""Reading large results back into Python: time and peak memory.

An analyst's script reads a directory run's token map
(ProcessingResults.strings) and the engine's per-run scores
(ScoringEngine.string_scores) into Python objects. Each read builds one
Python object per token from the record the module holds, so its cost is
per token: this benchmark reads maps of about 600,000 tokens.

The corpus is generated: --files files of --words distinct words each, so
that nearly every word is a token of its own. Each measurement runs in a
fresh child interpreter: the time of one attribute read, and how far the
peak resident size rose above the size before it (the kernel's high-water
mark, reset just before the read). The result stays alive, so the growth
counts the objects the read made as well as anything the read held on the
way.

    python bench/readback_bench.py [--files 120] [--words 5300] [--compare PYTHONPATH_DIR]

--compare DIR measures another build of the module (DIR first on
PYTHONPATH) against the installed one, alternating base/new for three
rounds. Only prints figures.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time


def make_corpus(folder, files, words):
    """Words unique to each file, NUL-separated, 12 to 16 letters long."""
    for f in range(files):
        parts = [f"word{f:04d}x{w:06d}{'abcd'[: w % 5]}" for w in range(words)]
        with open(os.path.join(folder, f"sample_{f:04d}.bin"), "wb") as out:
            out.write(b"MZ\0\0" + "\0".join(parts).encode() + b"\0")


def status(key):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) << 10 for line in f if line.startswith(key + ":"))


def reset_peak():
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")


def timed_read(read):
    """(seconds, peak growth in bytes, entries) of one read."""
    reset_peak()
    before = status("VmRSS")
    t = time.perf_counter()
    value = read()
    elapsed = time.perf_counter() - t
    return elapsed, status("VmHWM") - before, len(value)


def child(folder):
    import talvorin

    fp, engine = talvorin.init_analysis()
    results = fp.parse_sample_dir(folder)
    strings = timed_read(lambda: results.strings)
    del results
    fp, engine = talvorin.init_analysis()
    talvorin.process_malware(folder, fp, engine)
    scores = timed_read(lambda: engine.string_scores)
    return {"module": talvorin.__file__, "strings": strings, "string_scores": scores}


def run_child(folder, path=None):
    env = dict(os.environ)
    if path:
        env["PYTHONPATH"] = path + os.pathsep + env.get("PYTHONPATH", "")
    run = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", folder],
                         env=env, capture_output=True, text=True, timeout=600)
    if run.returncode != 0:
        sys.exit("child run failed:\n" + run.stderr)
    res = json.loads(run.stdout.splitlines()[-1])
    # A module missing from DIR would silently measure the installed one.
    if path and not os.path.realpath(res["module"]).startswith(os.path.realpath(path) + os.sep):
        sys.exit(f"base run imported {res['module']}, not a module from {path}")
    return res


def show(label, runs):
    for what in ("strings", "string_scores"):
        ms = " ".join(f"{r[what][0] * 1e3:7.0f}" for r in runs)
        mb = " ".join(f"{r[what][1] / 2**20:6.0f}" for r in runs)
        print(f"{label:5s} {what:14s} {runs[0][what][2]:8d} tokens | ms {ms} | peak growth MB {mb}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--files", type=int, default=120)
    ap.add_argument("--words", type=int, default=5300)
    ap.add_argument("--compare", metavar="PYTHONPATH_DIR", help="directory holding another build of the module")
    ap.add_argument("--child", metavar="FOLDER", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        print(json.dumps(child(args.child)))
        return
    folder = tempfile.mkdtemp(prefix="talvorin_readback_")
    try:
        make_corpus(folder, args.files, args.words)
        base_runs, new_runs = [], []
        for _ in range(3 if args.compare else 1):
            if args.compare:
                base_runs.append(run_child(folder, args.compare))
            new_runs.append(run_child(folder))
        print(f"python {sys.version.split()[0]}, new: {new_runs[0]['module']}")
        if args.compare:
            print(f"base: {base_runs[0]['module']}")
            show("base", base_runs)
        show("new", new_runs)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
