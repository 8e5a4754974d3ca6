#!/usr/bin/env bash
# The seed sweep: checks SEEDS seeds of the stress scenario from FIRST on, spread over JOBS
# processes, and prints each failing seed with the command that reproduces it as soon as its
# batch ends, a progress line every PROGRESS_SECONDS (default 5) and a summary at the end.
#   scripts/stress.sh BUILD_DIR SEEDS [FIRST] [JOBS]
set -euo pipefail
build=${1:?build directory}
seeds=${2:?number of seeds}
first=${3:-1}
jobs=${4:-$(nproc)}
every=${PROGRESS_SECONDS:-5}
runner="$build/tests/zan_stress"
[[ -x $runner ]] || { echo "stress: $runner is not built" >&2; exit 2; }
(( jobs > seeds )) && jobs=$seeds
logs=$(mktemp -d /tmp/zan-stress.XXXXXX)
trap 'rm -rf "$logs"' EXIT
# Small batches, handed to the next free process: the progress is known batch by batch and the
# processes end together.
batch=$(( seeds / (jobs * 16) ))
(( batch < 1 )) && batch=1
(( batch > 50 )) && batch=50
start=$SECONDS
last_report=$SECONDS
next=$first
end=$(( first + seeds ))
done_seeds=0
failed=0
status=0
declare -A batch_of=()  # pid -> "from count"

launch() {
    local count=$(( end - next < batch ? end - next : batch ))
    "$runner" --from "$next" --count "$count" > "$logs/$next.log" 2> "$logs/$next.err" &
    batch_of[$!]="$next $count"
    next=$(( next + count ))
}

# Reports a finished batch: its failing seeds at once, its count in the progress.
finish() {
    local pid=$1 code=$2 from count
    read -r from count <<< "${batch_of[$pid]}"
    unset "batch_of[$pid]"
    local log="$logs/$from.log" bad
    # A batch of one seed says "seed N: FAILED, ..." (or "ok"), a longer one "seed N FAILED".
    bad=$(awk '/^seed [0-9]+( FAILED$|: FAILED,)/ { n++ } END { print n + 0 }' "$log")
    # Every line but the summaries: the failing seeds, their problems and commands.
    grep -Ev "^seeds |^seed [0-9]+: ok," "$log" || true
    if [[ $code != 0 ]]; then
        status=1
        if [[ $bad == 0 ]]; then
            echo "stress: the runner for seeds $from..$(( from + count - 1 )) ended with status $code" >&2
            cat "$logs/$from.err" >&2
        fi
    fi
    failed=$(( failed + bad ))
    done_seeds=$(( done_seeds + count ))
    rm -f "$log" "$logs/$from.err"
}

echo "stress: checking seeds $first..$(( end - 1 )) on $jobs processes, $batch at a time"
while (( next < end && ${#batch_of[@]} < jobs )); do launch; done
while (( ${#batch_of[@]} > 0 )); do
    code=0
    wait -n -p pid "${!batch_of[@]}" || code=$?
    finish "$pid" "$code"
    (( next < end )) && launch
    if (( SECONDS - last_report >= every && ${#batch_of[@]} > 0 )); then
        echo "stress: $done_seeds of $seeds seeds checked, $failed failed ($(( SECONDS - start )) s)"
        last_report=$SECONDS
    fi
done
echo "stress: seeds $first..$(( end - 1 )) on $jobs processes: $(( seeds - failed )) passed, $failed failed ($(( SECONDS - start )) s)"
exit $status
