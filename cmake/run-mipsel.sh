#!/usr/bin/env bash
# run-mipsel.sh - everything that proves the sources right on the gateway's
# CPU: the mipsel preset built and every suite run under qemu-user, then the
# module built freestanding with kernel flags, its symbol check (and the
# check's own fault rows), and the footprint report.
#
#   cmake/run-mipsel.sh [-j N]
#
# Installs nothing: needs g++-mipsel-linux-gnu, qemu-user, libgtest-dev
# (GoogleTest sources in /usr/src/googletest), cmake and python3. Exits
# non-zero if any step fails; every step runs regardless, so one report shows
# all of them.
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

jobs=$(nproc 2>/dev/null || echo 2)
while [ $# -gt 0 ]; do
    case "$1" in
    -j)
        [[ "${2:-}" =~ ^[1-9][0-9]*$ ]] || { echo "run-mipsel: -j needs a positive number, got '${2:-}'" >&2; exit 2; }
        jobs=$2
        shift
        ;;
    -h | --help)
        sed -n '2,12s/^# \{0,1\}//p' "$0"
        exit 0
        ;;
    *)
        echo "run-mipsel: unknown argument '$1' (usage: cmake/run-mipsel.sh [-j N])" >&2
        exit 2
        ;;
    esac
    shift
done

missing=()
command -v mipsel-linux-gnu-g++ >/dev/null || missing+=(g++-mipsel-linux-gnu)
command -v qemu-mipsel >/dev/null || missing+=(qemu-user)
[ -f /usr/src/googletest/CMakeLists.txt ] || missing+=(libgtest-dev)
command -v cmake >/dev/null || missing+=(cmake)
command -v python3 >/dev/null || missing+=(python3)
if [ ${#missing[@]} -gt 0 ]; then
    echo "run-mipsel: missing packages: ${missing[*]} (apt-get install ${missing[*]})" >&2
    exit 2
fi

failed=()
summary=()
step() {
    local name=$1
    shift
    local t0=$SECONDS
    echo "---- mipsel: $name"
    if "$@"; then
        summary+=("$(printf '  %-28s passed %5d s' "$name" $((SECONDS - t0)))")
    else
        summary+=("$(printf '  %-28s FAILED %5d s' "$name" $((SECONDS - t0)))")
        failed+=("$name")
    fi
}

build() { cmake --preset mipsel >/dev/null && cmake --build --preset mipsel -j "$jobs"; }
# Suites that pass prove nothing if they were built for the host: every
# program of the build must be a 32-bit little-endian MIPS32r2 o32 binary.
target_check() {
    local prog header bad=0 n=0
    while IFS= read -r prog; do
        header=$(mipsel-linux-gnu-readelf -h "$prog" 2>/dev/null) || continue
        grep -q 'Type:.*EXEC\|Type:.*DYN' <<<"$header" || continue
        n=$((n + 1))
        if ! grep -q 'Class:.*ELF32' <<<"$header" || ! grep -q 'Data:.*little endian' <<<"$header" ||
            ! grep -q 'Machine:.*MIPS' <<<"$header" || ! grep -q 'Flags:.*o32.*mips32r2' <<<"$header"; then
            echo "not a mipsel MIPS32r2 program: $prog" >&2
            bad=1
        fi
    done < <(find "$out" -path '*/CMakeFiles' -prune -o -path "$out/freestanding*" -prune -o \
        -type f -perm -u+x -print)
    [ "$n" -gt 0 ] || { echo "no programs found under $out" >&2; return 1; }
    [ $bad -eq 0 ] && echo "$n programs, all ELF32 little-endian MIPS32r2 o32"
    return $bad
}
# The test preset fails a run that finds no tests and lets death tests fork
# without re-executing the binary (qemu-user cannot exec a foreign one).
suites() { ctest --preset mipsel -j "$jobs"; }
out=$root/build-mipsel

step "configure + build" build
if [ ${#failed[@]} -eq 0 ]; then
    step "programs are mipsel" target_check
    step "suites under qemu-mipsel" suites
else
    summary+=("  suites under qemu-mipsel     not run (build failed)")
    failed+=("suites under qemu-mipsel")
fi
step "freestanding module" cmake/module-freestanding.sh "$out/freestanding"
step "freestanding, -mlong-calls" cmake/module-freestanding.sh "$out/freestanding-long-calls" -mlong-calls
step "symbol check fault rows" cmake/check-module-symbols-selftest.sh
if [ -f "$out/freestanding/loopdetect.o" ]; then
    footprint=("$out/freestanding")
    [ -f "$out/freestanding-long-calls/loopdetect.o" ] && footprint+=("$out/freestanding-long-calls")
    step "footprint" cmake/module-footprint.sh "${footprint[@]}"
fi

echo "---- mipsel summary"
printf '%s\n' "${summary[@]}"
if [ ${#failed[@]} -gt 0 ]; then
    echo "run-mipsel: FAILED: ${failed[*]}"
    exit 1
fi
echo "run-mipsel: all passed"
