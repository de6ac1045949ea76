#!/usr/bin/env bash
# String scanning speed: our ASCII + UTF-16LE extraction (min 5, max 128,
# counting included) against GNU strings run twice (ASCII and 16-bit
# little-endian) on the same file. Target: ours >= 3x the two strings runs.
#
#     bench/scan.sh [file]        (default: the largest file under /usr/lib)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${BENCH_BUILD:-$here/../build/bench}"

ninja="$(command -v ninja || echo "$here/../.venv/bin/ninja")"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_MAKE_PROGRAM="$ninja" >/dev/null
"$ninja" -C "$build" scan_bench >/dev/null

out="$("$build/scan_bench" "${1:-}" 5 128 5)"
file="$(sed -n 's/^file //p' <<<"$out")"
bytes="$(sed -n 's/^bytes //p' <<<"$out")"
ours="$(sed -n 's/^seconds //p' <<<"$out")"

best_of() {  # best wall time of 3 runs of the command, in seconds
    python3 - "$@" <<'PY'
import subprocess, sys, time
best = None
for _ in range(3):
    t0 = time.perf_counter()
    subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, check=True)
    t = time.perf_counter() - t0
    best = t if best is None else min(best, t)
print(best)
PY
}
ascii_s="$(best_of strings -a -n 5 "$file")"
wide_s="$(best_of strings -a -e l -n 5 "$file")"

python3 - "$file" "$bytes" "$ours" "$ascii_s" "$wide_s" <<'PY'
import sys
f, n, ours, a, w = sys.argv[1], int(sys.argv[2]), *map(float, sys.argv[3:])
mb = n / 1e6
print(f"file: {f} ({mb:.1f} MB)")
print(f"ours (ASCII + UTF-16LE, counted): {ours:.3f} s  {mb / ours:8.1f} MB/s")
print(f"strings -a -n 5:                  {a:.3f} s  {mb / a:8.1f} MB/s")
print(f"strings -a -e l -n 5:             {w:.3f} s  {mb / w:8.1f} MB/s")
print(f"ratio (both strings runs / ours): {(a + w) / ours:.2f}x  (target >= 3x)")
PY
