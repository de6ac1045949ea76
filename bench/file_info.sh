#!/usr/bin/env bash
# Compares get_file_info with sha256sum on one large file (default: the
# largest regular file under /usr/lib). Both read the file from the page
# cache; each side is the best of five runs. Target: ours within 1.3x.
#
#   bench/file_info.sh [FILE]
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BENCH_BUILD:-$root/build/bench}"
file="${1:-$(find /usr/lib -xdev -type f -printf '%s %p\n' 2>/dev/null | sort -n | tail -1 | cut -d' ' -f2-)}"

ninja="$(command -v ninja || echo "$root/.venv/bin/ninja")"
cmake -S "$root/bench" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_MAKE_PROGRAM="$ninja" >/dev/null
"$ninja" -C "$build" file_info_bench >/dev/null

cat "$file" >/dev/null  # warm the page cache for both sides
ours=$("$build/file_info_bench" "$file" 5)
echo "$ours"
ours_s=$(echo "$ours" | sed -n 's/^best of [0-9]*: \([0-9.]*\) s.*/\1/p')

best=""
for _ in 1 2 3 4 5; do
    start=$(date +%s.%N)
    sha256sum "$file" >/dev/null
    end=$(date +%s.%N)
    best=$(awk -v s="$start" -v e="$end" -v b="$best" 'BEGIN { t = e - s; if (b == "" || t < b) b = t; print b }')
done
awk -v ours="$ours_s" -v theirs="$best" 'BEGIN {
    printf "sha256sum: %.4f s\n", theirs
    printf "ratio (get_file_info / sha256sum): %.2f\n", ours / theirs
}'
