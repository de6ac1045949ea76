#!/usr/bin/env bash
# Builds the libFuzzer targets with clang++-14, writes the seed corpus from
# the test builders and runs every target for SECONDS (default 60), all in
# parallel. Corpora grow in fuzz/corpus/<target>, crashes land in
# fuzz/artifacts/<target>. Exits non-zero when a target found a crash.
set -euo pipefail

seconds="${1:-60}"
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/fuzz"
targets=(fuzz_file_info fuzz_opcodes fuzz_dex fuzz_object)

ninja="$(command -v ninja || echo "$root/.venv/bin/ninja")"
cmake -S "$root/fuzz" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_MAKE_PROGRAM="$ninja" >/dev/null
"$ninja" -C "$build" "${targets[@]}" write_seeds

seeds="$root/fuzz/corpus/seeds"
mkdir -p "$seeds"
"$build/write_seeds" "$seeds"

pids=()
for t in "${targets[@]}"; do
    mkdir -p "$root/fuzz/corpus/$t" "$root/fuzz/artifacts/$t"
    "$build/$t" "$root/fuzz/corpus/$t" "$seeds" \
        -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
        -artifact_prefix="$root/fuzz/artifacts/$t/" -print_final_stats=1 \
        >"$root/fuzz/artifacts/$t.log" 2>&1 &
    pids+=($!)
done

status=0
for i in "${!targets[@]}"; do
    t="${targets[$i]}"
    if wait "${pids[$i]}"; then result=ok; else result=CRASH; status=1; fi
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$root/fuzz/artifacts/$t.log" | grep -o '[0-9]*$' || true)
    cov=$(grep -o 'cov: [0-9]* ft: [0-9]*' "$root/fuzz/artifacts/$t.log" | tail -1 || true)
    echo "$t: $result, ${runs:-?} runs, ${cov:-no coverage line} (log: fuzz/artifacts/$t.log)"
done
exit $status
