#!/usr/bin/env bash
# check-objects.sh BUILD_DIR - after the kernel build: the detector's C++
# objects may reference only what the seam provides (the C layer's
# definitions, the kernel string routines platform.hpp names, and the code
# the kernel's own flags make every object call), and may carry no section a
# kernel module cannot run (constructors, destructors, unwind or exception
# tables, thread-locals).
set -euo pipefail
build=${1:?usage: check-objects.sh BUILD_DIR}
cd "$build"

mapfile -t cxx_objs < <(find detector-cxx -name '*.o' | sort)
mapfile -t c_objs < <(find . -maxdepth 1 -name '*.o' ! -name 'loopdetect*.o' ! -name seam_check.o | sort)
if [ ${#cxx_objs[@]} -eq 0 ] || [ ${#c_objs[@]} -eq 0 ]; then
    echo "check-objects: no detector or platform objects in $build" >&2
    exit 1
fi

kernel_routines='^(sprintf|sscanf|strsep|strlen|memcmp|memcpy|memset|simple_strtoul)$'
# ftrace entry (x86 __fentry__, MIPS _mcount), retpoline and return thunks,
# stack protector (MIPS reads a global guard)
codegen='^(__fentry__|_mcount|__x86_return_thunk|__x86_indirect_thunk_[a-z0-9]+|__stack_chk_fail|__stack_chk_guard)$'

# Cross builds read the objects with the target's binutils when there are any.
tool() { if command -v "${CROSS_COMPILE:-}$1" >/dev/null 2>&1; then echo "${CROSS_COMPILE:-}$1"; else echo "$1"; fi; }
nm=$(tool nm)
objdump=$(tool objdump)
readelf=$(tool readelf)
machine=$($readelf -h "${cxx_objs[0]}" | sed -n 's/^ *Machine: *//p')

defined_c=$($nm --defined-only -g "${c_objs[@]}" | awk 'NF == 3 {print $3}' | sort -u)
defined_cxx=$($nm --defined-only -g "${cxx_objs[@]}" | awk 'NF == 3 {print $3}' | sort -u)
status=0
for obj in "${cxx_objs[@]}"; do
    while read -r sym; do
        [ -n "$sym" ] || continue
        grep -qxF "$sym" <<<"$defined_cxx" && continue
        grep -qxF "$sym" <<<"$defined_c" && continue
        [[ $sym =~ $kernel_routines || $sym =~ $codegen ]] && continue
        echo "check-objects: $obj references '$sym', which the seam does not provide" >&2
        status=1
    done < <($nm -u "$obj" | awk '{print $2}')
    # Small data (reached through $gp, which a module does not have) and a
    # GOT are what the MIPS module loader cannot place.
    bad=$($objdump -h "$obj" | awk '{print $2}' |
          grep -E '^\.(init_array|fini_array|ctors|dtors|eh_frame|gcc_except_table|tbss|tdata|sdata|sbss|scommon|lit4|lit8|got)' || true)
    if [ -n "$bad" ]; then
        echo "check-objects: $obj has sections a module cannot run: ${bad//$'\n'/ }" >&2
        status=1
    fi
done

# MIPS: a module lies in mapped kernel memory, far from the kernel's own
# code, so every call out of it is a long call (an address built with
# HI16/LO16 and a jalr); a 26-bit jump to a symbol outside the module, a
# $gp-relative or a GOT relocation is one the module loader refuses.
if [[ $machine == *MIPS* ]]; then
    for obj in "${cxx_objs[@]}" "${c_objs[@]}" loopdetect.ko; do
        bad=$($readelf -rW "$obj" | awk '$3 ~ /^R_MIPS_/ && $3 !~ /^R_MIPS_(32|HI16|LO16|26|NONE|PC16)$/ {print $3}' | sort -u)
        far=$($readelf -rW "$obj" | awk '$3 == "R_MIPS_26" {print $5}' | sort -u |
              while read -r sym; do
                  [ -n "$sym" ] || continue
                  $nm "$obj" | awk -v s="$sym" '$NF == s && $(NF-1) == "U" {print s}'
              done)
        if [ -n "$bad$far" ]; then
            echo "check-objects: $obj has relocations the MIPS module loader refuses:" \
                 "${bad//$'\n'/ } ${far:+short calls to ${far//$'\n'/ }}" >&2
            status=1
        fi
    done
    [ $status = 0 ] && echo "check-objects: only long calls and absolute relocations ($machine)"
fi
[ $status = 0 ] && echo "check-objects: ${#cxx_objs[@]} detector objects reference only the seam"
exit $status
