#!/usr/bin/env bash
# The seed sweep: checks SEEDS seeds of the stress scenario from FIRST on, spread over JOBS
# processes, and prints each failing seed with the command that reproduces it.
#   scripts/stress.sh BUILD_DIR SEEDS [FIRST] [JOBS]
set -euo pipefail
build=${1:?build directory}
seeds=${2:?number of seeds}
first=${3:-1}
jobs=${4:-$(nproc)}
runner="$build/tests/zan_stress"
[[ -x $runner ]] || { echo "stress: $runner is not built" >&2; exit 2; }
(( jobs > seeds )) && jobs=$seeds
logs=$(mktemp -d /tmp/zan-stress.XXXXXX)
per=$(( (seeds + jobs - 1) / jobs ))
start=$SECONDS
pids=()
for (( j = 0; j < jobs; ++j )); do
    from=$(( first + j * per ))
    count=$(( per ))
    (( from + count > first + seeds )) && count=$(( first + seeds - from ))
    (( count <= 0 )) && break
    "$runner" --from "$from" --count "$count" > "$logs/$j.log" 2>"$logs/$j.err" &
    pids+=($!)
done
status=0
for pid in "${pids[@]}"; do wait "$pid" || status=1; done
failed=$(cat "$logs"/*.log | awk '/ FAILED$/ { n++ } END { print n + 0 }')
# Every line but the per-process summaries: the failing seeds, their problems and commands.
cat "$logs"/*.log | grep -v "^seeds " || true
if [[ $status != 0 && $failed == 0 ]]; then cat "$logs"/*.err >&2; fi
echo "stress: seeds $first..$(( first + seeds - 1 )) on $jobs processes: $(( seeds - failed )) passed, $failed failed ($(( SECONDS - start )) s)"
rm -rf "$logs"
exit $status
