#!/usr/bin/env bash
# memory.sh: loopsim's peak memory (maximum resident set) over a persistent
# loop of a day, 30 days and a simulated year: the logs loopsim keeps are
# bounded, so the figure stays flat however long the run.
#
#   bench/loopsim/memory.sh [--loopsim BINARY] [--smoke]
#
# Without --loopsim it uses build/tools/loopsim/loopsim. --smoke: a day and
# 30 days only. Exits non-zero only when a run fails, never because of a figure.
set -uo pipefail
cd "$(dirname "$0")/../.."
bin=build/tools/loopsim/loopsim
spans=(1d 30d 365d)
while [ $# -gt 0 ]; do
    case "$1" in
    --loopsim) bin="${2:-}"; shift ;;
    --smoke) spans=(1d 30d) ;;
    *) echo "memory.sh: unknown argument '$1'" >&2; exit 2 ;;
    esac
    shift
done
[ -x "$bin" ] || { echo "memory.sh: $bin is not an executable" >&2; exit 2; }
[ -x /usr/bin/time ] || { echo "memory.sh: needs /usr/bin/time (Debian package time)" >&2; exit 2; }
for span in "${spans[@]}"; do
    t0=$EPOCHREALTIME
    kb=$(printf 'gateway ports=4\nload\ncable 1 3\nrun %s\n' "$span" |
        /usr/bin/time -f %M "$bin" -q - 2>&1 >/dev/null) || { echo "memory.sh: the $span run failed" >&2; exit 1; }
    t1=$EPOCHREALTIME
    printf 'persistent loop, %4s: peak %6.1f MiB, %6.2f s wall\n' "$span" "$(awk -v k="$kb" 'BEGIN { print k / 1024 }')" \
        "$(( (${t1/./} - ${t0/./}) / 10000 ))e-2"
done
