#!/usr/bin/env bash
# String filter speed: filter_string_set against a plain-Python filter with
# `re` doing the same work, on the same 100,000 distinct strings taken from
# this machine's binaries. Target: ours >= 30x on first sight. "First sight"
# is measured twice: in a fresh process, and in one that has first filtered
# 100,000 other strings (from the shared libraries), whose pattern automata
# are therefore warm, as they are during a long analysis.
#
#     bench/filter.sh [count]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${BENCH_BUILD:-$here/../build/bench}"
count="${1:-100000}"
work="$build/filter_data"
mkdir -p "$work"

# Distinct printable runs of at least 5 characters, in order of first sight
# (GNU strings also passes tabs, which extraction never yields); goodware
# from another folder so that lookups mostly miss, as they do. `head` ends
# the pipelines early, hence no pipefail here.
distinct_runs() {  # folder, how many
    set +o pipefail
    find "$1" -maxdepth 1 -type f -print0 | sort -z | xargs -0 strings -a -n 5 2>/dev/null |
        LC_ALL=C awk '/^[ -~]+$/ && !seen[$0]++' | head -n "$2"
    set -o pipefail
}
distinct_runs /usr/bin "$count" >"$work/strings.txt"
distinct_runs /usr/sbin 50000 >"$work/goodware.txt"
distinct_runs /usr/lib/x86_64-linux-gnu 300000 | LC_ALL=C grep -vxF -f "$work/strings.txt" | head -n 100000 >"$work/warmup.txt" || true

ninja="$(command -v ninja || echo "$here/../.venv/bin/ninja")"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_MAKE_PROGRAM="$ninja" >/dev/null
"$ninja" -C "$build" filter_bench >/dev/null

cold="$("$build/filter_bench" "$work/strings.txt" "$work/goodware.txt")"
warm="$("$build/filter_bench" "$work/strings.txt" "$work/goodware.txt" "$work/warmup.txt")"
base="$(python3 "$here/filter_baseline.py" "$work/strings.txt" "$work/goodware.txt")"
echo "fresh process:"; echo "$cold" | grep -v '_seconds\|^tokens'
echo "warm process:"; echo "$warm" | grep -v '_seconds\|^tokens'
echo "$base" | grep -v '^seconds\|^tokens'
python3 - "$cold" "$warm" "$base" <<'PY'
import sys
def field(text, key):
    return float(next(l.split()[1] for l in text.splitlines() if l.startswith(key + " ")))
cold, warm, base = sys.argv[1:]
b = field(base, "seconds")
print(f"ratio, first sight, fresh process: {b / field(cold, 'first_seconds'):.1f}x (target >= 30x)")
print(f"ratio, first sight, warm process:  {b / field(warm, 'first_seconds'):.1f}x")
print(f"ratio, second pass (cached):       {b / field(cold, 'second_seconds'):.1f}x")
PY
