#!/usr/bin/env bash
# hub-hosts.sh: how loopsim's time grows with the size of its LAN. One
# simulated hour of a four-port gateway with the module loaded and a hub on
# port 1 carrying N hosts, each sending a broadcast every second (so N
# broadcasts a second, each flooded to the N other hub sockets), for
# N = 25, 50, 100, 200. Per N: the best wall time of R runs with --quiet and
# with the whole timeline (written to /dev/null), the peak resident set of
# the quiet run, and the ratio to the previous N's quiet time (about 2 when
# the cost is linear in the hosts' frames, about 4 when quadratic).
#
#   bench/loopsim/hub-hosts.sh [--loopsim BINARY] [--runs R] [--hosts "N..."] [--smoke]
#
# Without --loopsim it uses the bench build (build-bench, Release), building
# loopsim there when it is missing. --smoke: one run each of N = 25 and 50.
# Exits non-zero only when something fails to build or to run, never because
# of a figure.
set -uo pipefail
cd "$(dirname "$0")/../.."

bin=""
runs=3
hosts=(25 50 100 200)
usage() { sed -n '2,/^set -uo/p' "$0" | sed '$d; s/^# \{0,1\}//'; }
while [ $# -gt 0 ]; do
    case "$1" in
    --loopsim) bin="${2:-}"; shift ;;
    --runs) runs="${2:-}"; shift ;;
    --hosts) read -r -a hosts <<<"${2:-}"; shift ;;
    --smoke) runs=1; hosts=(25 50) ;;
    -h|--help) usage; exit 0 ;;
    *) echo "hub-hosts.sh: unknown argument '$1'" >&2; usage >&2; exit 2 ;;
    esac
    shift
done
if ! [[ "$runs" =~ ^[1-9][0-9]*$ ]]; then
    echo "hub-hosts.sh: --runs needs a positive whole number, got '$runs'" >&2
    exit 2
fi
for n in "${hosts[@]}"; do
    if ! [[ "$n" =~ ^[1-9][0-9]*$ ]] || [ "$n" -gt 100000 ]; then
        echo "hub-hosts.sh: --hosts needs whole numbers from 1 to 100000, got '$n'" >&2
        exit 2
    fi
done
[ ${#hosts[@]} -gt 0 ] || { echo "hub-hosts.sh: --hosts needs at least one number" >&2; exit 2; }
if [ -z "$bin" ]; then
    bin=build-bench/tools/loopsim/loopsim
    if [ ! -x "$bin" ]; then
        echo "== building loopsim in build-bench"
        { cmake --preset bench >/dev/null && cmake --build build-bench --target loopsim -j "$(nproc)"; } \
            || { echo "hub-hosts.sh: building loopsim failed" >&2; exit 1; }
    fi
fi
[ -x "$bin" ] || { echo "hub-hosts.sh: $bin is not an executable" >&2; exit 2; }
[ -x /usr/bin/time ] || { echo "hub-hosts.sh: needs /usr/bin/time (Debian package time)" >&2; exit 2; }

tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT

# script N: the hour with N hosts on the hub. The check at the end makes a
# wrong simulation fail the run instead of giving a quick figure: every
# broadcast of the hour reached the gateway's port 1.
script() {
    local n=$1 i
    printf 'gateway ports=4\nload\nhub office 1\n'
    for ((i = 0; i < n; i++)); do echo "host office every=1s"; done
    echo "run 1h"
    echo "expect /proc/kelvra/loop_detect_status 00000000"
}

# one_run FILE [OPTION]: prints "microseconds peak-KiB"; the run must succeed.
one_run() {
    local file=$1 kb t0 t1
    shift
    t0=$EPOCHREALTIME
    kb=$(/usr/bin/time -f %M "$bin" "$@" "$file" 2>&1 >/dev/null) || return 1
    t1=$EPOCHREALTIME
    echo "$(( ${t1/./} - ${t0/./} )) ${kb##*$'\n'}"
}

# best FILE [OPTION]: the best of $runs runs, "microseconds peak-KiB".
best() {
    local i r t kb best_t="" best_kb=0
    for ((i = 0; i < runs; i++)); do
        r=$(one_run "$@") || { echo "hub-hosts.sh: loopsim $* failed" >&2; return 1; }
        read -r t kb <<<"$r"
        if [ -z "$best_t" ] || [ "$t" -lt "$best_t" ]; then best_t=$t; fi
        [ "$kb" -gt "$best_kb" ] && best_kb=$kb
    done
    echo "$best_t $best_kb"
}

secs() { printf '%d.%03d' $(($1 / 1000000)) $(($1 % 1000000 / 1000)); }

echo "loopsim, one simulated hour, a hub on port 1 with N hosts broadcasting each second"
echo "(best of $runs runs, $bin)"
printf '  %6s  %12s  %14s  %10s  %s\n' hosts "--quiet (s)" "timeline (s)" "peak MiB" "x previous"
prev=""
for n in "${hosts[@]}"; do
    script "$n" >"$tmp/hub-$n.sim"
    read -r quiet kb < <(best "$tmp/hub-$n.sim" --quiet) || exit 1
    read -r loud _ < <(best "$tmp/hub-$n.sim") || exit 1
    ratio="-"
    [ -n "$prev" ] && [ "$prev" -gt 0 ] && ratio=$(awk -v a="$quiet" -v b="$prev" 'BEGIN { printf "%.2f", a / b }')
    printf '  %6d  %12s  %14s  %10s  %s\n' "$n" "$(secs "$quiet")" "$(secs "$loud")" \
        "$(awk -v k="$kb" 'BEGIN { printf "%.1f", k / 1024 }')" "$ratio"
    prev=$quiet
done
