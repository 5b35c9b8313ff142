#!/bin/sh
# guest-init.sh - /init of the test VM: mounts, loads the kernel modules the
# test network needs, runs guest-test.sh under a watchdog, hands the kernel
# log to the host and powers off. Results go to the second serial port
# (/dev/ttyS1), which carries nothing else; the console is ttyS0.
export PATH=/sbin:/bin:/usr/sbin:/usr/bin
/bin/busybox mount -t proc proc /proc
# busybox's links, except where iproute2 is (existing files stay)
/bin/busybox --install -s
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs tmpfs /run
mount -t tmpfs tmpfs /tmp

exec 3>/dev/ttyS1
limit=$(sed -n 's/.*vmtest\.limit=\([0-9]*\).*/\1/p' /proc/cmdline)
: "${limit:=300}"

read -r up _ </proc/uptime
echo "VMTEST BOOTED $up" >&3
echo "UNAME $(uname -srvm)" >&3
sed 's/^/CPUINFO /' /proc/cpuinfo >&3

loaded=1
for m in $(cat /lib/modules/load-order); do
    args=""
    # compare_nudge shares the CP0 timer's interrupt line (not the
    # board's i8253, also called "timer") and may send the call-function
    # interrupt again
    [ "$m" = compare_nudge.ko ] &&
        args="timer_irq=$(awk '$NF == "timer" && / MIPS / { sub(":", "", $1); print $1; exit }' /proc/interrupts)
              call_irq=$(awk '$NF == "call" && $(NF - 1) == "IPI" { sub(":", "", $1); print $1; exit }' /proc/interrupts)"
    if ! insmod "/lib/modules/$m" $args; then
        echo "RESULT fail guest-modules insmod $m failed" >&3
        loaded=0
    fi
done

# Every CPU must take timer interrupts before the tests start. (Under QEMU's
# emulation of the Malta board's two-VPE core, the boot CPU's compare
# interrupt is lost while the kernel synchronises the CPUs' cycle counters;
# the MIPS guest's first module, compare_nudge, sets it again.)
timer_ticks() { # per-CPU sums of the timer interrupt lines
    awk 'NR == 1 { n = NF; next } /timer/ { for (i = 1; i <= n; i++) s[i] += $(i + 1) }
         END { for (i = 1; i <= n; i++) printf "%d ", s[i] }' /proc/interrupts
}
all_ticking() {
    local a b
    a=$(timer_ticks)
    usleep 300000
    b=$(timer_ticks)
    echo "$a|$b" | awk -F'|' '{ n = split($1, x, " "); split($2, y, " ")
        for (i = 1; i <= n; i++) if (y[i] <= x[i]) exit 1 }'
}
t=0
while [ $t -lt 100 ] && ! all_ticking; do t=$((t + 1)); done
read -r up _ </proc/uptime
if all_ticking; then
    echo "VMTEST TIMERS every CPU takes timer interrupts at ${up}s uptime" >&3
else
    echo "RESULT fail cpu-timers a CPU takes no timer interrupts at ${up}s uptime: $(timer_ticks)" >&3
fi

if [ "$loaded" = 1 ]; then
    # Hung tasks show up in the log long before the watchdog below.
    [ -w /proc/sys/kernel/hung_task_timeout_secs ] && echo 20 >/proc/sys/kernel/hung_task_timeout_secs
    timeout -s KILL "$limit" sh /guest-test.sh
    rc=$?
    [ "$rc" = 137 ] && echo "RESULT fail guest-watchdog the test script was killed after ${limit}s" >&3

    soak=$(sed -n 's/.*vmtest\.soak=\([0-9]*\).*/\1/p' /proc/cmdline)
    if [ "${soak:-0}" -gt 0 ]; then
        read -r up _ </proc/uptime
        left=$(awk -v l="$limit" -v u="$up" 'BEGIN { printf "%d", (l > u + 10) ? l - u : 10 }')
        # The detector logs every control-file write at the default level:
        # during the soak that level is debug, which the console does not
        # show; everything the platform and the kernel say at info level and
        # above still reaches it, and the host reads it there.
        echo "7 7 1 7" >/proc/sys/kernel/printk
        # Register dumps and stack traces come at the default level, which
        # the console now leaves out: a lockup panics, and the panic replays
        # the whole kernel log to the console.
        [ -w /proc/sys/kernel/softlockup_panic ] && echo 1 >/proc/sys/kernel/softlockup_panic
        [ -w /proc/sys/kernel/panic_print ] && echo 32 >/proc/sys/kernel/panic_print
        timeout -s KILL "$left" sh /guest-soak.sh "$soak"
        rc=$?
        echo "7 4 1 7" >/proc/sys/kernel/printk
        [ "$rc" = 137 ] && echo "RESULT fail guest-watchdog the soak was killed after ${left}s" >&3
    fi
fi

grep -q '^compare_nudge ' /proc/modules && rmmod compare_nudge
echo "DMESG BEGIN" >&3
dmesg >&3
echo "DMESG END" >&3
read -r up _ </proc/uptime
echo "VMTEST DONE $up" >&3
sync
poweroff -f
