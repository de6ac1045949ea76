"""Per-call cost of the module's cheapest entries, in ns per call.

Analysts call trivial functions and read attributes millions of times, so
the binding's fixed cost per call is what they pay. Two references from the
same interpreter make the figures comparable across machines: a bare C
builtin call and an attribute read on a plain object with __slots__. Every
figure includes the timeit loop's own few ns, the same for all lines. Best
of 5 repeats, each long enough for ~0.2 s. Only prints figures.

    python bench/call_bench.py [--compare PYTHONPATH_DIR]

--compare DIR measures another build of the module (DIR first on
PYTHONPATH, in a child interpreter) against the installed one, alternating
base/new for three rounds.
"""

import argparse
import json
import os
import subprocess
import sys
import timeit

SETUP = """
import talvorin
s = "QUJDRA=="
f = talvorin.is_base_64
b = len
t = talvorin.TokenInfo("abc", 3, talvorin.TokenType.ASCII, set(), None)
class Plain:
    __slots__ = ("count",)
p = Plain()
p.count = 3
"""

# (label, statement); names are bound in SETUP so that only the call or the
# read is timed, not the global and module lookups.
CASES = [
    ("talvorin.is_base_64(s)", "f(s)"),
    ("TokenInfo.count read", "t.count"),
    ("ref: len(s) (C builtin)", "b(s)"),
    ("ref: __slots__ attr read", "p.count"),
]


def pin():
    """One CPU, the first allowed: fewer migrations, steadier figures."""
    if hasattr(os, "sched_setaffinity"):
        os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})


def measure():
    """Label -> best ns per call."""
    out = {}
    for label, stmt in CASES:
        timer = timeit.Timer(stmt, setup=SETUP)
        number, _ = timer.autorange()  # loops for >= 0.2 s
        out[label] = min(timer.repeat(5, number)) / number * 1e9
    return out


def module_file():
    import talvorin

    return talvorin.__file__


def measure_base(path):
    env = dict(os.environ)
    env["PYTHONPATH"] = path + os.pathsep + env.get("PYTHONPATH", "")
    run = subprocess.run([sys.executable, os.path.abspath(__file__), "--child"],
                         env=env, capture_output=True, text=True, timeout=300)
    if run.returncode != 0:
        sys.exit("base run failed:\n" + run.stderr)
    res = json.loads(run.stdout)
    # A module missing from DIR would silently measure the installed one.
    if not os.path.realpath(res["module"]).startswith(os.path.realpath(path) + os.sep):
        sys.exit(f"base run imported {res['module']}, not a module from {path}")
    return res


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--compare", metavar="PYTHONPATH_DIR",
                    help="directory holding another build of the module")
    ap.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    pin()
    if args.child:
        print(json.dumps({"module": module_file(), "ns": measure()}))
        return
    print(f"python {sys.version.split()[0]}, pinned to "
          f"{sorted(os.sched_getaffinity(0)) if hasattr(os, 'sched_getaffinity') else 'no pinning'}")
    if not args.compare:
        print(f"module: {module_file()}")
        for label, ns in measure().items():
            print(f"{label:26s} {ns:8.1f} ns/call")
        return
    base_runs, new_runs = [], []
    for _ in range(3):
        base = measure_base(args.compare)
        base_runs.append(base["ns"])
        new_runs.append(measure())
    print(f"base: {base['module']}\nnew:  {module_file()}")
    print("ns per call")
    print(f"{'benchmark':26s} | {'base (3 rounds)':22s} | new (3 rounds)")
    for label, _ in CASES:
        b = " ".join(f"{r[label]:6.1f}" for r in base_runs)
        n = " ".join(f"{r[label]:6.1f}" for r in new_runs)
        print(f"{label:26s} | {b:22s} | {n}")


if __name__ == "__main__":
    main()
