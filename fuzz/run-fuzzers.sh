#!/usr/bin/env bash
# run-fuzzers.sh: build the libFuzzer targets (preset `fuzz`) and run each one
# for a bounded time, starting from a scratch copy of its committed corpus so
# the repository does not grow. A crash, leak or sanitizer report fails the
# script; the input that caused it is printed and kept in fuzz/artifacts/ so
# it can be added to fuzz/corpus/<target>/ as a regression case.
#
#   fuzz/run-fuzzers.sh                 every target, FUZZ_SECONDS (60) each
#   fuzz/run-fuzzers.sh TARGET...       just these targets
#   FUZZ_SECONDS=10 fuzz/run-fuzzers.sh shorter runs
#   FUZZ_JOBS=N                         build parallelism (default: nproc)
set -uo pipefail
cd "$(dirname "$0")/.."

TARGETS_ALL=(fuzz_receive_hook fuzz_control_files fuzz_scenario)
seconds=${FUZZ_SECONDS:-60}
jobs=${FUZZ_JOBS:-$(nproc 2>/dev/null || echo 2)}

usage() {
    echo "usage: fuzz/run-fuzzers.sh [TARGET...]   (targets: ${TARGETS_ALL[*]})"
    echo "       environment: FUZZ_SECONDS (seconds per target, default 60), FUZZ_JOBS"
}

if ! [[ "$seconds" =~ ^[1-9][0-9]*$ ]]; then
    echo "run-fuzzers: FUZZ_SECONDS must be a positive whole number of seconds, got '$seconds'" >&2
    exit 2
fi
if ! [[ "$jobs" =~ ^[1-9][0-9]*$ ]]; then
    echo "run-fuzzers: FUZZ_JOBS must be a positive whole number, got '$jobs'" >&2
    exit 2
fi

targets=()
for arg in "$@"; do
    case "$arg" in
    -h|--help) usage; exit 0 ;;
    esac
    if [[ " ${TARGETS_ALL[*]} " != *" $arg "* ]]; then
        echo "run-fuzzers: unknown target '$arg'" >&2
        usage >&2
        exit 2
    fi
    targets+=("$arg")
done
[ ${#targets[@]} -eq 0 ] && targets=("${TARGETS_ALL[@]}")

scratch=$(mktemp -d "${TMPDIR:-/tmp}/loopdetect-fuzz.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

echo "== building the fuzz preset"
t0=$SECONDS
if ! cmake --preset fuzz >"$scratch/build.log" 2>&1 ||
    ! cmake --build build-fuzz -j "$jobs" --target "${targets[@]}" >>"$scratch/build.log" 2>&1; then
    tail -n 60 "$scratch/build.log"
    echo "run-fuzzers: building the fuzz targets failed" >&2
    exit 1
fi
echo "built in $((SECONDS - t0)) s"

artifacts=fuzz/artifacts
mkdir -p "$artifacts"

export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

failed=()
declare -A execs took rss
for t in "${targets[@]}"; do
    corpus=fuzz/corpus/$t
    if [ ! -d "$corpus" ] || [ -z "$(ls -A "$corpus")" ]; then
        echo "run-fuzzers: no seed corpus in $corpus" >&2
        failed+=("$t")
        continue
    fi
    work=$scratch/$t
    mkdir -p "$work/corpus"
    cp "$corpus"/* "$work/corpus/"
    dict=()
    [ -f "fuzz/$t.dict" ] && dict=(-dict="fuzz/$t.dict")

    echo
    echo "== $t: ${seconds} s from $(ls "$corpus" | wc -l) seeds"
    t0=$SECONDS
    build-fuzz/fuzz/"$t" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$artifacts/$t-" "${dict[@]}" \
        "$work/corpus" >"$work/log" 2>&1
    rc=$?
    took[$t]=$((SECONDS - t0))
    execs[$t]=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log" | tail -n 1)
    rss[$t]=$(sed -n 's/^stat::peak_rss_mb: *//p' "$work/log" | tail -n 1)
    if [ $rc -ne 0 ]; then
        failed+=("$t")
        echo "run-fuzzers: $t FAILED (exit $rc); the end of its log:"
        tail -n 60 "$work/log"
        for a in "$artifacts/$t-"*; do
            [ -f "$a" ] || continue
            echo "-- failing input kept as $a ($(stat -c %s "$a") bytes):"
            od -A d -t x1z -v "$a" | head -n 40
        done
    else
        grep -E '^#[0-9]+[[:space:]]+(INITED|DONE)' "$work/log" | tail -n 2
    fi
done

echo
echo "== fuzz summary"
printf '  %-20s %-7s %12s %6s %10s %9s\n' target result executions time runs/s "peak RSS"
for t in "${targets[@]}"; do
    status=passed
    [[ " ${failed[*]} " == *" $t "* ]] && status=FAILED
    rate=?
    [ -n "${execs[$t]:-}" ] && [ "${took[$t]:-0}" -gt 0 ] && rate=$((execs[$t] / took[$t]))
    printf '  %-20s %-7s %12s %5ss %10s %6s MB\n' "$t" "$status" "${execs[$t]:-?}" \
        "${took[$t]:-?}" "$rate" "${rss[$t]:-?}"
done
if [ ${#failed[@]} -gt 0 ]; then
    echo "run-fuzzers: FAILED: ${failed[*]} (inputs in $artifacts/)"
    exit 1
fi
echo "run-fuzzers: all passed"
