#!/bin/sh
# guest-init.sh - /init of the test VM: mounts, loads the kernel modules the
# test network needs, runs guest-test.sh under a watchdog, hands the kernel
# log to the host and powers off. Results go to the second serial port
# (/dev/ttyS1), which carries nothing else; the console is ttyS0.
export PATH=/sbin:/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs tmpfs /run
mount -t tmpfs tmpfs /tmp

exec 3>/dev/ttyS1
limit=$(sed -n 's/.*vmtest\.limit=\([0-9]*\).*/\1/p' /proc/cmdline)
: "${limit:=300}"

read -r up _ </proc/uptime
echo "VMTEST BOOTED $up" >&3

loaded=1
for m in $(cat /lib/modules/load-order); do
    if ! insmod "/lib/modules/$m"; then
        echo "RESULT fail guest-modules insmod $m failed" >&3
        loaded=0
    fi
done

if [ "$loaded" = 1 ]; then
    # Hung tasks show up in the log long before the watchdog below.
    [ -w /proc/sys/kernel/hung_task_timeout_secs ] && echo 20 >/proc/sys/kernel/hung_task_timeout_secs
    timeout -s KILL "$limit" sh /guest-test.sh
    rc=$?
    [ "$rc" = 137 ] && echo "RESULT fail guest-watchdog the test script was killed after ${limit}s" >&3
fi

echo "DMESG BEGIN" >&3
dmesg >&3
echo "DMESG END" >&3
read -r up _ </proc/uptime
echo "VMTEST DONE $up" >&3
sync
poweroff -f
