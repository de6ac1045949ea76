#!/usr/bin/env bash
# Runs every benchmark in turn; each builds what it needs (build/bench) and
# prints its own figures and ratios.
set -euo pipefail
cd "$(dirname "$0")/.."
export PATH="$PWD/.venv/bin:$PATH"
for b in scan file_info filter dir_bench; do
    echo "==== $b"
    bench/$b.sh
done
echo "==== analysis"
.venv/bin/python bench/analysis_bench.py
echo "==== reading results back"
.venv/bin/python bench/readback_bench.py
echo "==== calls"
.venv/bin/python bench/call_bench.py
