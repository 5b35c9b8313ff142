#!/usr/bin/env bash
# run-vm-test.sh - loopdetect.ko in the distribution's kernel, in a VM.
#
# Builds the module against the headers of the installed linux-image-amd64
# kernel, builds an initramfs (busybox, iproute2 with its libraries, the
# kernel modules the test network needs, loopdetect.ko, the guest scripts),
# boots that kernel under qemu on two CPUs (KVM when /dev/kvm works, else
# TCG) and collects one result line per check from the guest:
#
#   RESULT ok <name> [detail]
#   RESULT fail <name> <what was wrong>
#
# On top of the guest's checks the host reads the whole kernel log for oops,
# BUG, WARNING, lockups and stalls. A failure to build, to boot, or to finish
# within the time limit is a failed check with its reason. Exit 0 only when
# every check passed.
#
#   tests/vm/run-vm-test.sh [--kver VERSION] [--accel auto|kvm|tcg]
#                           [--timeout SECONDS] [--ko FILE] [--keep] [--verbose]
#
#   --ko FILE   test this loopdetect.ko (built for VERSION) instead of building one
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)

kver=""
ko=""
accel=auto
timeout_s=""
keep=0
verbose=0
usage() {
    sed -n '2,/^set -uo/p' "$0" | sed -e '/^set -uo/d' -e 's/^# \{0,1\}//'
}
while [ $# -gt 0 ]; do
    case "$1" in
    --kver) kver=${2:?--kver needs a kernel release}; shift ;;
    --accel) accel=${2:?--accel needs auto, kvm or tcg}; shift ;;
    --timeout) timeout_s=${2:?--timeout needs seconds}; shift ;;
    --ko) ko=${2:?--ko needs a file}; shift ;;
    --keep) keep=1 ;;
    --verbose) verbose=1 ;;
    -h|--help) usage; exit 0 ;;
    *) echo "run-vm-test: unknown argument '$1' (see --help)" >&2; exit 2 ;;
    esac
    shift
done
case "$accel" in auto|kvm|tcg) ;; *) echo "run-vm-test: --accel must be auto, kvm or tcg, not '$accel'" >&2; exit 2 ;; esac
if [ -n "$timeout_s" ] && { ! [[ $timeout_s =~ ^[0-9]+$ ]] || [ "$timeout_s" -lt 60 ]; }; then
    echo "run-vm-test: --timeout needs a whole number of seconds, at least 60, not '$timeout_s'" >&2
    exit 2
fi

t_start=$SECONDS
fail_setup() {
    echo "RESULT fail $1 $2"
    echo "vm-test: FAILED ($1): $2"
    exit 1
}

# ---- what is needed ------------------------------------------------------------
if [ -z "$kver" ]; then
    kver=$(dpkg-query -W -f='${Depends}' linux-image-amd64 2>/dev/null |
           sed -n 's/^linux-image-\([^ ,]*\).*/\1/p')
fi
[ -n "$kver" ] || fail_setup prerequisites "linux-image-amd64 is not installed (apt-get install linux-image-amd64 linux-headers-amd64)"
vmlinuz=/boot/vmlinuz-$kver
moddir=/lib/modules/$kver
[ -r "$vmlinuz" ] || fail_setup prerequisites "no readable kernel image $vmlinuz"
[ -r "$moddir/modules.dep" ] || fail_setup prerequisites "no module tree $moddir"
[ -f "$moddir/build/Makefile" ] || fail_setup prerequisites "no headers for $kver (apt-get install linux-headers-amd64)"

need_tool() { command -v "$1" >/dev/null 2>&1 || fail_setup prerequisites "$1 not found (package $2)"; }
need_tool qemu-system-x86_64 qemu-system-x86
need_tool busybox busybox-static
need_tool cpio cpio
need_tool gzip gzip
need_tool make make
need_tool ip iproute2
need_tool tc iproute2
need_tool bridge iproute2
need_tool modinfo kmod
busybox=$(command -v busybox)
if ldd "$busybox" >/dev/null 2>&1; then
    fail_setup prerequisites "$busybox is dynamically linked; the initramfs needs busybox-static"
fi

work=$(mktemp -d /tmp/loopdetect-vm.XXXXXX)
qemu_pid=""
cleanup() {
    [ -n "$qemu_pid" ] && kill "$qemu_pid" 2>/dev/null
    if [ "$keep" = 1 ]; then echo "vm-test: work directory kept: $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

# ---- the module ------------------------------------------------------------------
t0=$SECONDS
if [ -n "$ko" ]; then
    [ -f "$ko" ] || fail_setup build "--ko $ko: no such file"
    ko_release=$(modinfo -F vermagic "$ko" 2>/dev/null | awk '{print $1}')
    [ "$ko_release" = "$kver" ] || fail_setup build "--ko $ko is built for '${ko_release:-?}', not $kver"
else
    echo "== building loopdetect.ko for $kver"
    build_dir=$repo/build/linux_kernel/$kver
    if ! make -C "$repo/backends/linux_kernel" KVER="$kver" BUILD_DIR="$build_dir" >"$work/build.log" 2>&1; then
        tail -n 40 "$work/build.log"
        fail_setup build "loopdetect.ko did not build against $moddir/build (log above)"
    fi
    ko=$build_dir/loopdetect.ko
    [ -f "$ko" ] || fail_setup build "the build reported success but left no $ko"
fi
t_build=$((SECONDS - t0))

# ---- the initramfs ------------------------------------------------------------------
echo "== building the initramfs"
stage=$work/root
mkdir -p "$stage"/{bin,sbin,dev,proc,sys,run,tmp,etc,lib/modules,var}
cp "$busybox" "$stage/bin/busybox"
for applet in $("$busybox" --list); do
    case "$applet" in ip|tc|bridge|busybox) continue ;; esac
    ln -s busybox "$stage/bin/$applet"
done

# iproute2 with the shared libraries it links to
copy_with_libs() {
    local bin=$1 dest=$2 lib
    cp "$bin" "$stage$dest"
    for lib in $(ldd "$bin" | awk '/=> \//{print $3} /^\t\/[^ ]*ld-linux/{print $1}'); do
        mkdir -p "$stage$(dirname "$lib")"
        cp -L "$lib" "$stage$lib"
    done
}
copy_with_libs "$(command -v ip)" /sbin/ip
copy_with_libs "$(command -v tc)" /sbin/tc
copy_with_libs "$(command -v bridge)" /sbin/bridge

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
cp "$here/guest-test.sh" "$stage/guest-test.sh"
chmod +x "$stage/init" "$stage/guest-test.sh"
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
    if [ "$accel" = kvm ]; then args=(-accel kvm -cpu host); else args=(-accel tcg); fi
    : >"$console"
    : >"$results"
    t0=$SECONDS
    # The guest's own watchdog fires well before ours.
    qemu-system-x86_64 -nodefaults -no-reboot -display none -monitor none \
        "${args[@]}" -smp 2 -m 512 \
        -kernel "$vmlinuz" -initrd "$work/initramfs.gz" \
        -append "console=ttyS0 rdinit=/init panic=-1 vmtest.limit=$((limit - 40))" \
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

kvm_usable=0
[ -r /dev/kvm ] && [ -w /dev/kvm ] && kvm_usable=1
[ "$accel" = kvm ] && [ "$kvm_usable" = 0 ] && fail_setup boot "--accel kvm, but /dev/kvm is not usable"
accel_name=tcg
if [ "$accel" != tcg ] && [ "$kvm_usable" = 1 ]; then
    accel_name=kvm
    echo "== booting $kver under kvm, 2 CPUs (limit ${timeout_s:-180}s)"
    if ! run_vm kvm "${timeout_s:-180}" 15; then
        [ "$accel" = kvm ] && fail_setup boot "the kernel printed nothing within 15s under KVM"
        echo "== KVM did not boot the kernel within 15s: falling back to TCG"
        accel_name=tcg
    fi
fi
if [ "$accel_name" = tcg ]; then
    : "${timeout_s:=300}"
    echo "== booting $kver under tcg, 2 CPUs (limit ${timeout_s}s)"
    run_vm tcg "$timeout_s"
fi
: "${timeout_s:=180}"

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
cat "$work/checks.txt"
n_fail=$(grep -c '^RESULT fail ' "$work/checks.txt")
echo
echo "vm-test: kernel $kver, $accel_name, 2 CPUs: build ${t_build}s, VM ${t_vm}s" \
     "(guest: tests started at ${boot_s:-?}s uptime, finished at ${end_s:-?}s), total $((SECONDS - t_start))s"
if [ "$n_fail" -gt 0 ]; then
    if [ "$verbose" = 0 ]; then
        echo "---- last lines of the guest console"
        tail -n 60 "$work/console.txt"
        echo "----"
    fi
    echo "vm-test: FAILED ($n_fail failed)"
    exit 1
fi
echo "vm-test: passed"
exit 0
