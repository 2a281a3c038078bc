#!/usr/bin/env bash
# Builds the fuzz targets with clang in <build-dir> and runs each for a bounded time, each on a
# scratch copy of its seed corpus (the repository's corpus stays as it is), and fails when any
# target finds a crash, a hang or a leak. What a failing target found is kept in
# <build-dir>/fuzz-findings/<target>/. FUZZ_BUILD_JOBS sets the build's parallel jobs (default:
# every core).
#
#   fuzz/run_all.sh <build-dir> <seconds-per-target>
set -euo pipefail

if [ $# -ne 2 ]; then
    echo "usage: $0 <build-dir> <seconds-per-target>" >&2
    exit 2
fi
source_dir="$(cd "$(dirname "$0")/.." && pwd)"
CC=clang CXX=clang++ cmake -S "$source_dir" -B "$1" -DZARVO_FUZZ=ON -DZARVO_WERROR=ON >/dev/null
cmake --build "$1" -j"${FUZZ_BUILD_JOBS:-$(nproc)}" >/dev/null
build=$(cd "$1" && pwd)
seconds=$2
corpora="$source_dir/fuzz/corpus"
scratch=$(mktemp -d)
rm -rf "$build/fuzz-findings"  # what an earlier run found
trap 'rm -rf "$scratch"' EXIT

targets=("$build"/fuzz/fuzz_*)

failed=()
for target in "${targets[@]}"; do
    name=${target##*/fuzz_}
    work="$scratch/$name"
    mkdir -p "$work/corpus" "$work/findings"
    if [ -d "$corpora/$name" ]; then
        cp "$corpora/$name"/* "$work/corpus/"
    fi
    # The targets change their current directory, so every path given is absolute.
    if "$target" "$work/corpus" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -artifact_prefix="$work/findings/" -print_final_stats=1 >"$work/log" 2>&1; then
        runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log")
        rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$work/log")
        echo "fuzz_$name: ${seconds}s, ${runs:-?} runs, ${rate:-?} execs/s, no finding"
    else
        echo "fuzz_$name: FAILED"
        tail -n 60 "$work/log"
        mkdir -p "$build/fuzz-findings/$name"
        cp "$work/log" "$work"/findings/* "$build/fuzz-findings/$name/" 2>/dev/null || true
        failed+=("$name")
    fi
done

if [ ${#failed[@]} -gt 0 ]; then
    echo "fuzz targets with findings: ${failed[*]} (inputs in $build/fuzz-findings/)"
    exit 1
fi
