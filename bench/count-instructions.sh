#!/usr/bin/env bash
# count-instructions.sh: instructions per frame of the receive hook, counted
# with callgrind so the figure is the same on a quiet and a noisy machine.
#
# For each frame kind, hook_instructions hands N and then 2N frames to the
# installed hook under `valgrind --tool=callgrind --toggle-collect=check_rcv`
# (only the hook's calls are counted, callees included); the difference over
# N is one frame, without one-time costs (lazy binding, first touches). The
# same is done for the packet-filter peer (--toggle-collect=pcap_offline_filter).
# The hook's count is split by source file: the module's own code (module/)
# and the platform it calls (host kernel, simulated gateway, C library).
# Where `perf stat -e instructions:u` works, whole-program counts of the two
# runs are subtracted as well (they include the driver's loop).
#
#   bench/count-instructions.sh                 every frame kind, N = 2000
#   bench/count-instructions.sh --quick         two kinds, N = 200 (smoke run)
#   bench/count-instructions.sh FRAME...        just these kinds
#   bench/count-instructions.sh --cycles        instead: one probe cycle and one
#                                               recovery burst (bench_probe_cycle, a
#                                               single run right after load)
#   bench/count-instructions.sh --mipsel        instead: the hook as the gateway's CPU
#                                               runs it: the module built freestanding
#                                               for mipsel at -O2 (cmake/module-freestanding.sh
#                                               into DIR/freestanding-O2), check_rcv
#                                               disassembled (no callgrind there: the
#                                               paths are read off the listing)
#   bench/count-instructions.sh --mipsel-run   instead: the instructions the gateway's CPU executes
#                                               per frame: the module built as for --mipsel, linked
#                                               with bench/hook_count_mipsel.cpp (a minimal platform)
#                                               and run under qemu-mipsel one instruction at a time;
#                                               N and 2N frames subtracted, split into the module's
#                                               own, C library calls (memcmp, memset, ...) and the
#                                               platform's (--count default 200)
#   options: --count N, --build-dir DIR (default build-bench), --no-build,
#            --annotate (print the module's source annotated with its counts)
# The callgrind outputs of the 2N runs (with --dump-instr=yes) stay in
# DIR/callgrind/ for callgrind_annotate or KCachegrind.
set -uo pipefail
cd "$(dirname "$0")/.."

count=2000
build_dir=build-bench
build=1
quick=0
annotate=0
cycles=0
mipsel=0
mipsel_run=0
count_given=0
kinds=()
usage() {
    sed -n '2,/^set -uo/p' "$0" | sed '$d; s/^# \{0,1\}//'
}
while [ $# -gt 0 ]; do
    case "$1" in
    --count) count="${2:-}"; count_given=1; shift ;;
    --build-dir) build_dir="${2:-}"; shift ;;
    --no-build) build=0 ;;
    --quick) quick=1 ;;
    --annotate) annotate=1 ;;
    --cycles) cycles=1 ;;
    --mipsel) mipsel=1 ;;
    --mipsel-run) mipsel_run=1 ;;
    -h|--help) usage; exit 0 ;;
    -*) echo "count-instructions: unknown option '$1'" >&2; usage >&2; exit 2 ;;
    *) kinds+=("$1") ;;
    esac
    shift
done
if ! [[ "$count" =~ ^[1-9][0-9]*$ ]] || [ "$count" -gt 500000 ]; then
    echo "count-instructions: --count must be a whole number from 1 to 500000, got '$count'" >&2
    exit 2
fi
if [ -z "$build_dir" ]; then
    echo "count-instructions: --build-dir needs a directory" >&2
    exit 2
fi
per_frame() { # big small n -> (big - small) / n with one decimal
    awk -v a="$1" -v b="$2" -v n="$3" 'BEGIN { printf "%.1f", (a - b) / n }'
}

if [ "$mipsel" = 1 ]; then
    cross=${LOOPDETECT_CROSS:-mipsel-linux-gnu-}
    command -v "${cross}objdump" >/dev/null ||
        { echo "count-instructions: ${cross}objdump not found (apt-get install binutils-mipsel-linux-gnu)" >&2; exit 1; }
    object_dir="$build_dir/freestanding-O2"
    mkdir -p "$object_dir"
    cmake/module-freestanding.sh "$object_dir" -O2 >"$object_dir.log" 2>&1 ||
        { echo "count-instructions: the freestanding mipsel build failed:" >&2; cat "$object_dir.log" >&2; exit 1; }
    printf 'check_rcv in %s/loopdetect.o (mipsel, -O2, kernel code generation)\n\n' "$object_dir"
    listing=$("${cross}objdump" -dr --no-show-raw-insn "$object_dir/loopdetect.o" | awk '/<check_rcv>:/,/^$/')
    [ -n "$listing" ] || { echo "count-instructions: no check_rcv in $object_dir/loopdetect.o" >&2; exit 1; }
    printf '%s\n' "$listing"
    exit 0
fi
if [ "$mipsel_run" = 1 ]; then
    cross=${LOOPDETECT_CROSS:-mipsel-linux-gnu-}
    for tool in "${cross}g++" "${cross}nm" qemu-mipsel; do
        command -v "$tool" >/dev/null ||
            { echo "count-instructions: $tool not found (apt-get install g++-mipsel-linux-gnu qemu-user)" >&2; exit 1; }
    done
    [ "$count_given" = 1 ] || count=200
    [ "$count" -le 20000 ] || { echo "count-instructions: --mipsel-run takes --count up to 20000" >&2; exit 2; }
    out="$build_dir/mipsel-run"
    mkdir -p "$out"
    cmake/module-freestanding.sh "$out" -O2 >"$out.log" 2>&1 ||
        { echo "count-instructions: the freestanding mipsel build failed:" >&2; cat "$out.log" >&2; exit 1; }
    # The driver is an ordinary static program; only the module's objects are
    # kernel code. The map tells where the module's text landed.
    # The driver's buffers keep the length where the module's build loads it;
    # a tree whose platform.hpp has no inline accessor (an older revision, for
    # a baseline) gets the driver's own skb_len instead.
    offset_flag=()
    if grep -q PLATFORM_SKB_LEN_OFFSET module/platform/platform.hpp; then
        offset_flag=(-DPLATFORM_SKB_LEN_OFFSET="${LOOPDETECT_SKB_LEN_OFFSET:-84}")
    fi
    "${cross}g++" -O2 -std=c++20 -march=mips32r2 -fno-pic -mno-abicalls -G 0 -static -no-pie \
        "${offset_flag[@]}" \
        -Imodule -Imodule/platform -Wl,-Map="$out/hook_count_mipsel.map" \
        bench/hook_count_mipsel.cpp "$out/loopdetect.o" -o "$out/hook_count_mipsel" >>"$out.log" 2>&1 ||
        { echo "count-instructions: linking hook_count_mipsel failed:" >&2; cat "$out.log" >&2; exit 1; }
    read -r mod_lo mod_len < <(awk -v o="$out/loopdetect.o" '
        $1 == ".text" && $4 == o { print $2, $3; exit }
        $1 == ".text" && NF == 1 { pending = 1; next }
        pending && $3 == o { print $1, $2; exit } { pending = 0 }' "$out/hook_count_mipsel.map")
    [ -n "${mod_lo:-}" ] || { echo "count-instructions: the module's text is not in the link map" >&2; exit 1; }
    # Address ranges of the C library's string routines and of main (the caller).
    "${cross}nm" -S --defined-only "$out/hook_count_mipsel" | awk '
        $4 ~ /^(__)?(memcmp|memset|memcpy|memmove|bcmp|strlen|strcmp)/ { print "lib", $1, $2 }
        $4 == "main" { print "main", $1, $2 }
        $4 == "check_rcv" { print "entry", $1, 4 }' >"$out/ranges"
    # qemu_count KIND N: "module library platform" instructions executed from
    # each entry into check_rcv until control is back in main.
    qemu_count() {
        local log="$out/$1.$2.log"
        qemu-mipsel -singlestep -d in_asm,exec,nochain -D "$log" "$out/hook_count_mipsel" "$1" "$2" \
            >"$out/$1.$2.out" 2>&1 || { cat "$out/$1.$2.out" >&2; return 1; }
        awk -v lo="$mod_lo" -v len="$mod_len" '
            function hex(s,   i, v) {
                s = tolower(s); sub(/^0x/, "", s); v = 0
                for (i = 1; i <= length(s); i++) v = v * 16 + index("0123456789abcdef", substr(s, i, 1)) - 1
                return v
            }
            FNR == NR { r_kind[FNR] = $1; r_lo[FNR] = hex($2); r_hi[FNR] = hex($2) + hex($3); n = FNR; next }
            /^0x[0-9a-f]+:/ { pc = hex(substr($1, 1, length($1) - 1)); if (!first) first = pc; size[first]++; next }
            /^IN:/ || /^-+$/ || /^$/ { first = 0 }
            /^Trace / {
                split($4, f, "/"); pc = hex(f[2])
                kind = ""
                for (i = 1; i <= n; i++) if (pc >= r_lo[i] && pc < r_hi[i]) { kind = r_kind[i]; break }
                if (kind == "entry") inside = 1
                else if (kind == "main") inside = 0
                if (!inside) next
                k = size[pc] ? size[pc] : 1
                if (pc >= hex(lo) && pc < hex(lo) + hex(len)) m += k
                else if (kind == "lib") l += k
                else p += k
            }
            END { printf "%d %d %d\n", m, l, p }' "$out/ranges" "$log"
        rm -f "$log"
    }
    printf '%d frames per run (and %d), qemu-mipsel one instruction at a time, module from %s\n\n' \
        "$count" $((2 * count)) "$out/loopdetect.o (mipsel, -O2, kernel code generation)"
    printf '%-26s %9s %9s %9s %9s\n' "frame" "hook" "module" "library" "platform"
    printf '%-26s %9s %9s %9s %9s\n' "" "insn/frame" "insn/frame" "insn/frame" "insn/frame"
    failed=0
    [ ${#kinds[@]} -gt 0 ] || kinds=(len60_arp probe_port_already_shut probe_port_not_yet_shut)
    for k in "${kinds[@]}"; do
        if ! a=$(qemu_count "$k" "$count") || ! b=$(qemu_count "$k" $((2 * count))); then
            echo "count-instructions: $k failed under qemu-mipsel" >&2
            failed=1
            continue
        fi
        read -r m1 l1 p1 <<<"$a"
        read -r m2 l2 p2 <<<"$b"
        module=$(per_frame "$m2" "$m1" "$count")
        lib=$(per_frame "$l2" "$l1" "$count")
        plat=$(per_frame "$p2" "$p1" "$count")
        printf '%-26s %9s %9s %9s %9s\n' "$k" \
            "$(per_frame $((m2 + l2 + p2)) $((m1 + l1 + p1)) "$count")" "$module" "$lib" "$plat"
    done
    exit $failed
fi

for tool in valgrind callgrind_annotate; do
    command -v "$tool" >/dev/null || { echo "count-instructions: $tool not found (apt-get install valgrind)" >&2; exit 1; }
done

if [ "$build" = 1 ]; then
    if [ "$build_dir" != build-bench ]; then
        echo "count-instructions: --build-dir other than build-bench needs --no-build" >&2
        exit 2
    fi
    cmake --preset bench >/dev/null || { echo "count-instructions: configuring the bench preset failed" >&2; exit 1; }
    cmake --build "$build_dir" -j "$(nproc 2>/dev/null || echo 2)" --target hook_instructions bench_probe_cycle >/dev/null ||
        { echo "count-instructions: building the drivers failed" >&2; exit 1; }
fi
driver="$build_dir/bench/hook_instructions"
[ -x "$driver" ] || { echo "count-instructions: $driver not found" >&2; exit 1; }

mapfile -t all_kinds < <("$driver" --list)
if [ ${#kinds[@]} -eq 0 ]; then
    if [ "$quick" = 1 ]; then
        kinds=(len60_arp probe_port_already_shut)
        count=200
    else
        kinds=("${all_kinds[@]}")
    fi
fi
for k in "${kinds[@]}"; do
    [[ " ${all_kinds[*]} " == *" $k "* ]] || { echo "count-instructions: unknown frame kind '$k' (known: ${all_kinds[*]})" >&2; exit 2; }
done

out="$build_dir/callgrind"
mkdir -p "$out"

# Print "total module" instructions of a callgrind output file.
split_counts() {
    callgrind_annotate --auto=no --threshold=100 "$1" 2>/dev/null | awk '
        /^ *[0-9][0-9,]* / {
            n = $1; gsub(",", "", n)
            if ($0 ~ /PROGRAM TOTALS/) { total = n; next }
            if ($0 ~ /[ \/]module\//) module += n
        }
        END { printf "%d %d\n", total, module }'
}

if [ "$cycles" = 1 ]; then
    cycle_bin="$build_dir/bench/bench_probe_cycle"
    [ -x "$cycle_bin" ] || { echo "count-instructions: $cycle_bin not found" >&2; exit 1; }
    printf 'one run of each handler right after load, callgrind\n\n'
    printf '%-32s %7s %12s %12s %10s\n' "run" "frames" "all Ir" "module Ir" "module/frame"
    failed=0
    for run in probe_cycle/4ports_untagged probe_cycle/8ports_20vlans \
        recovery_burst/4ports_untagged recovery_burst/8ports_20vlans; do
        case $run in
        probe_cycle/*) handler='send_detect_packet*' ;;
        *) handler='send_cancel_detect_packet*' ;;
        esac
        file="$out/${run//\//.}"
        if ! valgrind --tool=callgrind --callgrind-out-file="$file" --collect-atstart=no \
            --toggle-collect="$handler" "$cycle_bin" --benchmark_filter="^$run\$" \
            --benchmark_min_time=0 >"$file.log" 2>&1; then
            echo "count-instructions: $run failed under callgrind:" >&2
            cat "$file.log" >&2
            failed=1
            continue
        fi
        iterations=$(awk -v r="$run" '$1 == r { print $6 }' "$file.log")
        frames=$(sed -n "s|^$run .*frames=\([0-9.]*\).*|\1|p" "$file.log")
        if [ "$iterations" != 1 ] || [ -z "$frames" ]; then
            echo "count-instructions: $run did not run exactly once (see $file.log)" >&2
            failed=1
            continue
        fi
        read -r total module <<<"$(split_counts "$file")"
        printf '%-32s %7s %12s %12s %10s\n' "$run" "$frames" "$total" "$module" \
            "$(awk -v m="$module" -v f="$frames" 'BEGIN { printf "%.1f", m / f }')"
    done
    exit $failed
fi

perf_ok=0
if command -v perf >/dev/null &&
    perf stat -x, -e instructions:u true 2>&1 >/dev/null | grep -q '^[0-9]'; then
    perf_ok=1
fi

# callgrind N|2N: run the driver, leave the output file, print "total module"
run_callgrind() { # file toggle args...
    local file=$1 toggle=$2; shift 2
    if ! valgrind --tool=callgrind --callgrind-out-file="$file" --dump-instr=yes \
        --collect-atstart=no --toggle-collect="$toggle" "$driver" "$@" >"$file.log" 2>&1; then
        echo "count-instructions: '$driver $*' failed under callgrind:" >&2
        cat "$file.log" >&2
        return 1
    fi
    # Self cost per function with its source file; module code lives in module/.
    split_counts "$file"
}

# Instructions of the whole program (perf), or nothing.
run_perf() {
    perf stat -x, -e instructions:u "$driver" "$@" 2>&1 >/dev/null | awk -F, '/instructions/ { print $1 }'
}


printf '%d frames per run (and %d), callgrind, host build in %s\n\n' "$count" $((2 * count)) "$build_dir"
printf '%-26s %9s %9s %9s %9s %10s %8s %8s' "frame" "hook" "module" "platform" "soc_reads" "filter" "filter/" "filter/"
[ "$perf_ok" = 1 ] && printf ' %11s' "perf hook"
printf '\n%-26s %9s %9s %9s %9s %10s %8s %8s' "" "Ir/frame" "Ir/frame" "Ir/frame" "per frame" "Ir/frame" "hook" "module"
[ "$perf_ok" = 1 ] && printf ' %11s' "Ir/frame"
printf '\n'

failed=0
for k in "${kinds[@]}"; do
    f1="$out/$k.hook.1" f2="$out/$k.hook.2" p1="$out/$k.filter.1" p2="$out/$k.filter.2"
    if ! h1=$(run_callgrind "$f1" check_rcv --frame "$k" --count "$count") ||
        ! h2=$(run_callgrind "$f2" check_rcv --frame "$k" --count $((2 * count))) ||
        ! g1=$(run_callgrind "$p1" pcap_offline_filter --frame "$k" --count "$count" --peer) ||
        ! g2=$(run_callgrind "$p2" pcap_offline_filter --frame "$k" --count $((2 * count)) --peer); then
        failed=1
        continue
    fi
    read -r t1 m1 <<<"$h1"
    read -r t2 m2 <<<"$h2"
    read -r pt1 _ <<<"$g1"
    read -r pt2 _ <<<"$g2"
    hook=$(per_frame "$t2" "$t1" "$count")
    module=$(per_frame "$m2" "$m1" "$count")
    platform=$(per_frame $((t2 - m2)) $((t1 - m1)) "$count")
    filter=$(per_frame "$pt2" "$pt1" "$count")
    reads=$(sed -n 's/.*soc_reads=\([0-9]*\).*/\1/p' "$f2.log")
    reads=$(awk -v r="${reads:-0}" -v n=$((2 * count)) 'BEGIN { printf "%.1f", r / n }')
    ratio=$(awk -v a="$filter" -v b="$hook" 'BEGIN { printf "%.1fx", a / b }')
    ratio_module=$(awk -v a="$filter" -v b="$module" 'BEGIN { printf "%.1fx", a / b }')
    printf '%-26s %9s %9s %9s %9s %10s %8s %8s' "$k" "$hook" "$module" "$platform" "$reads" "$filter" "$ratio" "$ratio_module"
    if [ "$perf_ok" = 1 ]; then
        a=$(run_perf --frame "$k" --count "$count")
        b=$(run_perf --frame "$k" --count $((2 * count)))
        printf ' %11s' "$(per_frame "${b:-0}" "${a:-0}" "$count")"
    fi
    printf '\n'
    if [ "$annotate" = 1 ]; then
        echo "---- $k: module source, instructions of $((2 * count)) frames"
        callgrind_annotate --auto=yes --show-percs=no "$f2" 2>/dev/null | awk '
            /^-- (Auto|User)-annotated source:/ { on = ($0 ~ /source: (.*\/)?module\//) }
            on && !/^ *\. / && !/^-*$/' | head -200
    fi
done

[ "$perf_ok" = 1 ] || echo "(perf stat: instruction counter not available here; callgrind figures only)"
echo "callgrind outputs: $out/<frame>.{hook,filter}.2 (callgrind_annotate --auto=yes FILE)"
exit $failed
