#!/bin/sh
# guest-soak.sh SECONDS - the module under random load, run by guest-init.sh
# after guest-test.sh. For SECONDS, all at once:
#  - raw frames into lan1..lan4 from their peers at the highest rate the
#    guest sustains (/soak frames: random lengths, many of a probe's lengths,
#    probe-shaped frames with random port bits, marks and EtherTypes, the
#    module's own probes captured and replayed);
#  - four processes writing random and valid texts to every control file and
#    reading them, a third in one read call, the rest in random chunk sizes
#    (/soak proc; on the MIPS guest with a millisecond's rest after every 16
#    files opened, see soak.c): every listing read in one call must be well
#    formed; one read in pieces while another process writes is made of two listings
#    (each read call runs the detector's read handler again, as the classic
#    proc layer does) and is only counted;
#  - the peers' links flapping, the cable between lan2 and lan3 and the
#    loop on lan4 toggling;
#  - the module unloaded and loaded again 0.5 to 1.5 seconds after the last
#    load returned (the pause is what keeps the reloads apart), with random
#    layout, edition and numbering; after every unload each port device
#    must be up.
# Then: every port device up after the last unload, and the packet-buffer
# slabs back to their level before the soak. Figures go to the test log as
# "SOAK ..." lines; the host checks the kernel log as for every test.
# shellcheck shell=dash disable=SC2317
. /guest-lib.sh

SOAK=${1:?usage: guest-soak.sh SECONDS}
SOAK_BIN=/soak
rnd() { od -An -N2 -tu2 /dev/urandom | tr -d ' '; } # 0..65535
figure() { echo "SOAK $*" >&3; echo "SOAK $*"; }

# Packet buffers in use, per cache, with every CPU's cached slabs given back
# first so that only allocated objects count.
skb_slabs_once() {
    local c f out=""
    for c in skbuff_head_cache skbuff_fclone_cache; do
        f=/sys/kernel/slab/$c
        [ -r "$f/objects" ] || continue
        [ -w "$f/shrink" ] && echo 1 >"$f/shrink"
        out="$out $c=$(cut -d' ' -f1 "$f/objects")"
    done
    echo "${out# }"
}
# The lowest of several readings a quarter of a second apart. One reading
# can be high by a slab per CPU (a buffer allocated right after the shrink
# makes that CPU's whole slab count as in use) and by the buffers the kernel
# keeps per CPU for reuse; the network's own traffic (neighbour discovery
# once links come up) causes both. Leaked buffers never go back, so the
# lowest reading still holds every one of them.
# Prints the lowest reading, then "|" and every total read.
skb_slabs() {
    local i r t best="" best_t="" all=""
    for i in 1 2 3 4 5 6 7 8; do
        r=$(skb_slabs_once)
        [ -n "$r" ] || return 0
        t=$(slab_total "$r")
        all="$all $t"
        if [ -z "$best_t" ] || [ "$t" -lt "$best_t" ]; then best=$r best_t=$t; fi
        usleep 250000
    done
    echo "$best|${all# }"
}
slab_total() { echo "$1" | tr ' ' '\n' | awk -F= '{ s += $2 } END { print s + 0 }'; }

note "soak: ${SOAK} s"
[ -x "$SOAK_BIN" ] || { fail soak "no $SOAK_BIN in the guest"; exit 1; }
if ! ip netns list | grep -q '^lanside'; then
    setup_network || { fail soak "the test network could not be set up"; exit 1; }
fi
grep -q '^loopdetect ' /proc/modules && rmmod loopdetect
$LS tc qdisc del dev p4 ingress 2>/dev/null
cable off
for i in 1 2 3 4; do ip link set "lan$i" up; $LS ip link set "p$i" up; done
# The loop on lan4 comes and goes by its filter; the ingress qdisc stays.
# (Adding and deleting the qdisc flips a static key, which patches the
# kernel's receive path on every CPU each time; under TCG a CPU was seen
# stuck taking the breakpoint of such a patch site for good.)
$LS tc qdisc add dev p4 ingress
soak_loop() {
    if [ "$1" = on ]; then
        $LS tc filter add dev p4 parent ffff: protocol all u32 match u32 0 0 \
            action mirred egress redirect dev p4
    else
        $LS tc filter del dev p4 parent ffff:
    fi
}

sleep 1
files_before=$(cut -d' ' -f1 /sys/kernel/slab/filp/objects 2>/dev/null)
slabs_before=$(skb_slabs)
readings_before=${slabs_before#*|} slabs_before=${slabs_before%|*}
figure "packet-buffer slabs before: ${slabs_before:-none readable} (lowest of the readings $readings_before)"

if ! insmod "$KO" ports=lan1,lan2,lan3,lan4 dyndbg=+p; then
    fail soak "insmod failed at the start"
    exit 1
fi
echo "1  1" >"$PROC/loop_detect"
echo "2  4" >"$PROC/loop_detect"

read -r t0 _ </proc/uptime
end=$(awk -v t="$t0" -v s="$SOAK" 'BEGIN { printf "%d", t + s }')
# Without starting a program: on the MIPS guest under the load every exec
# costs, and the loops below ask before every step.
before_end() { local t; read -r t _ </proc/uptime; [ "${t%.*}" -lt "$end" ]; }

$LS "$SOAK_BIN" frames "$SOAK" p1 p2 p3 p4 >/tmp/soak-frames 2>&1 &
FRAMES=$!
PROCS=""
burst=0
case $(uname -m) in mips*) burst=16 ;; esac
for i in 1 2 3 4; do
    "$SOAK_BIN" proc "$SOAK" "$PROC" "$(rnd)$i" "$burst" >/tmp/soak-proc$i 2>&1 &
    PROCS="$PROCS $!"
done

# peers' links, the cable, the loop
(
    n=0
    while before_end; do
        case $(($(rnd) % 4)) in
        0 | 1)
            p=p$(($(rnd) % 4 + 1))
            $LS ip link set "$p" down && usleep $(($(rnd) % 300000)) && $LS ip link set "$p" up
            ;;
        2) if [ $(($(rnd) % 2)) = 0 ]; then cable on; else cable off; fi ;;
        3) if [ $(($(rnd) % 2)) = 0 ]; then soak_loop on; else soak_loop off; fi 2>/dev/null ;;
        esac
        n=$((n + 1))
        usleep $(($(rnd) % 400000 + 100000))
    done
    echo "$n" >/tmp/soak-flaps
) &
FLAPS=$!

# unload and load again; how long each rmmod and insmod took, in
# hundredths of a second
cs() { local u; read -r u _ </proc/uptime; echo $((${u%.*} * 100 + 1${u#*.} - 100)); }
(
    n=0
    bad=""
    rm_sum=0 rm_max=0 in_sum=0 in_max=0
    while before_end; do
        usleep $(($(rnd) % 1000000 + 500000))
        before_end || break
        t1=$(cs)
        if ! rmmod loopdetect; then
            bad="$bad [rmmod $n failed]"
            continue
        fi
        t2=$(cs)
        d=$((t2 - t1)) rm_sum=$((rm_sum + d))
        [ "$d" -gt "$rm_max" ] && rm_max=$d
        n=$((n + 1))
        p=$(ports)
        if [ "$p" != UUUU ]; then
            bad="$bad [after unload $n: $p]"
            dmesg | grep -E "loopdetect:" | tail -n 40 | sed 's/^/SOAK log: /' >&3
        fi
        opts="" r=$(rnd)
        [ $((r & 1)) = 0 ] && opts="$opts eight_port=1"
        [ $((r & 2)) = 0 ] && opts="$opts operator=1"
        [ $((r & 4)) = 0 ] && opts="$opts reverse=1"
        t2=$(cs)
        # shellcheck disable=SC2086
        insmod "$KO" ports=lan1,lan2,lan3,lan4 $opts dyndbg=+p || bad="$bad [insmod$opts failed]"
        d=$(($(cs) - t2)) in_sum=$((in_sum + d))
        [ "$d" -gt "$in_max" ] && in_max=$d
        echo "1  1" >"$PROC/loop_detect" 2>/dev/null
    done
    echo "$n" >/tmp/soak-reloads
    [ "$n" -gt 0 ] && awk -v n="$n" -v rs="$rm_sum" -v rm="$rm_max" -v is="$in_sum" -v im="$in_max" \
        'BEGIN { printf "rmmod %.2f s on average (slowest %.2f s), insmod %.2f s (slowest %.2f s)", rs / n / 100, rm / 100, is / n / 100, im / 100 }' \
        >/tmp/soak-reload-times
    echo "$bad" >/tmp/soak-reload-errors
) &
RELOADS=$!

wait $FRAMES
frames_rc=$?
procs_rc=0
for p in $PROCS; do wait "$p" || procs_rc=1; done
wait $FLAPS $RELOADS

# the end: loops gone, peers up, the last unload
$LS tc qdisc del dev p4 ingress 2>/dev/null
cable off
for i in 1 2 3 4; do $LS ip link set "p$i" up; done
last_unload=ok
if grep -q '^loopdetect ' /proc/modules && ! rmmod loopdetect; then last_unload="rmmod failed"; fi
devices_after=$(ports)

read -r t1 _ </proc/uptime
elapsed=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f", b - a }')
# shellcheck disable=SC2046
set -- $(sed -n 's/^frames \([0-9]*\) captured \([0-9]*\) send-errors \([0-9]*\)$/\1 \2 \3/p' /tmp/soak-frames)
frames=${1:-0} captured=${2:-0}
writes=0 rejected=0 reads=0 malformed=0 torn=0 paused=0
for i in 1 2 3 4; do
    # shellcheck disable=SC2046
    set -- $(sed -n 's/^writes \([0-9]*\) rejected \([0-9]*\) reads \([0-9]*\) absent [0-9]* malformed \([0-9]*\) torn \([0-9]*\) paused \([0-9]*\)$/\1 \2 \3 \4 \5 \6/p' /tmp/soak-proc$i)
    writes=$((writes + ${1:-0})) rejected=$((rejected + ${2:-0}))
    reads=$((reads + ${3:-0})) malformed=$((malformed + ${4:-0})) torn=$((torn + ${5:-0}))
    paused=$((paused + ${6:-0}))
done
reloads=$(cat /tmp/soak-reloads 2>/dev/null)
flaps=$(cat /tmp/soak-flaps 2>/dev/null)
reload_errors=$(cat /tmp/soak-reload-errors 2>/dev/null)
reload_times=$(cat /tmp/soak-reload-times 2>/dev/null)

sleep 1
slabs_after=$(skb_slabs)
files_after=$(cut -d' ' -f1 /sys/kernel/slab/filp/objects 2>/dev/null)
readings_after=${slabs_after#*|} slabs_after=${slabs_after%|*}
rate=$(awk -v n="$frames" -v t="$elapsed" 'BEGIN { printf "%d", (t > 0) ? n / t : 0 }')
figure "${elapsed} s: frames injected ${frames} (${rate}/s), module probes captured and replayed ${captured}"
figure "control files: writes ${writes} (${rejected} rejected), complete reads ${reads}, malformed listings ${malformed}, listings read in pieces torn by a write between the pieces ${torn}, writers' waits for memory ${paused} ms"
figure "reloads ${reloads:-0}${reload_times:+ (}${reload_times}${reload_times:+)}, link flaps and cable/loop toggles ${flaps:-0}"
figure "file objects before ${files_before:-?}, after ${files_after:-?}"
figure "packet-buffer slabs after: ${slabs_after:-none readable} (lowest of the readings $readings_after)"

if [ "$frames_rc" = 0 ] && [ "$frames" -gt 0 ] && [ "$captured" -gt 0 ]; then
    pass soak-frames "$frames frames at $rate/s, $captured of the module's probes replayed"
else
    fail soak-frames "frames $frames, probes captured $captured, generator status $frames_rc: $(tr '\n' ' ' </tmp/soak-frames)"
fi
if [ "$procs_rc" = 0 ] && [ "$malformed" = 0 ] && [ "$writes" -gt 0 ] && [ "$reads" -gt 0 ]; then
    pass soak-control-files "$writes writes, $reads reads, every listing read in one call well formed"
else
    fail soak-control-files "writes $writes reads $reads malformed $malformed: $(grep -h "^malformed listing" /tmp/soak-proc* | head -n 3 | tr '\n' ' ')"
fi
# Unloads wait for the network and the work queue; on the emulated MIPS
# board under the soak's load one takes several seconds.
min_reloads=$((SOAK / 30))
[ "$min_reloads" -ge 2 ] || min_reloads=2
if [ -z "$(echo "$reload_errors" | tr -d ' ')" ] && [ "${reloads:-0}" -ge "$min_reloads" ]; then
    pass soak-reloads "${reloads} unloads, every port device up after each"
else
    fail soak-reloads "${reloads:-0} unloads (at least $min_reloads expected):$reload_errors"
fi
if [ "$last_unload" = ok ] && [ "$devices_after" = UUUU ]; then
    pass soak-devices-up "every port device up after the last unload"
else
    fail soak-devices-up "last unload: $last_unload, devices $devices_after"
fi
# A leak grows with the frames sent; what is left is other users' noise.
b=$(slab_total "$slabs_before") a=$(slab_total "$slabs_after")
if [ -z "$slabs_before" ]; then
    fail soak-slabs "no packet-buffer slab counts readable in /sys/kernel/slab"
elif [ "$a" -le $((b + 64)) ]; then
    pass soak-slabs "packet buffers in use $b before, $a after"
else
    fail soak-slabs "packet buffers in use $b before, $a after ($slabs_before -> $slabs_after)"
fi
exit 0
