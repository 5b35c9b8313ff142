#!/usr/bin/env bash
# run-benchmarks.sh: build the bench preset, run every benchmark, and write
# bench/README.md from this run's outputs (bench/report.py; every figure in it
# comes from a file of the run, the commit it ran at is printed in it).
#
#   bench/run-benchmarks.sh            the full run (a few minutes): the receive
#                                      hook against its libpcap and JIT peers, the
#                                      probe cycle, instruction counts (host and
#                                      mipsel), the mipsel text size, detection
#                                      latency, loopsim's hub and memory runs, and
#                                      the baseline (below); outputs in
#                                      build-bench/results/, then bench/README.md
#   bench/run-benchmarks.sh --smoke    build, every benchmark once briefly, the
#                                      report written to build-bench/results-smoke/README.md
#                                      (what ./run-tests runs)
#   options:
#     --cpu N          pin the timed runs to CPU N (taskset)
#     -j N             build jobs
#     --baseline REV   measure the deterministic figures (instruction counts, mipsel
#                      text) at REV too, built in a temporary git worktree (default:
#                      the revision in bench/baseline.json); --no-baseline: only the
#                      recorded "before" figures of bench/baseline.json
#     --daemon         also run the daemon's benchmarks on network namespaces (root,
#                      /dev/fuse: bench/daemon/daemon_bench.py, storm_latency.py) and
#                      save their summaries in bench/results/ (the report reads the
#                      saved files, with their commit and date, when this is not given)
#     --daemon-only    just those, then the report from the outputs already in
#                      build-bench/results/
#     --storm-rate R[,R...]  storms to run, frames/s over four ports; "capacity" is
#                      the four-port rate the daemon sustained in the same run
#                      (default capacity,1500000: its capacity and gigabit line rate)
#     --storm-runs N   runs per storm (default 20)
#     --readme FILE    write the report here instead of bench/README.md
#     --report-only    write the report from the outputs already in build-bench/results/
# Exits non-zero only when something fails to build or to run, never because
# of a figure.
set -uo pipefail
cd "$(dirname "$0")/.."

smoke=0
cpu=""
jobs=$(nproc 2>/dev/null || echo 2)
baseline=$(python3 -c 'import json; print(json.load(open("bench/baseline.json"))["revision"])' 2>/dev/null)
daemon=0
storm_rates=capacity,1500000
storm_runs=20
readme=bench/README.md
report_only=0
usage() { sed -n '2,/^set -uo/p' "$0" | sed '$d; s/^# \{0,1\}//'; }
while [ $# -gt 0 ]; do
    case "$1" in
    --smoke) smoke=1 ;;
    --cpu) cpu="${2:-}"; shift ;;
    -j) jobs="${2:-}"; shift ;;
    --baseline) baseline="${2:-}"; shift ;;
    --no-baseline) baseline="" ;;
    --daemon) daemon=1 ;;
    --daemon-only) daemon=2 ;;
    --storm-rate) storm_rates="${2:-}"; shift ;;
    --storm-runs) storm_runs="${2:-}"; shift ;;
    --readme) readme="${2:-}"; shift ;;
    --report-only) report_only=1 ;;
    -h|--help) usage; exit 0 ;;
    *) echo "run-benchmarks: unknown argument '$1'" >&2; usage >&2; exit 2 ;;
    esac
    shift
done
if ! [[ "$jobs" =~ ^[1-9][0-9]*$ ]]; then
    echo "run-benchmarks: -j needs a positive whole number, got '$jobs'" >&2
    exit 2
fi
if ! [[ "$storm_rates" =~ ^(capacity|[1-9][0-9]*)(,(capacity|[1-9][0-9]*))*$ ]]; then
    echo "run-benchmarks: --storm-rate needs frames/s or 'capacity', comma-separated, got '$storm_rates'" >&2
    exit 2
fi
if ! [[ "$storm_runs" =~ ^[1-9][0-9]*$ ]]; then
    echo "run-benchmarks: --storm-runs needs a positive whole number, got '$storm_runs'" >&2
    exit 2
fi
if [ -n "$baseline" ] && ! [[ "$baseline" =~ ^[0-9a-zA-Z._/-]+$ ]]; then
    echo "run-benchmarks: --baseline needs a revision name, got '$baseline'" >&2
    exit 2
fi
[ -n "$readme" ] || { echo "run-benchmarks: --readme needs a file" >&2; exit 2; }
pin=()
if [ -n "$cpu" ]; then
    if ! [[ "$cpu" =~ ^[0-9]+$ ]]; then
        echo "run-benchmarks: --cpu needs a CPU number, got '$cpu'" >&2
        exit 2
    fi
    command -v taskset >/dev/null || { echo "run-benchmarks: --cpu needs taskset (util-linux)" >&2; exit 2; }
    pin=(taskset -c "$cpu")
fi

bin=build-bench/bench
results=build-bench/results
# A smoke run keeps its outputs apart, so it leaves a full run's for --report-only.
[ "$smoke" = 1 ] && results=build-bench/results-smoke
cross=${LOOPDETECT_CROSS:-mipsel-linux-gnu-}

report() { # output file
    python3 bench/report.py --results "$results" --out "$1"
}
if [ "$report_only" = 1 ]; then
    [ -d "$results" ] || { echo "run-benchmarks: no $results to report from" >&2; exit 2; }
    report "$readme"
    exit
fi

echo "== building the bench preset"
cmake --preset bench >/dev/null || { echo "run-benchmarks: configuring the bench preset failed" >&2; exit 1; }
cmake --build build-bench -j "$jobs" || { echo "run-benchmarks: the build failed" >&2; exit 1; }

if [ "$daemon" = 2 ]; then
    [ -f "$results/meta.txt" ] || { echo "run-benchmarks: --daemon-only needs a run's outputs in $results" >&2; exit 2; }
else
    rm -rf "$results"
    mkdir -p "$results"
fi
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
# Why a figure is missing, for the report.
skipped() { # file reason
    echo "$2" >"$results/$1.skipped"
    echo "(skipped: $2)"
}

# What this run ran at and on.
commit=$(git rev-parse --short HEAD 2>/dev/null || echo unknown)
dirty=no
[ -n "$(git status --porcelain --untracked-files=no 2>/dev/null)" ] && dirty=yes
cpu_model=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo 2>/dev/null | head -1)
[ "$daemon" = 2 ] || {
    echo "commit: $commit"
    echo "dirty: $dirty"
    echo "date: $(date -u '+%Y-%m-%d %H:%M UTC')"
    echo "machine: ${cpu_model:-unknown CPU}, $(nproc) CPUs"
    echo "kernel: Linux $(uname -r)"
    echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
    echo "pinned: ${cpu:+to CPU $cpu}"
    echo "mode: $([ "$smoke" = 1 ] && echo smoke || echo full)"
} >"$results/meta.txt"
sed -i 's/^pinned: $/pinned: not pinned/' "$results/meta.txt"

# Text of the module built freestanding for mipsel at -Os, and with -mlong-calls.
mipsel_text() { # tree out
    local tree=$1 out=$2 flags
    for flags in "" -mlong-calls; do
        local dir="$out/freestanding${flags:-}"
        "$tree/cmake/module-freestanding.sh" "$dir" $flags >"$dir.log" 2>&1 ||
            { echo "the freestanding build${flags:+ with $flags} failed:"; cat "$dir.log"; return 1; }
        echo "$([ -n "$flags" ] && echo long-calls || echo Os) $("${cross}size" "$dir/loopdetect.o" | awk 'NR == 2 { print $1 }')"
    done
}

# The deterministic figures at another revision, from its own scripts.
measure_baseline() {
    local rev=$1 tree
    local out="$results/baseline"
    mkdir -p "$out"
    if ! git rev-parse --verify -q "$rev^{commit}" >/dev/null; then
        skipped baseline/instructions.txt "revision $rev is not in this clone"
        return 0
    fi
    tree=$(mktemp -d /tmp/loopdetect-baseline.XXXXXX) || return 1
    # shellcheck disable=SC2064
    trap "git worktree remove --force '$tree' 2>/dev/null; rm -rf '$tree'" EXIT
    git worktree add --detach "$tree" "$rev" >/dev/null 2>&1 || { echo "cannot check out $rev"; return 1; }
    {
        echo "commit: $(git rev-parse --short "$rev")"
        echo "subject: $(git log -1 --format='%cd: %s' --date=short "$rev")"
    } >"$out/meta.txt"
    echo "building $rev in $tree"
    (cd "$tree" && cmake --preset bench >/dev/null &&
        cmake --build build-bench -j "$jobs" --target hook_instructions >/dev/null) ||
        { echo "building $rev failed"; return 1; }
    "$tree/bench/count-instructions.sh" --no-build | tee "$out/instructions.txt"
    [ "${PIPESTATUS[0]}" = 0 ] || return 1
    if command -v "${cross}g++" >/dev/null; then
        mipsel_text "$tree" "$out" | tee "$out/mipsel_text.txt"
        [ "${PIPESTATUS[0]}" = 0 ] || return 1
    else
        skipped baseline/mipsel_text.txt "no ${cross}g++ (package g++-mipsel-linux-gnu)"
    fi
    git worktree remove --force "$tree" && trap - EXIT
}

# The daemon on network namespaces: root, ip netns, /dev/fuse. Summaries are
# saved under bench/results/ with the commit and date, for later reports.
save_summary() { # name command-line-for-the-record summary-file...
    local name=$1 command=$2
    shift 2
    {
        echo "# command: $command"
        echo "# commit: $commit$([ "$dirty" = yes ] && echo ' (with uncommitted changes)')"
        echo "# date: $(date -u '+%Y-%m-%d %H:%M UTC')"
        echo "# machine: ${cpu_model:-unknown CPU}, $(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg)"
        cat "$@"
    } >"bench/results/$name"
}
daemon_steps() {
    mkdir -p bench/results
    local d_args=(--daemon build-bench/tools/loopdetectd/loopdetectd --blaster "$bin/daemon/daemon_blaster")
    [ -n "$cpu" ] && d_args+=(--cpu-daemon "$cpu" --cpu-blaster $(((cpu + 4) % $(nproc))))
    step "daemon: frames per second" bench/daemon/daemon_bench.py "${d_args[@]}" --parts sink,receive \
        --ports 1,4 --out "$results/daemon.summary"
    [ -s "$results/daemon.summary" ] && save_summary daemon.txt \
        "bench/daemon/daemon_bench.py --parts sink,receive --ports 1,4" "$results/daemon.summary"
    # The four-port rate sustained without a drop, for a storm at the daemon's capacity.
    local capacity rate storms=() commands=()
    capacity=$(sed -n 's/^ordinary frames, 4 port(s): \(at least \)\{0,1\}\([0-9]*\) frames\/s.*/\2/p' \
        "$results/daemon.summary" 2>/dev/null)
    for rate in ${storm_rates//,/ }; do
        if [ "$rate" = capacity ]; then
            [ -n "$capacity" ] || { echo "(no four-port capacity measured: its storm is left out)"; continue; }
            rate=$capacity
        fi
        step "daemon: detection during a storm of $rate frames/s" bench/daemon/storm_latency.py \
            "${d_args[@]}" --rate "$rate" --runs "$storm_runs" --out "$results/storm-$rate.summary" &&
            storms+=("$results/storm-$rate.summary") &&
            commands+=("storm_latency.py --rate $rate --runs $storm_runs")
    done
    if [ ${#storms[@]} -gt 0 ]; then
        save_summary storm.txt "bench/daemon/$(IFS=';'; echo "${commands[*]}" | sed 's/;/; /g')${capacity:+ (four-port capacity in this run: $capacity frames/s)}" "${storms[@]}"
    fi
}

if [ "$daemon" = 2 ]; then
    daemon_steps
    step "report" report "$readme"
    [ ${#failed[@]} -eq 0 ] || { echo "run-benchmarks: FAILED: ${failed[*]}"; exit 1; }
    exit 0
fi

loopsim=build-bench/tools/loopsim/loopsim
jit_args=()
if [ "$smoke" = 1 ]; then
    brief=(--benchmark_min_time=0.001)
    step "receive hook" logged receive_hook.txt "$bin/bench_receive_hook" "${brief[@]}" \
        --benchmark_out="$results/receive_hook.json" --benchmark_out_format=json
    step "probe cycle" "$bin/bench_probe_cycle" "${brief[@]}"
    step "detection latency" "$bin/detection_latency" --samples 20
    step "register reads by length" "$bin/hook_instructions" --length-sweep
    step "instruction counts" logged instructions.txt bench/count-instructions.sh --quick --no-build
    jit_args=(--repeat 1000 --rounds 1)
    hub_args=(--smoke)
else
    full=(--benchmark_min_time=0.5 --benchmark_repetitions=5 --benchmark_display_aggregates_only=true)
    step "receive hook" logged receive_hook.txt "${pin[@]}" "$bin/bench_receive_hook" "${full[@]}" \
        --benchmark_out="$results/receive_hook.json" --benchmark_out_format=json
    step "probe cycle" logged probe_cycle.txt "${pin[@]}" "$bin/bench_probe_cycle" "${full[@]}" \
        --benchmark_out="$results/probe_cycle.json" --benchmark_out_format=json
    step "detection latency" logged detection_latency.txt "$bin/detection_latency" --samples 10000
    step "register reads by length" logged length_sweep.txt "$bin/hook_instructions" --length-sweep
    step "instruction counts" logged instructions.txt bench/count-instructions.sh --no-build
    step "instruction counts of the cycles" logged cycle_instructions.txt \
        bench/count-instructions.sh --no-build --cycles
    if command -v "${cross}g++" >/dev/null; then
        step "the hook on the gateway's CPU" logged hook_mipsel.txt bench/count-instructions.sh --mipsel
        step "module text on mipsel" logged mipsel_text.txt mipsel_text . "$results"
    else
        skipped hook_mipsel.txt "no ${cross}g++ (package g++-mipsel-linux-gnu)"
        skipped mipsel_text.txt "no ${cross}g++ (package g++-mipsel-linux-gnu)"
    fi
    hub_args=(--runs 3)
fi
# loopdetect.ko for the MIPS kernel the VM test boots, from the headers in
# its download cache (nothing is downloaded here): footprint.sh's table, or
# the reason there is none.
ko_mipsel() { # KVER ROOT
    local out log=$results/ko_mipsel.build.log
    out=$(realpath -m "$results/linux_kernel-$1")
    if ! make -C backends/linux_kernel KDIR="$2/usr/src/linux-headers-$1" ARCH=mips \
        CROSS_COMPILE="$cross" BUILD_DIR="$out" >"$log" 2>&1; then
        tail -n 20 "$log"
        skipped ko_mipsel.txt "loopdetect.ko did not build for $1 ($log)"
        return 1
    fi
    CROSS_COMPILE="$cross" backends/linux_kernel/footprint.sh "$out" | tee "$results/ko_mipsel.txt"
}
if ! command -v "${cross}gcc" >/dev/null; then
    skipped ko_mipsel.txt "no ${cross}gcc (package gcc-mipsel-linux-gnu)"
elif ! fetched=$(tests/vm/fetch-mipsel.sh --offline 2>/dev/null); then
    skipped ko_mipsel.txt "no MIPS kernel headers in the cache (tests/vm/fetch-mipsel.sh or the vm-mipsel stage downloads them)"
else
    step "loopdetect.ko on mipsel" ko_mipsel \
        "$(sed -n 's/^KVER=//p' <<<"$fetched")" "$(sed -n 's/^ROOT=//p' <<<"$fetched")"
fi

# Instructions executed on mipsel (qemu-mipsel, one instruction at a time),
# where this tree's count-instructions.sh has the counter.
if ! bench/count-instructions.sh --help | grep -q -- --mipsel-run; then
    skipped mipsel_run.txt "no counter of executed mipsel instructions in this tree (count-instructions.sh has no --mipsel-run)"
elif ! command -v "${cross}g++" >/dev/null || ! command -v qemu-mipsel >/dev/null; then
    skipped mipsel_run.txt "no ${cross}g++ or qemu-mipsel (packages g++-mipsel-linux-gnu, qemu-user)"
elif [ "$smoke" = 1 ]; then
    skipped mipsel_run.txt "not run in the smoke run"
else
    step "instructions executed on mipsel" logged mipsel_run.txt bench/count-instructions.sh --mipsel-run
fi

# The JIT peer needs root or CAP_BPF; without them it says so and the row is not measured.
if [ -x "$bin/jit/jit_peer" ]; then
    step "JIT peer (kernel BPF)" logged jit.txt "${pin[@]}" "$bin/jit/jit_peer" "${jit_args[@]}" \
        --out "$results/jit.tsv"
else
    skipped jit.tsv "jit_peer not built (needs clang and libbpf-dev)"
fi

if [ -x "$loopsim" ] && [ -x /usr/bin/time ]; then
    step "loopsim, a hub with N hosts" logged loopsim_hub.txt "${pin[@]}" \
        bench/loopsim/hub-hosts.sh --loopsim "$loopsim" "${hub_args[@]}"
    if [ "$smoke" = 0 ]; then
        step "loopsim, one simulated hour" logged loopsim_hour.txt "${pin[@]}" bench/loopsim/run.sh \
            --loopsim "$loopsim"
        # A day and 30 days (--smoke of memory.sh); a year takes half a minute more.
        step "loopsim, memory over a long loop" logged loopsim_memory.txt \
            bench/loopsim/memory.sh --loopsim "$loopsim" --smoke
    fi
else
    skipped loopsim_hub.txt "no $loopsim or no /usr/bin/time (package time)"
    skipped loopsim_memory.txt "no $loopsim or no /usr/bin/time (package time)"
fi

if [ "$smoke" = 0 ] && [ -n "$baseline" ]; then
    step "baseline at $baseline" measure_baseline "$baseline"
fi

[ "$daemon" = 1 ] && daemon_steps

echo "load_end: $(cut -d' ' -f1-3 /proc/loadavg)" >>"$results/meta.txt"
if [ "$smoke" = 1 ]; then
    step "report" report "$results/README.md"
else
    step "report" report "$readme"
fi

echo
if [ ${#failed[@]} -gt 0 ]; then
    echo "run-benchmarks: FAILED: ${failed[*]}"
    exit 1
fi
echo "run-benchmarks: results in $results/"
echo "run-benchmarks: done"
