#!/usr/bin/env bash
# run-fuzzers.sh: build the libFuzzer targets (preset `fuzz`) and run them.
#
# Check mode (CI): every target from a scratch copy of its committed corpus
# (the repository does not grow), the targets side by side on FUZZ_PARALLEL
# cores; the first two stop at FUZZ_RUNS runs or FUZZ_SECONDS, the scenario
# target at FUZZ_SCENARIO_SECONDS. A crash, leak or sanitizer report fails the
# script; the input that caused it is printed and kept in fuzz/artifacts/ so
# it can be added to fuzz/corpus/<target>/ as a regression case.
#
# Campaign mode: every target for MINUTES on all cores (FUZZ_PARALLEL
# processes shared out among the targets, one corpus per target), then each
# corpus merged and minimised with libFuzzer's -merge=1. Findings are kept
# with their reproduction command; nothing fails the script but a broken
# build. Results go to FUZZ_OUT (fuzz/artifacts/campaign-DATE).
#
#   fuzz/run-fuzzers.sh                       check mode, every target
#   fuzz/run-fuzzers.sh TARGET...             check mode, these targets
#   fuzz/run-fuzzers.sh --campaign MINUTES [TARGET...]
#
# Environment: FUZZ_SECONDS (200), FUZZ_RUNS (1000000), FUZZ_SCENARIO_SECONDS
# (60), FUZZ_PARALLEL (processes at once, default nproc), FUZZ_JOBS (build
# parallelism, default nproc), FUZZ_OUT (campaign output directory),
# FUZZ_SEEDS (a directory with one seed directory per target, instead of
# fuzz/corpus: e.g. the merged corpora of an earlier campaign).
#
# AddressSanitizer keeps freed memory in a quarantine to catch late uses; its
# default of 256 MB, filled and churned by millions of runs, made a run's
# memory climb to nearly a gigabyte. Each target's quarantine holds what its
# heaviest inputs free with room to spare (a late use within an input is still
# reported; nothing one input frees is reachable from the next): 4 MB for the
# receive hook (at most about 1.4 MB freed between two input starts, once, in
# the first 30 s; under 400 KB after it) and for the control files (at most
# about 2.3 MB), 32 MB for scenarios (up to about 19 MB). A larger quarantine
# only keeps more pages resident. Two more defaults cost time and find nothing
# here: every allocation and free recorded its call stack
# (malloc_context_size, 30 frames by default), which only a report prints: the
# access that goes wrong is still reported with its stack, and the
# reproduction command, run without these options, prints where the block was
# allocated and freed; and every allocation was filled with 0xbe up to 4 KB
# (max_malloc_fill_size) although the module allocates nothing but packet
# buffers, whose data the host kernel fills with its own poison byte.
# ASAN_OPTIONS from the environment wins.
set -uo pipefail
cd "$(dirname "$0")/.."

TARGETS_ALL=(fuzz_receive_hook fuzz_control_files fuzz_scenario)
seconds=${FUZZ_SECONDS:-200}
runs=${FUZZ_RUNS:-1000000}
scenario_seconds=${FUZZ_SCENARIO_SECONDS:-60}
ncpu=$(nproc 2>/dev/null || echo 2)
parallel=${FUZZ_PARALLEL:-$ncpu}
jobs=${FUZZ_JOBS:-$ncpu}
campaign=
seeds=${FUZZ_SEEDS:-fuzz/corpus}

usage() {
    echo "usage: fuzz/run-fuzzers.sh [--campaign MINUTES] [TARGET...]   (targets: ${TARGETS_ALL[*]})"
    echo "       environment: FUZZ_SECONDS FUZZ_RUNS FUZZ_SCENARIO_SECONDS FUZZ_PARALLEL FUZZ_JOBS FUZZ_OUT FUZZ_SEEDS"
}

positive() { [[ "$2" =~ ^[1-9][0-9]*$ ]] || {
    echo "run-fuzzers: $1 must be a positive whole number, got '$2'" >&2
    exit 2
}; }

targets=()
while [ $# -gt 0 ]; do
    case "$1" in
    -h | --help)
        usage
        exit 0
        ;;
    --campaign)
        [ $# -ge 2 ] || {
            echo "run-fuzzers: --campaign needs a number of minutes" >&2
            exit 2
        }
        positive "--campaign MINUTES" "$2"
        campaign=$2
        shift 2
        continue
        ;;
    -*)
        echo "run-fuzzers: unknown option '$1'" >&2
        usage >&2
        exit 2
        ;;
    esac
    if [[ " ${TARGETS_ALL[*]} " != *" $1 "* ]]; then
        echo "run-fuzzers: unknown target '$1'" >&2
        usage >&2
        exit 2
    fi
    targets+=("$1")
    shift
done
[ ${#targets[@]} -eq 0 ] && targets=("${TARGETS_ALL[@]}")
positive FUZZ_SECONDS "$seconds"
positive FUZZ_RUNS "$runs"
positive FUZZ_SCENARIO_SECONDS "$scenario_seconds"
positive FUZZ_PARALLEL "$parallel"
positive FUZZ_JOBS "$jobs"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/loopdetect-fuzz.XXXXXX")
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
    rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

echo "== building the fuzz preset"
t0=$SECONDS
if ! cmake --preset fuzz >"$scratch/build.log" 2>&1 ||
    ! cmake --build build-fuzz -j "$jobs" --target "${targets[@]}" >>"$scratch/build.log" 2>&1; then
    tail -n 60 "$scratch/build.log"
    echo "run-fuzzers: building the fuzz targets failed" >&2
    exit 1
fi
echo "built in $((SECONDS - t0)) s"

asan_options_env=${ASAN_OPTIONS-}
quarantine_mb() {
    case $1 in
    fuzz_receive_hook | fuzz_control_files) echo 4 ;;
    *) echo 32 ;;
    esac
}
# The ASAN_OPTIONS a target runs with: the environment's if set, else ours.
asan_options() {
    if [ -n "$asan_options_env" ]; then
        echo "$asan_options_env"
    else
        echo "quarantine_size_mb=$(quarantine_mb "$1"):malloc_context_size=0:max_malloc_fill_size=0"
    fi
}
# How often a target empties the quarantine between inputs, in ms (0:
# never; fuzz_gateway.cpp's purge_between_inputs). With a 4-MB quarantine
# the receive hook's and the control files' memory stays flat without it;
# scenarios keep the target's default of 100 ms, as does any target run with
# the environment's ASAN_OPTIONS. LOOPDETECT_FUZZ_PURGE_MS from the
# environment wins.
purge_ms() {
    if [ -n "${LOOPDETECT_FUZZ_PURGE_MS-}" ]; then
        echo "$LOOPDETECT_FUZZ_PURGE_MS"
    elif [ -z "$asan_options_env" ] && [ "$1" != fuzz_scenario ]; then
        echo 0
    else
        echo 100
    fi
}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

for t in "${targets[@]}"; do
    if [ ! -d "$seeds/$t" ] || [ -z "$(ls -A "$seeds/$t")" ]; then
        echo "run-fuzzers: no seed corpus in $seeds/$t" >&2
        exit 1
    fi
done

# The peak of a process's resident memory, in MB, from its final statistics.
peak_rss() { sed -n 's/^stat::peak_rss_mb: *//p' "$1" | tail -n 1; }
executed() { sed -n 's/^stat::number_of_executed_units: *//p' "$1" | tail -n 1; }
dict_of() { [ -f "fuzz/$1.dict" ] && echo "-dict=fuzz/$1.dict"; }

# Samples the resident memory of the given processes every 30 s into a file:
# "seconds-since-start MB" per line, the sum over them.
sample_rss() {
    local out=$1
    shift
    local start=$SECONDS
    while :; do
        local kb=0 alive=0
        for p in "$@"; do
            local v
            v=$(awk '/^VmRSS:/ {print $2}' "/proc/$p/status" 2>/dev/null) || continue
            [ -n "$v" ] && kb=$((kb + v)) alive=1
        done
        [ $alive -eq 0 ] && break
        echo "$((SECONDS - start)) $((kb / 1024))" >>"$out"
        sleep 30
    done
}

# ---- campaign mode ---------------------------------------------------------------
if [ -n "$campaign" ]; then
    out=${FUZZ_OUT:-fuzz/artifacts/campaign-$(date -u +%Y%m%d-%H%M%S)}
    mkdir -p "$out"
    total=$((campaign * 60))
    n=${#targets[@]}
    echo "== campaign: $campaign min, ${targets[*]}, $parallel processes, results in $out"
    declare -A workers
    samplers=()
    for i in "${!targets[@]}"; do
        # Shares of the processes: the remainder goes to the first targets.
        w=$((parallel / n + (i < parallel % n ? 1 : 0)))
        [ $w -lt 1 ] && w=1
        workers[${targets[$i]}]=$w
    done
    for t in "${targets[@]}"; do
        mkdir -p "$out/$t/corpus" "$out/$t/findings" "$out/$t/logs"
        cp "$seeds/$t"/* "$out/$t/corpus/"
        ls "$out/$t/corpus" | wc -l >"$out/$t/seeds"
        tpids=()
        for ((k = 1; k <= workers[$t]; k++)); do
            # shellcheck disable=SC2046
            ASAN_OPTIONS=$(asan_options "$t") LOOPDETECT_FUZZ_PURGE_MS=$(purge_ms "$t") build-fuzz/fuzz/"$t" -max_total_time="$total" -timeout=20 -rss_limit_mb=2048 \
                -print_final_stats=1 -artifact_prefix="$out/$t/findings/" $(dict_of "$t") \
                "$out/$t/corpus" >"$out/$t/logs/worker-$k.log" 2>&1 &
            tpids+=($!)
            pids+=($!)
        done
        sample_rss "$out/$t/rss.log" "${tpids[@]}" &
        samplers+=($!)
        echo "  $t: ${workers[$t]} processes from $(cat "$out/$t/seeds") seeds"
    done
    wait "${pids[@]}" 2>/dev/null
    pids=()
    kill "${samplers[@]}" 2>/dev/null
    wait 2>/dev/null

    echo
    echo "== merging and minimising each corpus (libFuzzer -merge=1)"
    for t in "${targets[@]}"; do
        before=$(ls "$out/$t/corpus" | wc -l)
        mkdir -p "$out/$t/merged"
        ASAN_OPTIONS=$(asan_options "$t") LOOPDETECT_FUZZ_PURGE_MS=$(purge_ms "$t") build-fuzz/fuzz/"$t" -merge=1 -timeout=20 -rss_limit_mb=2048 \
            -artifact_prefix="$out/$t/findings/merge-" "$out/$t/merged" "$out/$t/corpus" \
            >"$out/$t/logs/merge.log" 2>&1
        after=$(ls "$out/$t/merged" | wc -l)
        echo "$before $after" >"$out/$t/corpus-sizes"
        echo "  $t: $before inputs -> $after after merge"
    done

    echo
    echo "== campaign summary ($campaign min)"
    printf '  %-20s %9s %12s %9s %13s %15s %8s\n' target processes executions runs/s "peak RSS/proc" \
        "corpus (merged)" findings
    : >"$out/findings.txt"
    for t in "${targets[@]}"; do
        sum=0 peak=0
        for log in "$out/$t/logs"/worker-*.log; do
            e=$(executed "$log")
            r=$(peak_rss "$log")
            sum=$((sum + ${e:-0}))
            [ -n "$r" ] && [ "$r" -gt "$peak" ] && peak=$r
        done
        read -r before after <"$out/$t/corpus-sizes"
        found=0
        for a in "$out/$t/findings"/*; do
            [ -f "$a" ] || continue
            found=$((found + 1))
            {
                echo "$t: $a ($(stat -c %s "$a") bytes)"
                echo "  reproduce: build-fuzz/fuzz/$t -runs=1 $a"
                echo "  trace:     LOOPDETECT_FUZZ_TRACE=1 build-fuzz/fuzz/$t -runs=1 $a"
            } >>"$out/findings.txt"
        done
        printf '  %-20s %9s %12s %9s %10s MB %7s -> %-5s %8s\n' "$t" "${workers[$t]}" "$sum" \
            "$((sum / total))" "$peak" "$before" "$after" "$found"
        if [ -s "$out/$t/rss.log" ]; then
            echo "    resident memory of its processes over time:" \
                "$(awk '{printf "%s%ss %sMB", (NR > 1 ? ", " : ""), $1, $2}' "$out/$t/rss.log")"
        fi
    done
    if [ -s "$out/findings.txt" ]; then
        echo
        echo "== findings (also in $out/findings.txt)"
        cat "$out/findings.txt"
    else
        echo "no findings"
    fi
    echo "merged corpora: $out/<target>/merged (copy new inputs into fuzz/corpus/<target>/ to keep them)"
    exit 0
fi

# ---- check mode -------------------------------------------------------------------
artifacts=fuzz/artifacts
mkdir -p "$artifacts"

run_check() {
    local t=$1 work=$scratch/$1
    mkdir -p "$work/corpus"
    cp "$seeds/$t"/* "$work/corpus/"
    local limit=(-runs="$runs" -max_total_time="$seconds")
    [ "$t" = fuzz_scenario ] && limit=(-max_total_time="$scenario_seconds")
    local t0=$SECONDS
    # -reload=0: one process per corpus, so nothing new appears in it but what
    # the process wrote itself, which libFuzzer would read back and run again.
    # shellcheck disable=SC2046
    ASAN_OPTIONS=$(asan_options "$t") LOOPDETECT_FUZZ_PURGE_MS=$(purge_ms "$t") build-fuzz/fuzz/"$t" "${limit[@]}" -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 -reload=0 \
        -artifact_prefix="$artifacts/$t-" $(dict_of "$t") "$work/corpus" >"$work/log" 2>&1
    echo $? >"$work/rc"
    echo $((SECONDS - t0)) >"$work/took"
}

echo
echo "== ${targets[*]}: up to $runs runs or $seconds s each (scenarios $scenario_seconds s)," \
    "$parallel at a time"
running=()
for t in "${targets[@]}"; do
    while [ ${#running[@]} -ge "$parallel" ]; do
        wait -n
        still=()
        for p in "${running[@]}"; do kill -0 "$p" 2>/dev/null && still+=("$p"); done
        running=("${still[@]}")
    done
    echo "  $t: from $(ls "$seeds/$t" | wc -l) seeds"
    run_check "$t" &
    running+=($!)
    pids+=($!)
done
wait
pids=()

failed=()
echo
echo "== fuzz summary"
printf '  %-20s %-7s %12s %6s %10s %9s\n' target result executions time runs/s "peak RSS"
for t in "${targets[@]}"; do
    work=$scratch/$t
    rc=$(cat "$work/rc" 2>/dev/null || echo 1)
    took=$(cat "$work/took" 2>/dev/null || echo 0)
    e=$(executed "$work/log")
    status=passed
    if [ "$rc" -ne 0 ]; then
        status=FAILED
        failed+=("$t")
    fi
    rate=?
    [ -n "$e" ] && [ "$took" -gt 0 ] && rate=$((e / took))
    printf '  %-20s %-7s %12s %5ss %10s %6s MB\n' "$t" "$status" "${e:-?}" "$took" "$rate" \
        "$(peak_rss "$work/log")"
done
for t in "${failed[@]}"; do
    echo
    echo "run-fuzzers: $t FAILED; the end of its log:"
    tail -n 60 "$scratch/$t/log"
    for a in "$artifacts/$t-"*; do
        [ -f "$a" ] || continue
        echo "-- failing input kept as $a ($(stat -c %s "$a") bytes); reproduce (with the"
        echo "   allocation and free stacks, which this run did not record) with"
        echo "   build-fuzz/fuzz/$t -runs=1 $a"
        od -A d -t x1z -v "$a" | head -n 40
    done
done
if [ ${#failed[@]} -gt 0 ]; then
    echo "run-fuzzers: FAILED: ${failed[*]} (inputs in $artifacts/)"
    exit 1
fi
echo "run-fuzzers: all passed"
