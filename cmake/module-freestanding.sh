#!/usr/bin/env bash
# module-freestanding.sh - build the module alone for the gateway's CPU the way
# its kernel builds a module (freestanding, no libraries, no PIC, no small
# data, -Os), link the objects with `ld -r` as a loadable module, and check
# that they reference nothing but what platform.hpp declares.
#
#   cmake/module-freestanding.sh [-C MODULE_DIR] [OUTDIR [EXTRA_FLAG...]]
#
# MODULE_DIR defaults to the repository's module/ (another tree with the same
# layout, platform/platform.hpp included, can be checked instead); OUTDIR defaults to build-mipsel/freestanding; extra flags are added to the
# compile (-mlong-calls gives the code a module loaded far from the kernel's
# text needs). Leaves OUTDIR/obj/<folder>/<file>.o, OUTDIR/loopdetect.o and
# OUTDIR/flags (the extra flags, for the footprint report); exits non-zero
# when a source does not compile (warnings are errors) or the check fails.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
moddir=$root/module
if [ "${1:-}" = "-C" ]; then
    [ $# -ge 2 ] || { echo "module-freestanding: -C needs a directory" >&2; exit 2; }
    moddir=$(cd "$2" && pwd) || { echo "module-freestanding: no directory $2" >&2; exit 2; }
    shift 2
fi
out=${1:-$root/build-mipsel/freestanding}
shift || true
extra_flags=("$@")
cross=${LOOPDETECT_CROSS:-mipsel-linux-gnu-}

# Kernel-style code generation for a MIPS32r2 Linux module:
#  -fno-pic -mno-abicalls -G 0   absolute addressing, no GOT, no $gp-relative data
#  -msoft-float                  no FPU in kernel context: any float use shows
#                                up as a libgcc call the check rejects
#  -nostdinc                     no system headers at all
#  -fno-strict-aliasing -fno-strict-overflow -fno-delete-null-pointer-checks
#  -fno-common -fconserve-stack -fno-allow-store-data-races
#                                what every kernel compiles every file with,
#                                whatever its configuration: no type-based
#                                alias analysis, signed and pointer arithmetic
#                                that wraps, null checks kept, no common
#                                symbols, small frames, no invented stores
#  -fno-move-loop-invariants     the gateway's build of the module (Kbuild does
#                                the same for MIPS): the RTL pass that hoists
#                                invariant addresses out of loops keeps each in
#                                a callee-saved register across the loop's
#                                calls, a save and a restore apiece, to spare a
#                                two-instruction address per pass; the loops
#                                that call out (parameter rows, ports, VLAN
#                                entries) run at most twenty passes, and the
#                                receive hook executes the same instructions
#                                either way
# A kernel build supplies where its sk_buff keeps the length (platform.hpp
# loads it in place); this stands in for the gateway kernel's
# offsetof(struct sk_buff, len) (84 is the 32-bit MIPS kernel's that the VM
# test builds against). Any offset a load's 16-bit displacement
# reaches gives the same code. LOOPDETECT_SKB_LEN_OFFSET sets another.
skb_len_offset=${LOOPDETECT_SKB_LEN_OFFSET:-84}
module_flags=(
    -march=mips32r2 -std=c++20 -Os -DPLATFORM_SKB_LEN_OFFSET="$skb_len_offset"
    -ffreestanding -fno-exceptions -fno-rtti -nostdlib -nostdinc
    -fno-threadsafe-statics -fno-asynchronous-unwind-tables -fno-stack-protector
    -fno-pic -mno-abicalls -G 0 -msoft-float
    -fno-strict-aliasing -fno-strict-overflow -fno-delete-null-pointer-checks
    -fno-common -fconserve-stack -fno-allow-store-data-races
    -fno-move-loop-invariants
    -Wall -Wextra -Werror
)
includes=(-I"$moddir" -I"$moddir/platform")

command -v "${cross}g++" >/dev/null || {
    echo "module-freestanding: ${cross}g++ not found (package g++-mipsel-linux-gnu)" >&2
    exit 2
}

mapfile -t sources < <(cd "$moddir" && find . -name '*.cpp' -printf '%P\n' | sort)
if [ ${#sources[@]} -eq 0 ]; then
    echo "module-freestanding: no module sources under $moddir" >&2
    exit 2
fi

rm -rf "$out/obj" "$out/loopdetect.o"
mkdir -p "$out/obj"
echo "${extra_flags[*]}" >"$out/flags"
objects=()
status=0
for src in "${sources[@]}"; do
    obj=$out/obj/${src%.cpp}.o
    mkdir -p "$(dirname "$obj")"
    if ! "${cross}g++" "${module_flags[@]}" "${extra_flags[@]}" "${includes[@]}" -c "$moddir/$src" -o "$obj"; then
        echo "module-freestanding: $src does not compile freestanding for mipsel" >&2
        status=1
        continue
    fi
    objects+=("$obj")
done
[ $status -eq 0 ] || exit 1

"${cross}ld" -r -o "$out/loopdetect.o" "${objects[@]}"
echo "freestanding module${extra_flags[*]:+ (${extra_flags[*]})}: ${#objects[@]} objects -> $out/loopdetect.o"

python3 "$root/cmake/check_module_symbols.py" --cross "$cross" \
    --header "$moddir/platform/platform.hpp" \
    --cxxflag=-std=c++20 --cxxflag=-ffreestanding --cxxflag=-nostdinc \
    --cxxflag=-DPLATFORM_SKB_LEN_OFFSET="$skb_len_offset" \
    "${objects[@]}"
