#!/usr/bin/env bash
# run-vm-test.sh - loopdetect.ko in a distribution kernel, in a VM.
#
# Two machines run the same guest script:
#   x86_64  the installed linux-image-amd64 kernel, two CPUs (KVM when
#           /dev/kvm works, else TCG);
#   mipsel  the distribution's 32-bit little-endian MIPS kernel for the
#           Malta board (downloaded and unpacked by fetch-mipsel.sh into a
#           cache, nothing installed), two 34Kc CPUs under TCG.
# Builds the module against that kernel's headers, builds an initramfs
# (busybox, iproute2 with its libraries, the kernel modules the test network
# needs, loopdetect.ko, the guest scripts), boots it and collects one result
# line per check from the guest:
#
#   RESULT ok <name> [detail]
#   RESULT fail <name> <what was wrong>
#
# On top of the guest's checks the host reads the whole kernel log for oops,
# BUG, WARNING, lockups and stalls. A failure to build, to boot, or to finish
# within the time limit is a failed check with its reason; a guest that hangs
# is killed at the limit. Exit 0 only when every check passed. On a failure
# the guest's console, results and the build log are kept in
# build/vm/<machine>/.
#
#   tests/vm/run-vm-test.sh [--machine x86_64|mipsel] [--kver VERSION]
#                           [--accel auto|kvm|tcg] [--timeout SECONDS]
#                           [--ko FILE] [--append TEXT] [--soak SECONDS]
#                           [--keep] [--verbose]
#
#   --kver VERSION  x86_64: test this installed kernel release
#   --ko FILE       test this loopdetect.ko (built for the machine's kernel)
#                   instead of building one
#   --append TEXT   more kernel parameters for the guest
#   --soak SECONDS  after the checks, the module under random load for this
#                   long (guest-soak.sh; default 60, 0 for none)
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)

machine=x86_64
kver=""
ko=""
accel=auto
timeout_s=""
keep=0
verbose=0
append=""
soak_s=60
usage() {
    sed -n '2,/^set -uo/p' "$0" | sed -e '/^set -uo/d' -e 's/^# \{0,1\}//'
}
while [ $# -gt 0 ]; do
    case "$1" in
    --machine) machine=${2:?--machine needs x86_64 or mipsel}; shift ;;
    --kver) kver=${2:?--kver needs a kernel release}; shift ;;
    --accel) accel=${2:?--accel needs auto, kvm or tcg}; shift ;;
    --timeout) timeout_s=${2:?--timeout needs seconds}; shift ;;
    --ko) ko=${2:?--ko needs a file}; shift ;;
    --soak) soak_s=${2:?--soak needs seconds}; shift ;;
    --append) append=${2?--append needs kernel parameters}; shift ;;
    --keep) keep=1 ;;
    --verbose) verbose=1 ;;
    -h|--help) usage; exit 0 ;;
    *) echo "run-vm-test: unknown argument '$1' (see --help)" >&2; exit 2 ;;
    esac
    shift
done
[[ $soak_s =~ ^[0-9]+$ ]] && [ "$soak_s" -le 86400 ] || { echo "run-vm-test: --soak needs a whole number of seconds up to 86400, not '$soak_s'" >&2; exit 2; }
case "$machine" in x86_64|mipsel) ;; *) echo "run-vm-test: --machine must be x86_64 or mipsel, not '$machine'" >&2; exit 2 ;; esac
[ "$machine" = mipsel ] && [ -n "$kver" ] && { echo "run-vm-test: --kver is for x86_64; the mipsel kernel is the distribution's current one" >&2; exit 2; }
[ "$machine" = mipsel ] && [ "$accel" = kvm ] && { echo "run-vm-test: the mipsel guest runs under TCG only" >&2; exit 2; }
case "$accel" in auto|kvm|tcg) ;; *) echo "run-vm-test: --accel must be auto, kvm or tcg, not '$accel'" >&2; exit 2 ;; esac
if [ -n "$timeout_s" ] && { ! [[ $timeout_s =~ ^[0-9]+$ ]] || [ "$timeout_s" -lt 60 ]; }; then
    echo "run-vm-test: --timeout needs a whole number of seconds, at least 60, not '$timeout_s'" >&2
    exit 2
fi

t_start=$SECONDS
work=$(mktemp -d /tmp/loopdetect-vm.XXXXXX)
qemu_pid=""
cleanup() {
    [ -n "$qemu_pid" ] && kill "$qemu_pid" 2>/dev/null
    if [ "$keep" = 1 ]; then echo "vm-test: work directory kept: $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
# keep_logs: what there is of the run's logs goes to build/vm/<machine>/.
keep_logs() {
    local logs=$repo/build/vm/$machine f
    rm -rf "$logs" && mkdir -p "$logs" || return
    for f in console.txt results.txt checks.txt qemu.log build.log fetch.log; do
        [ -s "$work/$f" ] && cp "$work/$f" "$logs/"
    done
    echo "vm-test: guest console, results and logs kept in $logs"
}
fail_setup() {
    echo "RESULT fail $1 $2"
    keep_logs
    echo "vm-test: FAILED ($1): $2"
    exit 1
}

# ---- what is needed ------------------------------------------------------------
need_tool() { command -v "$1" >/dev/null 2>&1 || fail_setup prerequisites "$1 not found (package $2)"; }
need_tool cpio cpio
need_tool gzip gzip
need_tool make make
need_tool readelf binutils
need_tool modinfo kmod
if [ "$machine" = x86_64 ]; then
    if [ -z "$kver" ]; then
        kver=$(dpkg-query -W -f='${Depends}' linux-image-amd64 2>/dev/null |
               sed -n 's/^linux-image-\([^ ,]*\).*/\1/p')
    fi
    [ -n "$kver" ] || fail_setup prerequisites "linux-image-amd64 is not installed (apt-get install linux-image-amd64 linux-headers-amd64)"
    sysroot=""
    vmlinuz=/boot/vmlinuz-$kver
    moddir=/lib/modules/$kver
    kdir=$moddir/build
    make_args=(KVER="$kver")
    qemu="qemu-system-x86_64"
    need_tool "$qemu" qemu-system-x86
    need_tool ip iproute2
    need_tool tc iproute2
    need_tool bridge iproute2
    need_tool busybox busybox-static
    busybox=$(readlink -f "$(command -v busybox)")
    iproute=("$(command -v ip)" "$(command -v tc)" "$(command -v bridge)") # paths in /
    cpus_text="2 CPUs"
    cc=gcc
else
    qemu="qemu-system-mipsel"
    need_tool "$qemu" qemu-system-mips
    need_tool mipsel-linux-gnu-gcc gcc-mipsel-linux-gnu
    need_tool mipsel-linux-gnu-g++ g++-mipsel-linux-gnu
    need_tool depmod kmod
    need_tool apt-get apt
    echo "== the mipsel kernel and guest user space (cached)"
    fetched=$("$here/fetch-mipsel.sh" 2>"$work/fetch.log") || {
        cat "$work/fetch.log"
        fail_setup prerequisites "the mipsel kernel could not be fetched (log above)"
    }
    kver=$(sed -n 's/^KVER=//p' <<<"$fetched")
    sysroot=$(sed -n 's/^ROOT=//p' <<<"$fetched")
    vmlinuz=$sysroot/boot/vmlinuz-$kver
    moddir=$sysroot/lib/modules/$kver
    kdir=$sysroot/usr/src/linux-headers-$kver
    make_args=(KDIR="$kdir" ARCH=mips CROSS_COMPILE=mipsel-linux-gnu-)
    busybox=$sysroot/bin/busybox
    iproute=(/sbin/ip /sbin/tc /sbin/bridge) # paths in $sysroot
    cpus_text="2 CPUs (Malta, 34Kf)"
    cc=mipsel-linux-gnu-gcc
fi
[ -r "$vmlinuz" ] || fail_setup prerequisites "no readable kernel image $vmlinuz"
[ -r "$moddir/modules.dep" ] || fail_setup prerequisites "no module tree $moddir"
[ -f "$kdir/Makefile" ] || fail_setup prerequisites "no headers for $kver at $kdir"
if readelf -l "$busybox" 2>/dev/null | grep -q 'program interpreter'; then
    fail_setup prerequisites "$busybox is dynamically linked; the initramfs needs busybox-static"
fi

# ---- the module ------------------------------------------------------------------
t0=$SECONDS
if [ -n "$ko" ]; then
    [ -f "$ko" ] || fail_setup build "--ko $ko: no such file"
    ko_release=$(modinfo -F vermagic "$ko" 2>/dev/null | awk '{print $1}')
    [ "$ko_release" = "$kver" ] || fail_setup build "--ko $ko is built for '${ko_release:-?}', not $kver"
else
    echo "== building loopdetect.ko for $kver"
    build_dir=$repo/build/linux_kernel/$kver
    if ! make -C "$repo/backends/linux_kernel" "${make_args[@]}" BUILD_DIR="$build_dir" >"$work/build.log" 2>&1; then
        tail -n 40 "$work/build.log"
        fail_setup build "loopdetect.ko did not build against $kdir (log above)"
    fi
    grep '^check-objects:' "$work/build.log"
    ko=$build_dir/loopdetect.ko
    [ -f "$ko" ] || fail_setup build "the build reported success but left no $ko"
fi
t_build=$((SECONDS - t0))

# ---- the initramfs ------------------------------------------------------------------
echo "== building the initramfs"
stage=$work/root
mkdir -p "$stage"/{bin,sbin,usr/bin,usr/sbin,dev,proc,sys,run,tmp,etc,lib/modules,var}
# The guest's /init makes busybox's links itself (guest-init.sh); busybox
# can only run on its own machine.
cp "$busybox" "$stage/bin/busybox"
ln -s busybox "$stage/bin/sh"

# iproute2 with the shared libraries it links to, and the loader, from the
# machine's own root (/ for x86_64, the unpacked packages for mipsel).
triplet=$machine-linux-gnu
declare -A lib_done=()
# in_root PATH: PATH with its symbolic links followed inside the machine's
# root (an absolute link in the unpacked packages means that root, not ours).
in_root() {
    local p=$1 t n=0
    while [ -L "$sysroot$p" ] && [ $n -lt 20 ]; do
        t=$(readlink "$sysroot$p")
        case "$t" in /*) p=$t ;; *) p=$(dirname "$p")/$t ;; esac
        n=$((n + 1))
    done
    echo "$p"
}
find_lib() {
    local d
    for d in "/lib/$triplet" "/usr/lib/$triplet" /lib /usr/lib /lib64; do
        [ -e "$sysroot$(in_root "$d/$1")" ] && { echo "$d/$1"; return 0; }
    done
    return 1
}
copy_in() { # copy_in PATH: the file PATH of the machine's root to the same place in the initramfs
    mkdir -p "$stage$(dirname "$1")" && cp "$sysroot$(in_root "$1")" "$stage$1"
}
copy_libs_of() {
    local elf so path interp
    elf=$sysroot$(in_root "$1")
    interp=$(readelf -lW "$elf" | sed -n 's/.*Requesting program interpreter: \(.*\)]$/\1/p')
    if [ -n "$interp" ] && [ -z "${lib_done[$interp]:-}" ]; then
        lib_done[$interp]=1
        copy_in "$interp" || return 1
    fi
    for so in $(readelf -dW "$elf" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p'); do
        [ -n "${lib_done[$so]:-}" ] && continue
        lib_done[$so]=1
        path=$(find_lib "$so") || { echo "no $so for $1 under ${sysroot:-/}" >&2; return 1; }
        copy_in "$path" && copy_libs_of "$path" || return 1
    done
}
for bin in "${iproute[@]}"; do
    mkdir -p "$stage/sbin" && cp "$sysroot$(in_root "$bin")" "$stage/sbin/$(basename "$bin")" &&
        copy_libs_of "$bin" || fail_setup initramfs "cannot copy $bin with its libraries"
done

# Kernel modules with their dependencies, in load order (dependencies first).
declare -A mod_done=()
mod_order=()
mod_path() { # module name -> path relative to $moddir
    local name=${1//-/_}
    awk -F: -v n="$name" '{ p=$1; b=p; sub(/.*\//, "", b); sub(/\.ko(\..*)?$/, "", b); gsub(/-/, "_", b);
                             if (b == n) { print p; exit } }' "$moddir/modules.dep"
}
add_module() {
    local rel=$1 dep
    [ -n "${mod_done[$rel]:-}" ] && return 0
    mod_done[$rel]=1
    for dep in $(awk -F: -v p="$rel" '$1 == p { print $2 }' "$moddir/modules.dep"); do
        add_module "$dep" || return 1
    done
    mod_order+=("$rel")
}
needed=(veth sch_ingress cls_u32 act_mirred bridge)
for dep in $(modinfo -F depends "$ko" | tr ',' ' '); do needed+=("$dep"); done
for m in "${needed[@]}"; do
    if grep -qE "/${m//_/[-_]}\.ko" "$moddir/modules.builtin" 2>/dev/null; then continue; fi
    rel=$(mod_path "$m")
    [ -n "$rel" ] || fail_setup initramfs "kernel module $m not found in $moddir"
    add_module "$rel" || fail_setup initramfs "dependencies of $m not resolvable"
done
: >"$stage/lib/modules/load-order"
if [ "$machine" = mipsel ]; then
    # Test support for the emulator's lost compare interrupts, loaded first.
    nudge=$work/compare_nudge
    mkdir -p "$nudge" && ln -sf "$here/compare_nudge/compare_nudge.c" "$nudge/" &&
        echo 'obj-m := compare_nudge.o' >"$nudge/Kbuild" &&
        make -C "$kdir" ARCH=mips CROSS_COMPILE=mipsel-linux-gnu- M="$nudge" modules \
            >>"$work/build.log" 2>&1 ||
        fail_setup build "compare_nudge.ko did not build (build log kept)"
    cp "$nudge/compare_nudge.ko" "$stage/lib/modules/" &&
        echo compare_nudge.ko >>"$stage/lib/modules/load-order"
fi
for rel in "${mod_order[@]}"; do
    name=$(basename "$rel")
    case "$name" in
    *.ko) cp "$moddir/$rel" "$stage/lib/modules/$name" ;;
    *.ko.xz) xz -dc "$moddir/$rel" >"$stage/lib/modules/${name%.xz}"; name=${name%.xz} ;;
    *.ko.zst) zstd -qdc "$moddir/$rel" >"$stage/lib/modules/${name%.zst}"; name=${name%.zst} ;;
    *) fail_setup initramfs "unknown module format $rel" ;;
    esac
    echo "$name" >>"$stage/lib/modules/load-order"
done
cp "$ko" "$stage/lib/modules/loopdetect.ko"
cp "$here/guest-init.sh" "$stage/init"
cp "$here/guest-lib.sh" "$here/guest-test.sh" "$here/guest-soak.sh" "$stage/"
chmod +x "$stage/init" "$stage/guest-test.sh" "$stage/guest-soak.sh"
# The soak's frame generator and control-file writer, static for the guest.
"$cc" -static -O2 -Wall -o "$stage/soak" "$here/soak/soak.c" >>"$work/build.log" 2>&1 ||
    fail_setup build "the soak program did not build with $cc -static (build log kept)"
(cd "$stage" && find . | cpio -o -H newc --quiet) | gzip -1 >"$work/initramfs.gz" ||
    fail_setup initramfs "cpio/gzip failed"

# ---- the VM ---------------------------------------------------------------------------
console=$work/console.log
results=$work/results.log
# run_vm ACCEL LIMIT [BOOT_LIMIT]: boot under qemu, kill it after LIMIT
# seconds; with BOOT_LIMIT, give up (status 3) when the kernel has not
# printed its banner by then. Sets qemu_rc, timed_out, t_vm.
run_vm() {
    local accel=$1 limit=$2 boot_limit=${3:-} t0 args
    local kernel_args=""
    if [ "$machine" = mipsel ]; then
        # The Malta board with a MIPS32r2 multi-threading core: two CPUs.
        # One host thread runs both VPEs: with a thread each, the emulation
        # of dvpe/evpe (which the kernel's inter-CPU interrupts use) now and
        # then leaves both halted for good. Run so, the two VPEs' cycle
        # counters (the MIPS clocksource, read on whichever CPU asks) end up
        # apart by the emulator's time slices, and time read on one CPU and
        # then the other jumps: the guest keeps time in jiffies instead.
        args=(-M malta -cpu 34Kf -accel "tcg,thread=single" -m 256)
        kernel_args="clocksource=jiffies"
    elif [ "$accel" = kvm ]; then
        args=(-accel kvm -cpu host -m 512)
    else
        args=(-accel tcg -m 512)
    fi
    : >"$console"
    : >"$results"
    t0=$SECONDS
    # The guest's own watchdog fires well before ours.
    "$qemu" -nodefaults -no-reboot -display none -monitor none \
        "${args[@]}" -smp 2 \
        -kernel "$vmlinuz" -initrd "$work/initramfs.gz" \
        -append "console=ttyS0 rdinit=/init panic=-1 vmtest.limit=$((limit - 40)) vmtest.soak=$soak_s $kernel_args $append" \
        -serial "file:$console" -serial "file:$results" -nic none \
        </dev/null >"$work/qemu.log" 2>&1 &
    qemu_pid=$!
    timed_out=0
    while kill -0 "$qemu_pid" 2>/dev/null; do
        if [ -n "$boot_limit" ] && [ $((SECONDS - t0)) -ge "$boot_limit" ] &&
            ! grep -aq 'Linux version' "$console"; then
            kill -9 "$qemu_pid" 2>/dev/null
            wait "$qemu_pid" 2>/dev/null
            qemu_pid=""
            return 3
        fi
        if [ $((SECONDS - t0)) -ge "$limit" ]; then
            timed_out=1
            kill "$qemu_pid" 2>/dev/null
            sleep 1
            kill -9 "$qemu_pid" 2>/dev/null
            break
        fi
        sleep 1
    done
    wait "$qemu_pid" 2>/dev/null
    qemu_rc=$?
    qemu_pid=""
    t_vm=$((SECONDS - t0))
    return 0
}

# Default limits: the checks, plus the soak (the MIPS guest's clock runs
# about 2.3 times slower than the wall clock under TCG). The emulated MIPS
# board is single-threaded and slows down most on a busy host: a guest that
# took 323 s on two free cores was killed at 480 s on a loaded machine while
# still soaking, so it gets room; a hung guest is still killed at the limit.
kvm_limit=$((180 + soak_s))
tcg_limit=$((300 + soak_s))
[ "$machine" = mipsel ] && tcg_limit=$((600 + 4 * soak_s))
kvm_usable=0
[ "$machine" = x86_64 ] && [ -r /dev/kvm ] && [ -w /dev/kvm ] && kvm_usable=1
[ "$accel" = kvm ] && [ "$kvm_usable" = 0 ] && fail_setup boot "--accel kvm, but /dev/kvm is not usable"
accel_name=tcg
if [ "$accel" != tcg ] && [ "$kvm_usable" = 1 ]; then
    accel_name=kvm
    echo "== booting $kver under kvm, $cpus_text (limit ${timeout_s:-$kvm_limit}s)"
    if ! run_vm kvm "${timeout_s:-$kvm_limit}" 15; then
        [ "$accel" = kvm ] && fail_setup boot "the kernel printed nothing within 15s under KVM"
        echo "== KVM did not boot the kernel within 15s: falling back to TCG"
        accel_name=tcg
    fi
fi
if [ "$accel_name" = tcg ]; then
    : "${timeout_s:=$tcg_limit}"
    echo "== booting $kver under tcg, $cpus_text (limit ${timeout_s}s)"
    run_vm tcg "$timeout_s"
fi
: "${timeout_s:=$kvm_limit}"

# ---- results ----------------------------------------------------------------------------
[ "$verbose" = 1 ] && { echo "---- guest console"; cat "$console"; echo "----"; }

tr -d '\r' <"$results" >"$work/results.txt" 2>/dev/null || : >"$work/results.txt"
tr -d '\r' <"$console" >"$work/console.txt" 2>/dev/null || : >"$work/console.txt"
grep -a '^RESULT ' "$work/results.txt" >"$work/checks.txt"

# Kernel log: the console saw every message, the guest's dmesg dump the rest.
sed -n '/^DMESG BEGIN$/,/^DMESG END$/p' "$work/results.txt" >"$work/dmesg.txt"
bad_log='(Oops|BUG:|WARNING:|general protection|soft lockup|hard LOCKUP|rcu_sched self-detected stall|rcu: INFO|blocked for more than|scheduling while atomic|sleeping function called from invalid context|unregister_netdevice: waiting|Kernel panic|kernel BUG|still armed after stop|left after stop|Call Trace)'
grep -aEh "$bad_log" "$work/console.txt" "$work/dmesg.txt" | sort -u >"$work/badlog.txt"
if [ -s "$work/badlog.txt" ]; then
    while read -r line; do echo "RESULT fail kernel-log $line" >>"$work/checks.txt"; done <"$work/badlog.txt"
else
    echo "RESULT ok kernel-log no oops, BUG, WARNING, lockup or stall" >>"$work/checks.txt"
fi

if [ "$timed_out" = 1 ]; then
    echo "RESULT fail vm-finished the guest did not finish within ${timeout_s}s and was killed" >>"$work/checks.txt"
elif ! grep -aq '^VMTEST DONE' "$work/results.txt"; then
    if ! grep -aq 'Linux version' "$work/console.txt"; then
        echo "RESULT fail vm-finished the kernel did not boot (qemu exit $qemu_rc: $(tail -n 3 "$work/qemu.log" | tr '\n' ' '))" >>"$work/checks.txt"
    else
        echo "RESULT fail vm-finished the guest stopped before its last check (qemu exit $qemu_rc)" >>"$work/checks.txt"
    fi
else
    echo "RESULT ok vm-finished" >>"$work/checks.txt"
fi

boot_s=$(sed -n 's/^VMTEST BOOTED \([0-9.]*\)$/\1/p' "$work/results.txt" | head -n1)
end_s=$(sed -n 's/^VMTEST DONE \([0-9.]*\)$/\1/p' "$work/results.txt" | head -n1)

echo
echo "---- guest: $(sed -n 's/^UNAME //p' "$work/results.txt" | head -n1)"
sed -n 's/^CPUINFO \{0,1\}//p' "$work/results.txt"
sed -n 's/^VMTEST TIMERS /guest: /p' "$work/results.txt"
sed -n "s/^SOAK /guest: soak: /p" "$work/results.txt"
sed -n 's/.*compare_nudge: \([0-9]*\) compare registers set again\(.*\)/guest: the emulator lost \1 compare interrupts, set again by compare_nudge\2/p' \
    "$work/dmesg.txt" | head -n1
sed -n 's/.*compare_nudge: \([0-9]*\) timer interrupts forced on a quiet CPU.*/guest: compare_nudge forced \1 timer interrupts on a CPU that took none for a while/p' \
    "$work/dmesg.txt" | head -n1
sed -n 's/.*compare_nudge: \([0-9]*\) i8253 ticks looked at every CPU.*/guest: compare_nudge looked at every CPU on \1 ticks of the i8253/p' \
    "$work/dmesg.txt" | head -n1
sed -n 's/.*compare_nudge: \(cannot take IRQ.*\)/guest: compare_nudge \1/p' "$work/dmesg.txt" | head -n1
sed -n 's/.*compare_nudge: \([0-9]*\) call-function interrupts sent again.*/guest: compare_nudge sent the call-function interrupt again \1 times to a CPU whose requests waited/p' \
    "$work/dmesg.txt" | head -n1
echo "----"
cat "$work/checks.txt"
n_fail=$(grep -c '^RESULT fail ' "$work/checks.txt")
echo
echo "vm-test: $machine, kernel $kver, $accel_name, $cpus_text: build ${t_build}s, VM ${t_vm}s" \
     "(guest: tests started at ${boot_s:-?}s uptime, finished at ${end_s:-?}s), total $((SECONDS - t_start))s"
if [ "$n_fail" -gt 0 ]; then
    if [ "$verbose" = 0 ]; then
        echo "---- last lines of the guest console"
        tail -n 60 "$work/console.txt"
        echo "----"
    fi
    keep_logs
    echo "vm-test: FAILED ($n_fail failed)"
    exit 1
fi
echo "vm-test: passed"
exit 0
