#!/usr/bin/env bash
# footprint.sh BUILD_DIR - text, data and bss of a built loopdetect.ko, the
# detector's own objects and the C layer apart, as size(1) counts them (text
# includes read-only data and, on MIPS, the ABI records of each object).
# Prints a Markdown table. Reads the objects with the target's binutils when
# CROSS_COMPILE names them.
#
#   backends/linux_kernel/footprint.sh build/linux_kernel/6.1.0-50-4kc-malta
#   CROSS_COMPILE=mipsel-linux-gnu- backends/linux_kernel/footprint.sh DIR
set -euo pipefail
build=${1:?usage: footprint.sh BUILD_DIR}
cd "$build"
[ -f loopdetect.ko ] || { echo "footprint: no loopdetect.ko in $build (build it first)" >&2; exit 2; }

size=${CROSS_COMPILE:-}size
command -v "$size" >/dev/null 2>&1 || size=size

mapfile -t cxx_objs < <(find detector-cxx -name '*.o' | sort)
mapfile -t c_objs < <(find . -maxdepth 1 -name '*.o' ! -name 'loopdetect*.o' ! -name seam_check.o |
                      sed 's|^\./||' | sort)

# row LABEL FILE...: the sums of text, data and bss over FILE...
row() {
    local label=$1
    shift
    "$size" "$@" | awk -v l="$label" 'NR > 1 { t += $1; d += $2; b += $3 }
        END { printf "| %-40s | %6d | %6d | %6d |\n", l, t, d, b }'
}

echo "| part                                     |   text |   data |    bss |"
echo "|------------------------------------------|-------:|-------:|-------:|"
for o in "${cxx_objs[@]}"; do row "${o#detector-cxx/}" "$o"; done
row "**detector, ${#cxx_objs[@]} objects**" "${cxx_objs[@]}"
for o in "${c_objs[@]}"; do row "$o" "$o"; done
row "**C layer, ${#c_objs[@]} objects**" "${c_objs[@]}"
row "module records (loopdetect.mod.o)" loopdetect.mod.o
row "**loopdetect.ko**" loopdetect.ko
