#!/usr/bin/env bash
# module-footprint.sh - text, data and bss of the freestanding mipsel module,
# per source file and in total, as size(1) of the cross binutils counts them
# (text includes read-only data and the 48 bytes of MIPS ABI records per
# object). Prints a Markdown table that the README quotes.
#
#   cmake/module-footprint.sh OUTDIR [OUTDIR...]
#
# Each OUTDIR is one run of module-freestanding.sh; the first gets the table
# per file, every one a total row labelled with its extra flags. The goals are
# reported, not enforced: a larger module is a finding, not a broken build.
set -euo pipefail

size=${LOOPDETECT_CROSS:-mipsel-linux-gnu-}size
nm=${LOOPDETECT_CROSS:-mipsel-linux-gnu-}nm
text_goal=$((12 * 1024))
data_goal=$((4 * 1024))

if [ $# -eq 0 ]; then
    echo "usage: $0 OUTDIR [OUTDIR...]  (directories written by module-freestanding.sh)" >&2
    exit 2
fi
for dir in "$@"; do
    if [ ! -f "$dir/loopdetect.o" ]; then
        echo "module-footprint: $dir/loopdetect.o missing: run cmake/module-freestanding.sh $dir first" >&2
        exit 2
    fi
done

# "text data bss" of one object.
sizes() { "$size" -B "$1" | awk 'NR == 2 { print $1, $2, $3 }'; }
row() { printf '| %-34s | %6d | %6d | %6d | %8d |\n' "$1" "$2" "$3" "$4" $(($3 + $4)); }

first=$1
echo "Module footprint, mipsel MIPS32r2, freestanding -Os (bytes, ${size##*/}):"
echo
printf '| %-34s | %6s | %6s | %6s | %8s |\n' "object" "text" "data" "bss" "data+bss"
printf '|%s|%s:|%s:|%s:|%s:|\n' "------------------------------------" "-------" "-------" "-------" "---------"
while IFS= read -r obj; do
    read -r t d b < <(sizes "$obj")
    row "${obj#"$first"/obj/}" "$t" "$d" "$b"
done < <(find "$first/obj" -name '*.o' | sort)
for dir in "$@"; do
    flags=$(cat "$dir/flags" 2>/dev/null || true)
    read -r t d b < <(sizes "$dir/loopdetect.o")
    row "**module, ld -r**${flags:+ ($flags)}" "$t" "$d" "$b"
done
echo

read -r t d b < <(sizes "$first/loopdetect.o")
verdict() { if [ "$1" -lt "$2" ]; then echo "met"; else echo "NOT met"; fi; }
echo "Goal text < $text_goal: $(verdict "$t" "$text_goal") ($t); data+bss < $data_goal: $(verdict $((d + b)) "$data_goal") ($((d + b)))"
echo
echo "Largest symbols (bytes):"
"$nm" -S --size-sort -C "$first/loopdetect.o" | awk '$3 ~ /^[TtDdBbRr]$/' | tail -n 10 | tac |
    while read -r _ sz kind name; do printf '  %6d %s %s\n' "$((16#$sz))" "$kind" "$name"; done
