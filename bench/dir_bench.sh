#!/usr/bin/env bash
# Directory road against two baselines on a corpus of ~300 ELF files (~200 MB
# when the machine has them) copied from /usr/lib and /usr/bin:
#   ours:       FileProcessor::parse_sample_dir (bench/dir_bench.cpp), N workers
#   baseline 1: GNU strings -a -n 5, strings -a -e l -n 5 and sha256sum over
#               every file with xargs -P N (8 files per call), strings counted
#               with sort | uniq -c
#   baseline 2: bench/dir_baseline.py, plain Python on a pool of N processes
# Each is run 3 times on a warm page cache; the best time is kept. Then the
# same for 10,000 small generated files (ours only: merge scaling).
# Targets: ours >= 5x each baseline; peak RSS below baseline 2's.
#
#     bench/dir_bench.sh [workers]      (default: all logical processors)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${BENCH_BUILD:-$here/../build/bench}"
workers="${1:-$(nproc)}"

ninja="$(command -v ninja || echo "$here/../.venv/bin/ninja")"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_MAKE_PROGRAM="$ninja" >/dev/null
"$ninja" -C "$build" dir_bench >/dev/null

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
corpus="$work/corpus"
python3 "$here/dir_corpus.py" "$corpus"
cat "$corpus"/* >/dev/null

field() { sed -n "s/^$1 //p" <<<"$2"; }
less() { python3 -c 'import sys; sys.exit(0 if float(sys.argv[1]) < float(sys.argv[2]) else 1)' "$1" "$2"; }

best_ours=""; ours_out=""
for _ in 1 2 3; do
    out="$(TALVORIN_THREADS="$workers" "$build/dir_bench" "$corpus" 2>/dev/null | grep -v '^found ')"
    s="$(field seconds "$out")"
    if [[ -z "$best_ours" ]] || less "$s" "$best_ours"; then best_ours="$s"; ours_out="$out"; fi
done

gnu_run() {
    find "$corpus" -type f -print0 |
        xargs -0 -P "$workers" -n 8 sh -c 'strings -a -n 5 "$@"; strings -a -e l -n 5 "$@"' _ |
        sort | uniq -c >/dev/null
    find "$corpus" -type f -print0 | xargs -0 -P "$workers" -n 8 sha256sum >/dev/null
}
best_gnu=""
for _ in 1 2 3; do
    t0=$(date +%s.%N); gnu_run; t1=$(date +%s.%N)
    s="$(python3 -c "print($t1 - $t0)")"
    if [[ -z "$best_gnu" ]] || less "$s" "$best_gnu"; then best_gnu="$s"; fi
done

best_py=""; py_out=""
for _ in 1 2 3; do
    out="$(python3 "$here/dir_baseline.py" "$corpus" --workers "$workers")"
    s="$(field seconds "$out")"
    if [[ -z "$best_py" ]] || less "$s" "$best_py"; then best_py="$s"; py_out="$out"; fi
done

small="$work/small"
python3 "$here/dir_corpus.py" "$small" --small 10000 >/dev/null
small_out="$(TALVORIN_THREADS="$workers" "$build/dir_bench" "$small" 2>/dev/null | grep -v '^found ')"

python3 - "$workers" "$best_ours" "$best_gnu" "$best_py" <<PY
import sys
workers, ours, gnu, py = sys.argv[1], *map(float, sys.argv[2:])
def fields(text):
    return dict(line.split(" ", 1) for line in text.strip().splitlines())
o = fields("""$ours_out""")
p = fields("""$py_out""")
s = fields("""$small_out""")
files, mb = int(o["files"]), int(o["bytes"]) / 1e6
print(f"corpus: {files} files, {mb:.1f} MB, {workers} workers")
print(f"{'':12}{'seconds':>9}{'files/s':>10}{'MB/s':>9}{'peak RSS MB':>13}")
print(f"{'ours':12}{ours:9.3f}{files / ours:10.0f}{mb / ours:9.1f}{int(o['peak_rss_kb']) / 1024:13.1f}")
print(f"{'GNU tools':12}{gnu:9.3f}{files / gnu:10.0f}{mb / gnu:9.1f}{'-':>13}")
print(f"{'Python':12}{py:9.3f}{files / py:10.0f}{mb / py:9.1f}{int(p['peak_rss_kb']) / 1024:13.1f}")
print(f"speed-up over GNU tools: {gnu / ours:.2f}x, over Python: {py / ours:.2f}x (target >= 5x each)")
print(f"peak RSS ours / Python (summed over processes): {int(o['peak_rss_kb']) / int(p['peak_rss_kb']):.2f}")
print(f"tokens: ours {o['strings']} ASCII + {o['utf16strings']} UTF-16LE; Python {p['strings']} + {p['utf16strings']}")
print(f"10,000 small files: {float(s['seconds']):.3f} s, {int(s['files'])} files kept, "
      f"{int(s['strings'])} ASCII tokens, peak RSS {int(s['peak_rss_kb']) / 1024:.1f} MB")
PY
