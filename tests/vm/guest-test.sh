#!/bin/sh
# guest-test.sh - the checks inside the VM, run by guest-init.sh.
#
# The network is guest-lib.sh's; hosts in lanside ping every port as
# background traffic.
# shellcheck shell=dash disable=SC2317
. /guest-lib.sh

TRAFFIC=""
start_traffic() {
    local a
    for a in 10.0.1.1 10.0.2.1 10.0.3.1 10.0.4.1; do
        $LS ping -q -i 0.05 "$a" >/dev/null 2>&1 &
        TRAFFIC="$TRAFFIC $!"
    done
    # lan4's own frames, which come back to it while p4 is looped
    ping -q -i 0.05 -I lan4 10.0.4.2 >/dev/null 2>&1 &
    TRAFFIC="$TRAFFIC $!"
}
stop_traffic() {
    kill $TRAFFIC 2>/dev/null
    wait $TRAFFIC 2>/dev/null
    TRAFFIC=""
}

# Readers and writers of the control files, in a loop, until told to stop.
# The writes change texts but not what the detector does: EthernetType
# 0xFFFA in two spellings, VlanTag "untagged"/"untaged" (one entry, no tag),
# acceptance flag of port 1 set to 1.
proc_stress() {
    local n=0 t v
    : >/tmp/stress-errors
    while [ ! -e /tmp/stress-stop ]; do
        cat "$PROC/loop_detect" "$PROC/loop_lanstatus" "$PROC/loop_detect_status" \
            "$PROC/loop_detect_status2" >/dev/null || echo "read failed" >>/tmp/stress-errors
        if [ $((n % 2)) -eq 0 ]; then t=0xFFFA v=untagged; else t=FFFA v=untaged; fi
        echo "4  $t" >"$PROC/loop_detect" || echo "write EthernetType failed" >>/tmp/stress-errors
        echo "3  $v" >"$PROC/loop_detect" || echo "write VlanTag failed" >>/tmp/stress-errors
        if [ $((n % 10)) -eq 0 ]; then
            echo "0  1" >"$PROC/loop_lanstatus" || echo "write loop_lanstatus failed" >>/tmp/stress-errors
        fi
        n=$((n + 1))
        usleep 20000
    done
    echo "$n" >/tmp/stress-rounds
}

fdb_has() { $LS bridge fdb show br br0 | grep -qi "^$1 "; }

load() { insmod "$KO" "$@" dyndbg=+p; }

cpus=$(cat /sys/devices/system/cpu/online)
models=$(sed -En 's/^(model name|cpu model)[[:space:]]*: //p' /proc/cpuinfo | sort | uniq -c |
         awk '{ $1 = $1 "x"; print }' | tr '\n' ';')
if [ "$cpus" = 0-1 ]; then
    pass two-cpus "$(uname -m), kernel $(uname -r): CPUs $cpus: $models"
else
    fail two-cpus "CPUs online: $cpus ($models)"
fi

# ======================================================================================
note "parameters"
bad=""
for args in "" "ports=lan9" "ports=lan1,,lan2" "ports=lan1 mac=zz:00"; do
    # shellcheck disable=SC2086
    if insmod "$KO" $args 2>/dev/null; then
        bad="$bad [$args loaded]"
        rmmod loopdetect
    fi
done
if ! setup_network; then
    fail network "the test network could not be set up"
    exit 1
fi
# A device that is a bridge member already has a receive handler.
ip link add brx type bridge && ip link add vx type veth peer name vy && ip link set vx master brx
for args in ports=lan1,nosuch ports=lan1,vx; do
    if insmod "$KO" "$args" 2>/dev/null; then
        bad="$bad [$args loaded]"
        rmmod loopdetect
    fi
done
ip link del brx
ip link del vx
[ -e "$PROC" ] && bad="$bad [/proc/kelvra left by a failed load]"
dmesg | grep -q "no network device named nosuch" || bad="$bad [no message naming the missing device]"
dmesg | grep -q "vx already has a receive handler" || bad="$bad [no message for a bridge member]"
dmesg | grep -q "ports= is required" || bad="$bad [no message for a missing ports=]"
dmesg | grep -q "mac=zz:00" || bad="$bad [no message for a bad mac=]"
if [ -z "$bad" ]; then pass bad-parameters-rejected; else fail bad-parameters-rejected "$bad"; fi

# Station MACs that are not exactly six octets, with every port present so
# that only mac= can refuse the load: each is refused with its own message.
bad=""
while IFS='|' read -r value why; do
    if insmod "$KO" ports=lan1 "mac=$value" 2>/dev/null; then
        bad="$bad [mac=$value ($why) loaded]"
        rmmod loopdetect
    elif ! dmesg | grep -qF "mac=$value: a unicast MAC of six octets"; then
        bad="$bad [no message for mac=$value ($why)]"
    fi
done <<'EOF'
02:02:03:04:05:06:07|seven octets
02:00:00:00:00:01x|trailing garbage
02:00:00:00:00:01:|trailing colon
|empty
02:00:00:00:00|five octets
01:00:5e:00:00:01|multicast
EOF
if [ -z "$bad" ]; then pass malformed-mac-rejected; else fail malformed-mac-rejected "$bad"; fi

# ======================================================================================
note "load, default layout, four ports"
if ! load ports=lan1,lan2,lan3,lan4; then
    fail load "insmod ports=lan1,lan2,lan3,lan4 failed"
    exit 1
fi
pass load
files=$(ls "$PROC" | tr '\n' ' ')
if [ "$files" = "loop_detect loop_detect_status loop_detect_status2 loop_lanstatus " ]; then
    pass proc-files
else
    fail proc-files "found: $files"
fi

expected='index paraName paraValue
0  Enable=Yes
1  LoopExistPeriod=5
2  LoopCancelPeriod=300
3  VlanTag=untagged
4  EthernetType=0xFFFA
5  LOOP_DETECT_EANBLE_PORT=0x1F
6  LOOP_AUTO_SHUT_LAN=0x1F'
listing=$(cat "$PROC/loop_detect")
if [ "$listing" = "$expected" ]; then pass proc-read; else fail proc-read "got: $listing"; fi
# Reads of 7 bytes at a time walk the text through the classic read handler.
chunked=$(dd if="$PROC/loop_detect" bs=7 2>/dev/null)
if [ "$chunked" = "$listing" ]; then pass proc-read-chunked; else fail proc-read-chunked "got: $chunked"; fi
state="$(cat "$PROC/loop_lanstatus")|$(status)|$(types)"
if [ "$state" = "1  1  1  1 1|00000000|0000" ]; then
    pass proc-initial-state
else
    fail proc-initial-state "lanstatus|status|types = $state"
fi

if echo "1  1" >"$PROC/loop_detect" && echo "2  4" >"$PROC/loop_detect" &&
    grep -qx "1  LoopExistPeriod=1" "$PROC/loop_detect" &&
    grep -qx "2  LoopCancelPeriod=4" "$PROC/loop_detect"; then
    pass proc-write "probe period 1 s, recovery period 4 s"
else
    fail proc-write "$(cat "$PROC/loop_detect" | tr '\n' ';')"
fi
if echo "7  1" >"$PROC/loop_detect" 2>/dev/null; then
    fail proc-write-rejected "index 7 was accepted"
else
    pass proc-write-rejected "index 7: write fails"
fi

# Ordinary frames pass the receive handler untouched, both ways.
if $LS ping -q -c 3 -W 2 10.0.1.1 >/dev/null 2>&1; then
    pass passthrough "ping lan1 from its peer"
else
    fail passthrough "ping over lan1 failed"
fi
mac1=$(cat /sys/class/net/lan1/address)
if wait_for 5 fdb_has "$mac1"; then
    pass station-mac-default "probes carry lan1's address $mac1"
else
    fail station-mac-default "br0 never learned $mac1 from a probe"
fi

# ======================================================================================
note "loops under load"
monitor_start
start_traffic
rm -f /tmp/stress-stop
proc_stress &
STRESS=$!
sleep 1
for d in lan1 lan2 lan3 lan4; do echo "$d $(rx "$d")"; done >/tmp/rx-before
sleep 1

t_loop=$(now)
loops on
if wait_for 5 settled 00110000 UUDD; then
    pass shut-on-loop "lan3 (cable to lan2) and lan4 (looped) shut after $(since "$t_loop") s"
else
    fail shut-on-loop "after $(since "$t_loop") s: $(describe)"
fi
if [ "$(types)" = "0221" ]; then pass loop-types "0221"; else fail loop-types "$(types)"; fi

quiet=""
while read -r d before; do
    [ $(($(rx "$d") - before)) -ge 10 ] || quiet="$quiet $d"
done </tmp/rx-before
if [ -z "$quiet" ]; then
    pass background-traffic "every port received frames while the loop was found"
else
    fail background-traffic "too few frames received on:$quiet"
fi

# The loop stays: each recovery reopens the ports and its probe burst has
# them shut again. With the probe period at 10 s meanwhile, a shutdown
# within a few seconds of a reopening can only come from that burst.
echo "1  10" >"$PROC/loop_detect"
reshut() {
    local d
    for d in lan3 lan4; do
        case "$(transitions "$d")" in D@*" "U@*" "D@*) ;; *) return 1 ;; esac
    done
    settled 00110000 UUDD
}
if wait_for 12 reshut; then
    pass reshut-while-loop-remains "lan3: $(transitions lan3)| lan4: $(transitions lan4)"
else
    fail reshut-while-loop-remains "lan3: $(transitions lan3)| lan4: $(transitions lan4)| $(describe)"
fi
# Recovery period 4 s: reopened 3 s after the shutdown (ticks converted
# from the detector's 100 Hz to the kernel's HZ), shut again by the burst.
timing=$(transitions lan4 | awk '{
    split($1, a, "@"); split($2, b, "@"); split($3, c, "@")
    printf "%.2f %.2f", b[2] - a[2], c[2] - b[2] }')
set -- $timing
if awk -v r="$1" -v s="$2" 'BEGIN { exit !(r >= 2.5 && r <= 5.5 && s <= 2.5) }'; then
    pass recovery-timing "lan4 reopened ${1} s after its shutdown, shut again by the burst ${2} s later"
else
    fail recovery-timing "lan4 reopened ${1:-?} s after its shutdown (3 s expected), shut again ${2:-?} s later (by the burst: at most 2.5 s)"
fi
echo "1  1" >"$PROC/loop_detect"

touch /tmp/stress-stop
wait "$STRESS"
rounds=$(cat /tmp/stress-rounds 2>/dev/null)
if [ -s /tmp/stress-errors ]; then
    fail control-files-under-load "$(sort -u /tmp/stress-errors | tr '\n' ';')"
elif [ "${rounds:-0}" -lt 20 ]; then
    fail control-files-under-load "only ${rounds:-0} rounds of reads and writes"
else
    pass control-files-under-load "$rounds rounds of reads and writes"
fi

t_gone=$(now)
loops off
if wait_for 8 settled 00000000 UUUU; then
    pass reopen-after-loop-gone "after $(since "$t_gone") s"
else
    fail reopen-after-loop-gone "after $(since "$t_gone") s: $(describe)"
fi
if holds_for 3 settled 00000000 UUUU; then
    pass stays-open "3 probe periods"
else
    fail stays-open "$(describe)"
fi
stop_traffic

# ======================================================================================
note "VLAN-tagged probes"
echo "3  100" >"$PROC/loop_detect"
looped on
if wait_for 5 settled 00010000 UUUD && [ "$(types)" = "0001" ]; then
    pass vlan-tagged-loop "probes tagged 100 come back through the looped lan4"
else
    fail vlan-tagged-loop "$(describe)"
fi
looped off
echo "3  untagged" >"$PROC/loop_detect"
wait_for 8 settled 00000000 UUUU || fail vlan-reopen "$(describe)"

an_restart_logged() { dmesg | grep -qE "port [34] \(lan[34]\) auto-negotiation restart"; }
if wait_for 6 an_restart_logged; then
    pass an-restart "restart-AN reached the switch after a power-up"
else
    fail an-restart "no auto-negotiation restart logged after a power-up"
fi

# ======================================================================================
note "a shut port's device deleted and made again"
# lan4 is shut for its loop; its device goes away and a new one of the same
# name comes (down, as new devices are), and it is then set up by hand, again
# and again, as a hotplug script would. Whenever the module says lan4 is shut
# its device must be down: an up device seen at two samples in a row while
# the status says shut is a failure (a single sample may fall between the
# detector's decision and its device following it).
looped on
wait_for 5 settled 00010000 UUUD || fail recreated-setup "$(describe)"
ip link del lan4
ip link add lan4 type veth peer name p4 netns lanside &&
    ip addr add 10.0.4.1/24 dev lan4 && $LS ip addr add 10.0.4.2/24 dev p4 &&
    $LS ip link set p4 up && looped on || fail recreated-setup "lan4 could not be made again"
(while [ ! -e /tmp/setup-stop ]; do ip link set lan4 up 2>/dev/null; usleep 200000; done) &
SETUP=$!
shut_means_down() {
    [ "$(status | cut -c4)" = 1 ] && dev_up lan4 || return 0
    usleep 150000
    [ "$(status | cut -c4)" = 1 ] && dev_up lan4 && return 1
    return 0
}
if holds_for 8 shut_means_down; then
    pass recreated-port-stays-shut "lan4 down whenever shut over two recovery cycles: $(describe)"
else
    fail recreated-port-stays-shut "lan4 is up while the module says it is shut: $(describe)"
fi
looped off
if wait_for 8 settled 00000000 UUUU; then
    pass recreated-port-reopens "lan4 up once the loop is gone"
else
    fail recreated-port-reopens "$(describe)"
fi
touch /tmp/setup-stop
wait "$SETUP"

# ======================================================================================
note "unload while ports are shut"
loops on
wait_for 5 settled 00110000 UUDD || fail unload-setup "$(describe)"
if rmmod loopdetect; then pass unload; else fail unload "rmmod failed"; fi
if [ "$(ports)" = UUUU ]; then
    pass unload-reopens "every device the module shut is up"
else
    fail unload-reopens "devices after rmmod: $(ports)"
fi
if [ -e "$PROC" ] || grep -q '^loopdetect ' /proc/modules; then
    fail unload-clean "proc directory or module left behind"
else
    pass unload-clean
fi
loops off

# ======================================================================================
note "eight-port layout, operator edition, reversed switch ports, station MAC"
if ! load ports=lan1,lan2,lan3,lan4 eight_port=1 operator=1 reverse=1 mac=02:00:00:00:00:42; then
    fail load-operator "insmod failed"
    exit 1
fi
files=$(ls "$PROC" | tr '\n' ' ')
state="$(cat "$PROC/loop_lanstatus")|$(types)"
if [ "$files" = "loop_detect loop_detect_status loop_detect_status2 loop_lanstatus operate_lanport " ] &&
    [ "$state" = "1  1  1  1  1  1  1  1|00000000" ]; then
    pass load-operator "five files, eight-port texts"
else
    fail load-operator "files: $files; lanstatus|types: $state"
fi
echo "1  1" >"$PROC/loop_detect"
echo "2  4" >"$PROC/loop_detect"
if wait_for 5 fdb_has 02:00:00:00:00:42; then
    pass station-mac-param "probes carry mac=02:00:00:00:00:42"
else
    fail station-mac-param "br0 never learned 02:00:00:00:00:42"
fi

# Port 1 is switch port 8 when reversed over eight ports: lan1 must go down.
echo "1  0" >"$PROC/operate_lanport"
if wait_for 3 settled 10000000 DUUU; then
    pass operate-close "port 1 closed by hand: lan1 down, nothing else"
else
    fail operate-close "$(describe)"
fi
looped on
if wait_for 5 settled 10010000 DUUD && [ "$(types)" = "00010000" ]; then
    pass eight-port-loop "looped lan4 shut"
else
    fail eight-port-loop "$(describe)"
fi
# A recovery cycle reopens lan4 (which the loop shuts again) but not the
# sleeping port 1.
monitor_start
t_rec=$(now)
asleep() { [ "$(status | cut -c1)" = 1 ] && ! dev_up lan1; }
reopened_lan4() { case "$(transitions lan4)" in U@*" "D@*) return 0 ;; esac; return 1; }
if wait_for 8 reopened_lan4 && asleep; then
    pass asleep-port-stays-shut "lan1 down through a recovery after $(since "$t_rec") s"
else
    fail asleep-port-stays-shut "lan4: $(transitions lan4)| $(describe)"
fi
echo "0  1" >"$PROC/operate_lanport"
looped off
if wait_for 8 settled 00000000 UUUU; then
    pass operate-open "all ports opened and awake"
else
    fail operate-open "$(describe)"
fi

echo "1  0" >"$PROC/operate_lanport"
wait_for 3 settled 10000000 DUUU || fail operate-close-again "$(describe)"
if rmmod loopdetect && [ "$(ports)" = UUUU ]; then
    pass unload-reopens-asleep "lan1, closed by hand and asleep, is up after rmmod"
else
    fail unload-reopens-asleep "devices after rmmod: $(ports)"
fi

monitor_stop
exit 0
