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
# ftrace entry, retpoline and return thunks, stack protector
codegen='^(__fentry__|__x86_return_thunk|__x86_indirect_thunk_[a-z0-9]+|__stack_chk_fail)$'

defined_c=$(nm --defined-only -g "${c_objs[@]}" | awk 'NF == 3 {print $3}' | sort -u)
defined_cxx=$(nm --defined-only -g "${cxx_objs[@]}" | awk 'NF == 3 {print $3}' | sort -u)
status=0
for obj in "${cxx_objs[@]}"; do
    while read -r sym; do
        [ -n "$sym" ] || continue
        grep -qxF "$sym" <<<"$defined_cxx" && continue
        grep -qxF "$sym" <<<"$defined_c" && continue
        [[ $sym =~ $kernel_routines || $sym =~ $codegen ]] && continue
        echo "check-objects: $obj references '$sym', which the seam does not provide" >&2
        status=1
    done < <(nm -u "$obj" | awk '{print $2}')
    bad=$(objdump -h "$obj" | awk '{print $2}' |
          grep -E '^\.(init_array|fini_array|ctors|dtors|eh_frame|gcc_except_table|tbss|tdata)' || true)
    if [ -n "$bad" ]; then
        echo "check-objects: $obj has sections a module cannot run: ${bad//$'\n'/ }" >&2
        status=1
    fi
done
[ $status = 0 ] && echo "check-objects: ${#cxx_objs[@]} detector objects reference only the seam"
exit $status
