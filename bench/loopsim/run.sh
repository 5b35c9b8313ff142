#!/usr/bin/env bash
# run.sh: how long loopsim takes to simulate an hour of a four-port gateway
# with a persistent loop (hour-persistent-loop.sim), against loopsim merely
# starting on the same gateway (startup.sim). Reports the best and the median
# wall time of N runs of each, and their difference: the hour itself.
#
#   bench/loopsim/run.sh [--loopsim BINARY] [--runs N] [--smoke]
#
# Without --loopsim it uses the bench build (build-bench, Release), building
# loopsim there when it is missing. --smoke: three runs. Exits non-zero only
# when something fails to build or to run, never because of a figure.
set -uo pipefail
cd "$(dirname "$0")/../.."

bin=""
runs=20
usage() { sed -n '2,/^set -uo/p' "$0" | sed '$d; s/^# \{0,1\}//'; }
while [ $# -gt 0 ]; do
    case "$1" in
    --loopsim) bin="${2:-}"; shift ;;
    --runs) runs="${2:-}"; shift ;;
    --smoke) runs=3 ;;
    -h|--help) usage; exit 0 ;;
    *) echo "run.sh: unknown argument '$1'" >&2; usage >&2; exit 2 ;;
    esac
    shift
done
if ! [[ "$runs" =~ ^[1-9][0-9]*$ ]]; then
    echo "run.sh: --runs needs a positive whole number, got '$runs'" >&2
    exit 2
fi
if [ -z "$bin" ]; then
    bin=build-bench/tools/loopsim/loopsim
    if [ ! -x "$bin" ]; then
        echo "== building loopsim in build-bench"
        { cmake --preset bench >/dev/null && cmake --build build-bench --target loopsim -j "$(nproc)"; } \
            || { echo "run.sh: building loopsim failed" >&2; exit 1; }
    fi
fi
[ -x "$bin" ] || { echo "run.sh: $bin is not an executable" >&2; exit 2; }

# Wall time of one run in microseconds; the run must succeed.
one_run() {
    local t0=$EPOCHREALTIME
    "$bin" "$@" >/dev/null || return 1
    local t1=$EPOCHREALTIME
    echo $(( (${t1/./} - ${t0/./}) ))
}

# measure NAME ARGS...: prints "best median" in microseconds.
measure() {
    local times=() t i
    for ((i = 0; i < runs; i++)); do
        t=$(one_run "$@") || { echo "run.sh: loopsim $* failed" >&2; return 1; }
        times+=("$t")
    done
    local sorted
    sorted=$(printf '%s\n' "${times[@]}" | sort -n)
    echo "$(head -n1 <<<"$sorted") $(sed -n "$(( (runs + 1) / 2 ))p" <<<"$sorted")"
}

ms() { printf '%d.%03d' $(($1 / 1000)) $(($1 % 1000)); }

dir=bench/loopsim
read -r hour_best hour_median < <(measure --quiet "$dir/hour-persistent-loop.sim") || exit 1
read -r base_best base_median < <(measure --quiet "$dir/startup.sim") || exit 1
read -r loud_best loud_median < <(measure "$dir/hour-persistent-loop.sim") || exit 1

echo "loopsim, one simulated hour, four ports, persistent loop ($runs runs each, $bin)"
printf '  %-44s best %8s ms   median %8s ms\n' \
    "hour, --quiet" "$(ms "$hour_best")" "$(ms "$hour_median")" \
    "hour, with the timeline (to /dev/null)" "$(ms "$loud_best")" "$(ms "$loud_median")" \
    "start-up only (load, no time run)" "$(ms "$base_best")" "$(ms "$base_median")"
diff=$(( hour_median - base_median ))
[ "$diff" -lt 0 ] && diff=0
printf '  %-44s          %8s ms\n' "the hour itself (median difference)" "$(ms "$diff")"
