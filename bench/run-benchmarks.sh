#!/usr/bin/env bash
# run-benchmarks.sh: build the bench preset and run every benchmark of the
# receive hook, the probe cycle and the recovery burst, the instruction
# counts and the detection latency; in the full run also loopsim's own
# benchmark (bench/loopsim/run.sh).
#
#   bench/run-benchmarks.sh            the full runs behind bench/README.md;
#                                      outputs in build-bench/results/
#   bench/run-benchmarks.sh --smoke    build, then every benchmark once briefly
#                                      and the latency program on few samples
#   options: --cpu N (pin the timed runs to CPU N with taskset), -j N
# Exits non-zero only when something fails to build or to run, never because
# of a figure.
set -uo pipefail
cd "$(dirname "$0")/.."

smoke=0
cpu=""
jobs=$(nproc 2>/dev/null || echo 2)
usage() { sed -n '2,/^set -uo/p' "$0" | sed '$d; s/^# \{0,1\}//'; }
while [ $# -gt 0 ]; do
    case "$1" in
    --smoke) smoke=1 ;;
    --cpu) cpu="${2:-}"; shift ;;
    -j) jobs="${2:-}"; shift ;;
    -h|--help) usage; exit 0 ;;
    *) echo "run-benchmarks: unknown argument '$1'" >&2; usage >&2; exit 2 ;;
    esac
    shift
done
if ! [[ "$jobs" =~ ^[1-9][0-9]*$ ]]; then
    echo "run-benchmarks: -j needs a positive whole number, got '$jobs'" >&2
    exit 2
fi
pin=()
if [ -n "$cpu" ]; then
    if ! [[ "$cpu" =~ ^[0-9]+$ ]]; then
        echo "run-benchmarks: --cpu needs a CPU number, got '$cpu'" >&2
        exit 2
    fi
    command -v taskset >/dev/null || { echo "run-benchmarks: --cpu needs taskset (util-linux)" >&2; exit 2; }
    pin=(taskset -c "$cpu")
fi

echo "== building the bench preset"
cmake --preset bench >/dev/null || { echo "run-benchmarks: configuring the bench preset failed" >&2; exit 1; }
cmake --build build-bench -j "$jobs" || { echo "run-benchmarks: the build failed" >&2; exit 1; }

bin=build-bench/bench
results=build-bench/results
mkdir -p "$results"
failed=()
step() { # name command...
    local name=$1; shift
    echo
    echo "== $name"
    if ! "$@"; then
        echo "run-benchmarks: $name FAILED" >&2
        failed+=("$name")
    fi
}
# Output to the terminal and to a file of the results folder.
logged() { # file command...
    local file=$1; shift
    "$@" 2>&1 | tee "$results/$file"
    return "${PIPESTATUS[0]}"
}

if [ "$smoke" = 1 ]; then
    brief=(--benchmark_min_time=0.001)
    step "receive hook" "$bin/bench_receive_hook" "${brief[@]}"
    step "probe cycle" "$bin/bench_probe_cycle" "${brief[@]}"
    step "detection latency" "$bin/detection_latency" --samples 20
    step "register reads by length" "$bin/hook_instructions" --length-sweep
    step "instruction counts" bench/count-instructions.sh --quick --no-build
else
    full=(--benchmark_min_time=0.5 --benchmark_repetitions=5 --benchmark_report_aggregates_only=true)
    step "receive hook" logged receive_hook.txt "${pin[@]}" "$bin/bench_receive_hook" "${full[@]}" \
        --benchmark_out="$results/receive_hook.json" --benchmark_out_format=json
    step "probe cycle" logged probe_cycle.txt "${pin[@]}" "$bin/bench_probe_cycle" "${full[@]}" \
        --benchmark_out="$results/probe_cycle.json" --benchmark_out_format=json
    step "detection latency" logged detection_latency.txt "$bin/detection_latency" --samples 10000
    step "register reads by length" logged length_sweep.txt "$bin/hook_instructions" --length-sweep
    step "instruction counts" logged instructions.txt bench/count-instructions.sh --no-build
    step "instruction counts of the cycles" logged cycle_instructions.txt \
        bench/count-instructions.sh --no-build --cycles
    if command -v mipsel-linux-gnu-g++ >/dev/null; then
        step "the hook on the gateway's CPU" logged hook_mipsel.txt bench/count-instructions.sh --mipsel
    fi
    # The simulator CLI's own benchmark: about a second, no root. The daemon's
    # (bench/daemon/daemon_bench.py) needs root, network namespaces and FUSE,
    # and runs on its own.
    if [ -x bench/loopsim/run.sh ]; then
        step "loopsim, one simulated hour" logged loopsim_hour.txt "${pin[@]}" bench/loopsim/run.sh
    fi
fi

echo
if [ ${#failed[@]} -gt 0 ]; then
    echo "run-benchmarks: FAILED: ${failed[*]}"
    exit 1
fi
[ "$smoke" = 1 ] || echo "run-benchmarks: results in $results/"
echo "run-benchmarks: done"
