#!/usr/bin/env bash
# Runs every libFuzzer harness of a fuzz build at once, one process each, for SECONDS seconds
# each, starting from its seed corpus in fuzz/corpus/<name>. New inputs go to a work directory
# (the repository's corpus stays small); a crash leaves its input there. Prints each harness's
# executions and result; exit status 1 when any harness found something.
#   scripts/fuzz.sh BUILD_DIR SECONDS [WORK_DIR] [harness ...]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?fuzz build directory}
seconds=${2:?seconds per harness}
work=${3:-$build/fuzz-work}
shift $(( $# < 3 ? $# : 3 ))
harnesses=("$@")
if (( ${#harnesses[@]} == 0 )); then
    for dir in fuzz/corpus/*/; do harnesses+=("$(basename "$dir")"); done
fi
mkdir -p "$work"
pids=()
for name in "${harnesses[@]}"; do
    program="$build/fuzz/${name}_fuzz"
    [[ -x $program ]] || { echo "fuzz: $program is not built" >&2; exit 2; }
    mkdir -p "$work/$name/corpus" "$work/$name/crashes"
    "$program" -max_total_time="$seconds" -print_final_stats=1 -timeout=120 -rss_limit_mb=4096 \
        -artifact_prefix="$work/$name/crashes/" "$work/$name/corpus" "fuzz/corpus/$name" \
        > "$work/$name/log" 2>&1 &
    pids+=($!)
done
status=0
for i in "${!pids[@]}"; do
    name=${harnesses[$i]}
    if wait "${pids[$i]}"; then result=ok; else result=FOUND; status=1; fi
    execs=$(grep -o "stat::number_of_executed_units: *[0-9]*" "$work/$name/log" | grep -o "[0-9]*$" || echo "?")
    echo "fuzz: $name: $result, $execs executions in ${seconds} s (log: $work/$name/log)"
    if [[ $result == FOUND ]]; then
        grep -m5 -E "^(==[0-9]+==ERROR|[a-z_]+_fuzz: |SUMMARY)" "$work/$name/log" || true
        ls "$work/$name/crashes/" | sed "s|^|  input: $work/$name/crashes/|"
    fi
done
exit $status
