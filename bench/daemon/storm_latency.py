#!/usr/bin/env python3
"""storm_latency.py - how long a loop lasts when it appears during a storm.

The daemon runs on four veth ports of a gateway namespace, probe period one
second. Each run: a fresh daemon; senders in the LAN namespace fill all four
ports with 60-byte broadcasts at --rate frames/s in total (the daemon's
measured capacity, daemon_bench.py); after a random wait a bridge in the LAN
namespace joins the peers of ports 2 and 3 (a cable loop); then the time
until the daemon shuts port 2 or 3, from the kernel's link event of that
"down" as `ip -ts monitor link` stamps it in the gateway namespace.

Two figures per run:
  - loop to shut: from the cable (the moment the second bridge port is in)
    to the shut; at most one probe period plus what the daemon adds;
  - probe to shut: from the first probe of port 2 or 3 that crosses the
    cable (stamped by the kernel on a packet socket on port 3's peer, which
    a filter limits to the probe EtherType) to the shut: what the daemon
    adds, the part the storm can delay.

    storm_latency.py --daemon build-bench/tools/loopdetectd/loopdetectd \\
                     --blaster build-bench/bench/daemon/daemon_blaster \\
                     --rate 1500000 [--runs 20] [--cpu-daemon N --cpu-blaster M]

Needs root, ip netns and /dev/fuse. Exits non-zero only if something cannot
run, never because of a figure.
"""

import argparse
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from daemon_bench import Bench, can_run, link_changes, report, run  # noqa: E402

# Runs inside the LAN namespace: prints "SECONDS PORT-BITS DIRECTION" for
# every probe frame on the interface, stamped by the kernel on arrival.
SNIFFER = r"""
import ctypes, socket, struct, sys
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, 0)  # no frames until bound
# ldh [12]; jeq #0xfffa, 0, 1; ret #0xffff; ret #0
code = struct.pack("HBBI" * 4, 0x28, 0, 0, 12, 0x15, 0, 1, 0xFFFA, 0x06, 0, 0, 0xFFFF,
                   0x06, 0, 0, 0)
buf = ctypes.create_string_buffer(code)
prog = struct.pack("HL", 4, ctypes.addressof(buf))
s.setsockopt(socket.SOL_SOCKET, 26, prog)  # SO_ATTACH_FILTER
s.setsockopt(socket.SOL_SOCKET, 35, 1)  # SO_TIMESTAMPNS
s.bind((sys.argv[1], 3))  # ETH_P_ALL on that interface, through the filter
print("ready", flush=True)
while True:
    data, anc, _, addr = s.recvmsg(256, 64)
    for level, kind, value in anc:
        if level == socket.SOL_SOCKET and kind == 35 and len(data) > 24:
            sec, nsec = struct.unpack("qq", value[:16])
            print(f"{sec + nsec / 1e9:.6f} {data[24]:#04x} {addr[2]}", flush=True)
"""


SHUT_LINE = re.compile(r"^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)(\.\d+) loopdetectd: port [23] "
                       r"\(gw[23]\) shut:", re.M)


STAMPER = ["chrt", "-f", "50"] if shutil.which("chrt") else []


def stamped_lines(text, dev):
    """(time, line) of each line about `dev` in `ip -ts monitor link` output."""
    stamp = re.compile(r"^\[([\d-]+T\d+:\d+:\d+)(\.\d+)\] \d+: " + re.escape(dev) + r"[:@]")
    for line in text.splitlines():
        m = stamp.match(line)
        if m:
            yield time.mktime(time.strptime(m[1], "%Y-%m-%dT%H:%M:%S")) + float(m[2]), line


def percentile(values, q):
    v = sorted(values)
    return v[min(len(v) - 1, int(q * len(v)))]


def one_run(bench, n, rate):
    gw, lan = bench.lab(f"st{n}", 4)
    run(["ip", "-n", lan, "link", "add", "cable", "type", "bridge", "stp_state", "0"])
    run(["ip", "-n", lan, "link", "set", "cable", "up"])
    run(["ip", "-n", lan, "link", "set", "lan2", "master", "cable"])
    proc, ctl, log = bench.daemon(f"storm{n}", gw, 4)
    bench.write(ctl, "loop_detect", "1  1")  # a probe every second
    bench.write(ctl, "loop_detect", "2  300")  # no reopening while measuring
    sniffer = subprocess.Popen(["ip", "netns", "exec", lan, sys.executable, "-c", SNIFFER, "lan3"],
                               stdout=subprocess.PIPE, text=True)
    # The monitors stamp an event when they read it: at real-time priority
    # they read it at once however busy the machine is.
    monitor = subprocess.Popen(STAMPER + ["ip", "-n", gw, "-ts", "monitor", "link"],
                               stdout=subprocess.PIPE, text=True)
    lan_monitor = subprocess.Popen(STAMPER + ["ip", "-n", lan, "-ts", "monitor", "link"],
                                   stdout=subprocess.PIPE, text=True)
    senders = []
    try:
        if sniffer.stdout.readline().strip() != "ready":
            raise RuntimeError("the probe sniffer did not start")
        before = bench.stats(proc, log, 4)
        senders = bench.blast(lan, "ordinary", rate, 4, 600)
        began = time.monotonic()
        time.sleep(0.5 + random.random())  # storm running; the loop at any point of a period
        mid = bench.stats(proc, log, 4)
        asked = time.time()
        run(["ip", "-n", lan, "link", "set", "lan3", "master", "cable"])
        cable = time.time()
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            out = run(["ip", "-n", gw, "-o", "link", "show", "up"]).stdout
            if " gw2@" not in out or " gw3@" not in out:
                break
            time.sleep(0.02)
        else:
            raise RuntimeError(f"run {n}: no port was shut within 5 s of the loop")
        time.sleep(0.1)
        after = bench.stats(proc, log, 4)
        lasted = time.monotonic() - began
    finally:
        for p in senders:
            p.kill()
        for p in senders:
            p.wait()
        monitor.terminate()
        lan_monitor.terminate()
        sniffer.terminate()
    mon_out, _ = monitor.communicate()
    lan_out, _ = lan_monitor.communicate()
    # The cable is in when the kernel says lan3 has its master.
    joined = [t for t, line in stamped_lines(lan_out, "lan3")
              if "master cable" in line and t >= asked - 0.01]
    if joined:
        cable = joined[0]
    sniff_out, _ = sniffer.communicate()
    proc.send_signal(signal.SIGTERM)
    proc.wait(10)
    run(["ip", "netns", "del", gw])
    run(["ip", "netns", "del", lan])
    bench.namespaces = [ns for ns in bench.namespaces if ns not in (gw, lan)]

    downs = [t for dev in ("gw2", "gw3") for t, up in link_changes(mon_out, dev)
             if not up and t >= cable - 0.01]
    if not downs:
        raise RuntimeError(f"run {n}: ip monitor saw no port going down")
    shut = min(downs)
    probes = []
    for line in sniff_out.splitlines():
        t, bits, _ = line.split()
        if int(bits, 16) in (0x02, 0x04) and float(t) >= cable - 0.001:
            probes.append(float(t))
    probe = min(probes) if probes else None
    # The daemon's own line of the shut, stamped (to the millisecond) just
    # after it set the port down: tells the daemon's delay from the monitor's.
    log.seek(0)
    logged = None
    for m in SHUT_LINE.finditer(log.read()):
        t = time.mktime(time.strptime(m[1], "%Y-%m-%d %H:%M:%S")) + float(m[2])
        if t >= cable - 0.01:
            logged = t
            break
    return {"loop_ms": (shut - cable) * 1000,
            "probe_ms": (shut - probe) * 1000 if probe is not None else None,
            "logged_ms": (logged - probe) * 1000 if None not in (logged, probe) else None,
            "frames": after["rx"] - before["rx"], "drops": after["drops"] - before["drops"],
            "drops_before_loop": mid["drops"] - before["drops"],
            "lasted": lasted}


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--daemon", required=True)
    ap.add_argument("--blaster", required=True)
    ap.add_argument("--rate", type=float, required=True, help="storm, frames/s over four ports")
    ap.add_argument("--runs", type=int, default=20)
    ap.add_argument("--senders", type=int, default=3, help="senders per port")
    ap.add_argument("--cpu-daemon", type=int)
    ap.add_argument("--cpu-blaster", type=int, help="first CPU of the senders")
    ap.add_argument("--tmp-dir", default="/dev/shm" if os.path.isdir("/dev/shm") else None,
                    help="where the shut-port records go (default /dev/shm: tmpfs, as /run "
                         "is on most systems; the record is synced before every shut)")
    ap.add_argument("--out", help="also write the summary here")
    args = ap.parse_args()
    if args.rate <= 0 or args.runs < 1 or args.senders < 1:
        ap.error("--rate, --runs and --senders must be positive")
    if not can_run("storm_latency", args):
        return 2
    args.quick = False
    bench = Bench(args)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    rows = []
    try:
        for n in range(args.runs):
            r = one_run(bench, n, args.rate)
            rows.append(r)
            probe = f"{r['probe_ms']:7.2f}" if r["probe_ms"] is not None else "    n/a"
            logged = f"{r['logged_ms']:5.0f}" if r["logged_ms"] is not None else "  n/a"
            print(f"  run {n + 1:2}: loop to shut {r['loop_ms']:7.1f} ms, probe to shut "
                  f"{probe} ms (logged by the daemon at {logged} ms); "
                  f"storm reached the daemon {r['frames']} frames, "
                  f"{r['drops']} dropped ({r['drops_before_loop']} before the loop)", flush=True)
    finally:
        bench.close()
    loop = [r["loop_ms"] for r in rows]
    probe = [r["probe_ms"] for r in rows if r["probe_ms"] is not None]
    drops = sum(r["drops"] for r in rows)
    frames = sum(r["frames"] for r in rows)
    reached = (frames + drops) / sum(r["lasted"] for r in rows)
    summary = [f"storm {args.rate:.0f} frames/s offered over 4 ports ({reached:.0f} frames/s "
               f"reached the daemon's sockets), probe period 1 s, {len(rows)} runs; the daemon "
               f"took {frames} storm frames and the kernel dropped {drops}",
               f"loop to shut: min {min(loop):.1f} median {percentile(loop, 0.5):.1f} "
               f"90% {percentile(loop, 0.9):.1f} max {max(loop):.1f} ms"]
    if probe:
        summary.append(f"probe to shut: min {min(probe):.2f} median {percentile(probe, 0.5):.2f} "
                       f"90% {percentile(probe, 0.9):.2f} max {max(probe):.2f} ms "
                       f"({len(probe)} of {len(rows)} runs had the probe stamped)")
    report("storm latency", summary, args.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
