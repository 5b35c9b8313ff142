#!/usr/bin/env bash
# check-module-symbols-selftest.sh - the freestanding check must reject what a
# kernel module cannot have. Each row builds a one-file module against the
# real platform.hpp with the real flags (module-freestanding.sh) and expects
# the check to fail naming the fault; the clean row must pass, macros of the
# header (jiffies, spin_lock_irqsave) included. Two rows add a line to a copy
# of the header: a routine it gains is allowed at once (the list is the
# header), and a declaration the check cannot read stops it with an error.
# SELFTEST_VERBOSE=1 shows every report.
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# name | expected exit status | text the report must contain |
#   line added to the header copy | source
cases=(
"clean|0|nothing else referenced||
#include \"platform.hpp\"
static spinlock_t lock;
static unsigned char frame[6];
extern \"C\" u32 demo_tick(const unsigned char *mac) {
    unsigned long flags;
    spin_lock_irqsave(&lock, flags);
    memcpy(frame, mac, sizeof(frame));
    spin_unlock_irqrestore(&lock, flags);
    printk(\"tick %u\\n\", jiffies);
    return jiffies + 5 * HZ;
}"
"libc routine the header lacks|1|undefined symbol strcpy (not declared in platform.hpp)||
#include \"platform.hpp\"
extern \"C\" char *strcpy(char *, const char *);
extern \"C\" void demo_name(char *dst) { strcpy(dst, \"untagged\"); }"
"kernel variable the header lacks|1|undefined symbol loops_per_jiffy||
#include \"platform.hpp\"
extern \"C\" unsigned long loops_per_jiffy;
extern \"C\" unsigned long demo_lpj(void) { return loops_per_jiffy; }"
"operator new|1|undefined symbol _Znwj (operator new)||
extern \"C\" int *demo_alloc(void) { return new int(1); }"
"static constructor|1|section .init_array||
#include \"platform.hpp\"
struct counter { u32 v; counter() : v(soc_read32(0xBFB00064)) {} };
counter demo_counter;"
"dynamically initialised local static|1|guard variable of a dynamically initialised static||
#include \"platform.hpp\"
extern \"C\" u32 demo_family(void) { static u32 family = soc_read32(0xBFB00064) >> 16; return family; }"
"64-bit division|1|undefined symbol __udivdi3 (compiler runtime helper (libgcc))||
#include \"platform.hpp\"
extern \"C\" u64 demo_div(u64 a, u64 b) { return a / b; }"
"floating point|1|(compiler runtime helper (libgcc))||
#include \"platform.hpp\"
extern \"C\" u32 demo_scale(u32 ticks) { return static_cast<u32>(ticks * 0.01f); }"
"routine the header gains|0|nothing else referenced|char *strcpy(char *dst, const char *src);|
#include \"platform.hpp\"
extern \"C\" void demo_name(char *dst) { strcpy(dst, \"untagged\"); }"
"declaration the check cannot read|2|cannot parse declaration in platform.hpp|int (*(*demo_table)(int))[4];|
#include \"platform.hpp\"
extern \"C\" int demo_zero(void) { return 0; }"
)

failed=0
n=0
for row in "${cases[@]}"; do
    IFS='|' read -r name want_rc want_text header_line _ <<<"$row"
    src=${row#*|*|*|*|}
    n=$((n + 1))
    mod=$scratch/case$n
    mkdir -p "$mod/platform" "$mod/detector"
    cp "$root/module/platform/platform.hpp" "$mod/platform/"
    if [ -n "$header_line" ]; then
        grep -q '^PLATFORM_END$' "$mod/platform/platform.hpp" || {
            echo "selftest: platform.hpp has no PLATFORM_END line to add '$name' before" >&2
            exit 2
        }
        sed -i "s|^PLATFORM_END\$|$header_line\nPLATFORM_END|" "$mod/platform/platform.hpp"
    fi
    printf '%s\n' "$src" >"$mod/detector/demo.cpp"
    report=$("$root/cmake/module-freestanding.sh" -C "$mod" "$mod/out" 2>&1)
    rc=$?
    [ -z "${SELFTEST_VERBOSE:-}" ] || printf '== %s: exit %d\n%s\n' "$name" "$rc" "$report"
    if [ "$rc" -ne "$want_rc" ] || ! grep -qF -- "$want_text" <<<"$report"; then
        echo "selftest FAILED: $name: exit $rc (want $want_rc), report must contain '$want_text':"
        sed 's/^/    /' <<<"$report"
        failed=1
    fi
done
[ $failed -eq 0 ] && echo "symbol check selftest: ${#cases[@]} rows, each rejected or accepted as it must be"
exit $failed
