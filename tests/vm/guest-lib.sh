#!/bin/sh
# guest-lib.sh - what the guest scripts share: iproute2 by path, result lines,
# time, the ports' state and the test network (sourced by guest-test.sh and
# guest-soak.sh).
#
# Network: four LAN ports lan1..lan4, each a veth whose peer p1..p4 lives in
# the namespace "lanside". There, bridge br0 holds p2 and p3: with both
# ports isolated it is no cable, without isolation it is a cable between
# lan2 and lan3. A tc mirred redirect on p4's ingress makes p4 a looped
# device on lan4.
#
# One line per check on fd 3: "RESULT ok NAME [detail]" or
# "RESULT fail NAME DETAIL".
# shellcheck shell=dash disable=SC2317
# busybox sh prefers its own applets to PATH: iproute2 by its path.
ip() { /sbin/ip "$@"; }
tc() { /sbin/tc "$@"; }
bridge() { /sbin/bridge "$@"; }

# shellcheck disable=SC2034 # used by the scripts that source this one
KO=/lib/modules/loopdetect.ko
PROC=/proc/kelvra
LS="ip netns exec lanside"

pass() { echo "RESULT ok $*" >&3; echo "RESULT ok $*"; }
fail() { echo "RESULT fail $*" >&3; echo "RESULT fail $*"; }
note() { echo "== $*"; }

now() { read -r t _ </proc/uptime; echo "$t"; }
later_than() { awk -v a="$1" -v b="$(now)" -v l="$2" 'BEGIN { exit !(b - a > l) }'; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.2f", b - a }'; }

# wait_for SECONDS CMD...: true as soon as CMD is, false after SECONDS.
wait_for() {
    local limit=$1 t0
    shift
    t0=$(now)
    while ! "$@"; do
        later_than "$t0" "$limit" && return 1
        usleep 50000
    done
}

# holds_for SECONDS CMD...: CMD stays true for SECONDS.
holds_for() {
    local limit=$1 t0
    shift
    t0=$(now)
    while "$@"; do
        later_than "$t0" "$limit" && return 0
        usleep 100000
    done
    return 1
}

# ---- state of the ports ----------------------------------------------------------
dev_up() { # read by the shell itself: the soak asks often, and starting cat costs on MIPS
    local f
    read -r f 2>/dev/null <"/sys/class/net/$1/flags" || return 1
    [ $((f & 1)) -eq 1 ]
}
# "UUDD": administrative state of lan1..lan4
ports() {
    local s="" i
    for i in 1 2 3 4; do
        if dev_up "lan$i"; then s="${s}U"; else s="${s}D"; fi
    done
    echo "$s"
}
status() { cat "$PROC/loop_detect_status" 2>/dev/null; }
types() { cat "$PROC/loop_detect_status2" 2>/dev/null; }
# settled STATUS PORTS: the detector's port states and the devices agree
settled() { [ "$(status)" = "$1" ] && [ "$(ports)" = "$2" ]; }
describe() { echo "status=$(status) types=$(types) devices=$(ports)"; }

rx() { cat "/sys/class/net/$1/statistics/rx_packets"; }

# The link monitor records every change of a device from monitor_start on.
MON=""
monitor_start() {
    monitor_stop
    ip -ts -o monitor link >/tmp/linkmon 2>&1 &
    MON=$!
    usleep 200000
}
monitor_stop() {
    [ -n "$MON" ] && kill "$MON" 2>/dev/null && wait "$MON" 2>/dev/null
    MON=""
}

# transitions DEV: its administrative up/down changes seen by the link
# monitor, "D@seconds U@seconds ...", in order.
transitions() {
    awk -v dev="$1" '
        {
            if (!match($0, " " dev "(@[^:]*)?: <[^>]*>")) next
            flags = substr($0, RSTART, RLENGTH)
            sub(/.*</, "", flags); sub(/>.*/, "", flags)
            state = ("," flags ",") ~ /,UP,/ ? "U" : "D"
            ts = $1; gsub(/[][]/, "", ts); split(ts, d, "T"); split(d[2], h, ":")
            t = h[1] * 3600 + h[2] * 60 + h[3]
            if (state != last) { printf "%s@%.2f ", state, t; last = state }
        }' /tmp/linkmon
}

# ---- the network -----------------------------------------------------------------------
cable() { # on: br0 joins lan2 and lan3; off: their bridge ports are isolated
    local iso=on
    [ "$1" = on ] && iso=off
    $LS bridge link set dev p2 isolated $iso && $LS bridge link set dev p3 isolated $iso
}
looped() { # on: p4 sends every frame back into lan4
    if [ "$1" = on ]; then
        $LS tc qdisc add dev p4 ingress &&
            $LS tc filter add dev p4 parent ffff: protocol all u32 match u32 0 0 \
                action mirred egress redirect dev p4
    else
        $LS tc qdisc del dev p4 ingress
    fi
}
loops() { cable "$1" && looped "$1"; }

setup_network() {
    local i
    ip netns add lanside || return 1
    $LS ip link set lo up || return 1
    for i in 1 2 3 4; do
        ip link add "lan$i" type veth peer name "p$i" netns lanside || return 1
        ip link set "lan$i" up || return 1
        $LS ip link set "p$i" up || return 1
    done
    $LS ip link add br0 type bridge stp_state 0 || return 1
    $LS ip link set p2 master br0 || return 1
    $LS ip link set p3 master br0 || return 1
    cable off || return 1
    $LS ip link set br0 up || return 1
    # each port answers for its own address only
    sysctl -qw net.ipv4.conf.all.arp_ignore=1
    ip addr add 10.0.1.1/24 dev lan1 && $LS ip addr add 10.0.1.2/24 dev p1 &&
        ip addr add 10.0.2.1/24 dev lan2 && ip addr add 10.0.3.1/24 dev lan3 &&
        $LS ip addr add 10.0.2.2/24 dev br0 && $LS ip addr add 10.0.3.2/24 dev br0 &&
        ip addr add 10.0.4.1/24 dev lan4 && $LS ip addr add 10.0.4.2/24 dev p4
}

