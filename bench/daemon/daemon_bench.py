#!/usr/bin/env python3
"""daemon_bench.py - what the daemon's receive path and probe cycle cost.

Receive: loopdetectd runs on one veth port of a gateway namespace; the
blaster sends frames into it from the peer in a LAN namespace, at rising
rates, three seconds each. A rate is sustained when the daemon's packet
socket dropped nothing (the kernel's PACKET_STATISTICS, which the daemon
reads on SIGUSR1) and at least 99 % of what was sent reached that socket
(else the kernel in front of it was the limit, and the row says so). The
search doubles the rate until a run drops, then bisects.

Two kinds of frames: ordinary 60-byte broadcasts, which the receive hook
rejects at its length test, and probe-shaped 95-byte frames carrying the
daemon's own MAC and markers but naming port 1, whose acceptance flag is
cleared first, which the hook rejects at its very last test: the costliest frame
that is not a loop.

Probe cycle: the daemon on eight veth ports (eight-port layout), probe period
one second, idle for a while; the mean and largest time of a timer run (one
probe cycle: a frame built, seven copies, eight sends).

    daemon_bench.py --daemon build-bench/tools/loopdetectd/loopdetectd \\
                    --blaster build-bench/bench/daemon/daemon_blaster [--quick]
                    [--senders N] [--cpu-daemon N --cpu-blaster M] [--out FILE]

Holding a shut port down: the daemon on four veth ports, a bridge in the LAN
namespace joining the peers of ports 2 and 3 (port 3 is shut), then port 3
set up by hand again and again; the time from the kernel's link event of that
"up" to the one of the daemon's "down", both stamped by `ip monitor`.

Needs root, ip netns and /dev/fuse. Exits non-zero only if something cannot
run, never because of a figure.
"""

import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

STATION_MAC = "02:00:00:00:00:01"


def run(cmd, check=True):
    r = subprocess.run(cmd, capture_output=True, text=True)
    if check and r.returncode != 0:
        raise RuntimeError(f"{' '.join(cmd)}: {r.stderr.strip()}")
    return r


class Bench:
    def __init__(self, args):
        self.args = args
        self.tag = f"ldb{os.getpid()}"
        self.namespaces = []
        self.daemons = []
        self.tmp = tempfile.mkdtemp(prefix="daemon-bench.")

    def close(self):
        for proc, ctl in self.daemons:
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
                try:
                    proc.wait(10)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
            if os.path.ismount(ctl):
                run(["umount", "-l", ctl], check=False)
        for ns in reversed(self.namespaces):
            run(["ip", "netns", "del", ns], check=False)
        shutil.rmtree(self.tmp, ignore_errors=True)

    def lab(self, name, ports):
        gw, lan = f"{self.tag}{name}g", f"{self.tag}{name}l"
        for ns in (gw, lan):
            run(["ip", "netns", "add", ns])
            self.namespaces.append(ns)
        for p in range(1, ports + 1):
            run(["ip", "-n", gw, "link", "add", f"gw{p}", "type", "veth", "peer", "name",
                 f"lan{p}", "netns", lan])
            run(["ip", "-n", gw, "link", "set", f"gw{p}", "up"])
            run(["ip", "-n", lan, "link", "set", f"lan{p}", "up"])
        return gw, lan

    def pinned(self, cpu, cmd):
        return (["taskset", "-c", str(cpu)] if cpu is not None else []) + cmd

    def daemon(self, name, gw, ports, extra=()):
        ctl = os.path.join(self.tmp, f"{name}-ctl")
        log = open(os.path.join(self.tmp, f"{name}.log"), "w+")
        cmd = [self.args.daemon, "--foreground", "--netns", gw, "--control-dir", ctl,
               "--state-file", os.path.join(self.tmp, f"{name}.state"), "--mac", STATION_MAC,
               *extra]
        for p in range(1, ports + 1):
            cmd += ["--port", f"gw{p}"]
        proc = subprocess.Popen(self.pinned(self.args.cpu_daemon, cmd), stdout=log,
                                stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        self.daemons.append((proc, ctl))
        deadline = time.monotonic() + 5
        while not os.path.exists(os.path.join(ctl, "kelvra", "loop_detect")):
            if proc.poll() is not None or time.monotonic() > deadline:
                log.seek(0)
                raise RuntimeError(f"daemon did not start:\n{log.read()}")
            time.sleep(0.05)
        return proc, ctl, log

    @staticmethod
    def write(ctl, name, text):
        with open(os.path.join(ctl, "kelvra", name), "w") as f:
            f.write(text + "\n")

    @staticmethod
    def stats(proc, log):
        """Counters of port 1 and the cost totals, from a SIGUSR1 report."""
        log.seek(0, os.SEEK_END)
        start = log.tell()
        proc.send_signal(signal.SIGUSR1)
        for _ in range(100):
            time.sleep(0.02)
            log.seek(start)
            text = log.read()
            port = re.search(r"stats: port 1 \S+ \S+ rx (\d+) consumed (\d+) "
                             r"dropped-by-kernel (\d+)", text)
            cost = re.search(r"stats: receive (\d+) frames in (\d+) reads, (\d+) ns .*"
                             r"timers (\d+) runs, (\d+) ns \((\d+) mean, (\d+) max\)", text)
            if port and cost:
                return {"rx": int(port[1]), "consumed": int(port[2]), "drops": int(port[3]),
                        "rx_ns": int(cost[3]), "reads": int(cost[2]), "timer_runs": int(cost[4]),
                        "timer_ns": int(cost[5]), "timer_max": int(cost[7])}
        raise RuntimeError("no statistics from the daemon")

    @staticmethod
    def cpu_seconds(pid):
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def trial(self, proc, log, lan, kind, rate):
        before = self.stats(proc, log)
        cpu0 = self.cpu_seconds(proc.pid)
        senders = []
        for i in range(self.args.senders):
            cmd = ["ip", "netns", "exec", lan, self.args.blaster, "--dev", "lan1", "--rate",
                   str(int(rate / self.args.senders)), "--seconds", str(self.args.seconds),
                   "--frame", kind, "--mac", STATION_MAC, "--port-bit", "1"]
            cpu = None if self.args.cpu_blaster is None else self.args.cpu_blaster + i
            senders.append(subprocess.Popen(self.pinned(cpu, cmd), stdout=subprocess.PIPE,
                                            text=True))
        sent, took = 0, 0.0
        for p in senders:
            out, _ = p.communicate()
            if p.returncode != 0:
                raise RuntimeError(f"blaster failed ({p.returncode})")
            m = re.search(r"sent (\d+) frames in ([\d.]+) s", out)
            sent, took = sent + int(m[1]), max(took, float(m[2]))
        time.sleep(0.3)  # the daemon drains its queue
        after = self.stats(proc, log)
        cpu = self.cpu_seconds(proc.pid) - cpu0
        rx = after["rx"] - before["rx"]
        drops = after["drops"] - before["drops"]
        reached = rx + drops
        return {
            "rate": rate, "sent": sent, "offered_fps": sent / took, "rx": rx, "drops": drops,
            "reached": reached, "consumed": after["consumed"] - before["consumed"],
            "ns_per_frame": (after["rx_ns"] - before["rx_ns"]) / rx if rx else 0,
            "frames_per_read": rx / max(1, after["reads"] - before["reads"]),
            "cpu": cpu / took,
            "ok": drops == 0 and reached >= 0.99 * sent,
            "kernel_limited": drops == 0 and reached < 0.99 * sent,
        }

    def receive(self, kind):
        gw, lan = self.lab(kind[:3], 1)
        proc, ctl, log = self.daemon(f"rx-{kind}", gw, 1)
        self.write(ctl, "loop_lanstatus", "0  0")  # port 1's probes are not to be taken
        rate, best, first_bad, rows = 25000.0, None, None, []
        limit = 2 if self.args.quick else 12
        while len(rows) < limit:
            r = self.trial(proc, log, lan, kind, rate)
            rows.append(r)
            print(f"  {kind:8} {rate:>10.0f}/s offered {r['offered_fps']:>10.0f}/s reached "
                  f"{r['reached']:>9} rx {r['rx']:>9} socket drops {r['drops']:>7} "
                  f"{r['ns_per_frame']:>6.0f} ns/frame cpu {100 * r['cpu']:5.1f}% "
                  f"{'ok' if r['ok'] else 'kernel limit' if r['kernel_limited'] else 'drops'}",
                  flush=True)
            if r["consumed"]:
                raise RuntimeError("a benchmark frame was taken for a probe: the setup is wrong")
            if r["ok"]:
                best = r
            elif r["kernel_limited"]:
                break  # the kernel in front of the socket is the limit, not the daemon
            else:
                first_bad = rate
            if first_bad is None:
                rate *= 2
            elif best is None or first_bad / best["rate"] < 1.1:
                break
            else:
                rate = (best["rate"] + first_bad) / 2
        return best, rows

    def hold_down(self):
        """Milliseconds from a shut port set up by hand to the daemon's setting it down."""
        gw, lan = self.lab("hold", 4)
        proc, ctl, log = self.daemon("hold", gw, 4)
        self.write(ctl, "loop_detect", "1  1")
        self.write(ctl, "loop_detect", "2  300")  # no recovery while measuring
        run(["ip", "-n", lan, "link", "add", "cable", "type", "bridge", "stp_state", "0"])
        run(["ip", "-n", lan, "link", "set", "cable", "up"])
        for peer in ("lan2", "lan3"):
            run(["ip", "-n", lan, "link", "set", peer, "master", "cable"])

        def gw3_up():
            return "<" in (out := run(["ip", "-n", gw, "-o", "link", "show", "gw3"]).stdout) and \
                "UP" in out.split("<", 1)[1].split(">", 1)[0].split(",")

        deadline = time.monotonic() + 5
        while gw3_up():
            if time.monotonic() > deadline:
                raise RuntimeError("port 3 was not shut")
            time.sleep(0.05)
        monitor = subprocess.Popen(["ip", "-n", gw, "-ts", "monitor", "link"],
                                   stdout=subprocess.PIPE, text=True)
        time.sleep(0.3)
        tries = 5 if self.args.quick else 50
        for _ in range(tries):
            run(["ip", "-n", gw, "link", "set", "gw3", "up"])
            deadline = time.monotonic() + 2
            while gw3_up() and time.monotonic() < deadline:
                time.sleep(0.01)
            time.sleep(0.05)
        time.sleep(0.3)
        monitor.terminate()
        out, _ = monitor.communicate()
        stamp = re.compile(r"^\[[\d-]+T(\d+):(\d+):([\d.]+)\] \d+: gw3[:@][^<]*<([^>]*)>")
        delays, up_at = [], None
        for line in out.splitlines():
            m = stamp.match(line)
            if not m:
                continue
            t = int(m[1]) * 3600 + int(m[2]) * 60 + float(m[3])
            if "UP" in m[4].split(","):
                up_at = up_at if up_at is not None else t
            elif up_at is not None:
                delays.append((t - up_at) * 1000)
                up_at = None
        delays.sort()
        if not delays:
            raise RuntimeError("no up/down pair of gw3 seen by ip monitor")
        return {"tries": tries, "pairs": len(delays), "median_ms": delays[len(delays) // 2],
                "max_ms": delays[-1]}

    def probe_cycle(self):
        gw, _ = self.lab("cyc", 8)
        proc, ctl, log = self.daemon("cycle", gw, 8, ["--eight-port"])
        self.write(ctl, "loop_detect", "1  1")
        before = self.stats(proc, log)
        time.sleep(3 if self.args.quick else 20)
        after = self.stats(proc, log)
        runs = after["timer_runs"] - before["timer_runs"]
        return {"runs": runs,
                "mean_ns": (after["timer_ns"] - before["timer_ns"]) / runs if runs else 0,
                "max_ns": after["timer_max"]}


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--daemon", required=True)
    ap.add_argument("--blaster", required=True)
    ap.add_argument("--seconds", type=float, default=3.0)
    ap.add_argument("--cpu-daemon", type=int)
    ap.add_argument("--cpu-blaster", type=int, help="first CPU of the senders")
    ap.add_argument("--senders", type=int, default=3,
                    help="blasters in parallel: one alone cannot fill the daemon")
    ap.add_argument("--quick", action="store_true", help="two rates per kind, short cycle run")
    ap.add_argument("--out", help="also write the summary here")
    args = ap.parse_args()
    if args.seconds <= 0:
        ap.error("--seconds must be positive")
    if args.senders < 1:
        ap.error("--senders must be at least 1")
    for path in (args.daemon, args.blaster):
        if not os.access(path, os.X_OK):
            print(f"daemon_bench: {path} is not an executable", file=sys.stderr)
            return 2
    if os.geteuid() != 0 or not os.path.exists("/dev/fuse"):
        print("daemon_bench: needs root and /dev/fuse", file=sys.stderr)
        return 2

    bench = Bench(args)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    summary = []
    try:
        for kind in ("ordinary", "probe"):
            best, _ = bench.receive(kind)
            if best is None:
                summary.append(f"{kind}: no rate sustained")
            else:
                floor = "at least " if args.quick else ""  # a quick run stops early
                summary.append(
                    f"{kind} frames: {floor}{best['reached'] / args.seconds:.0f} frames/s sustained "
                    f"without a drop ({best['ns_per_frame']:.0f} ns per frame in the daemon, "
                    f"{best['frames_per_read']:.1f} frames per read, daemon CPU "
                    f"{100 * best['cpu']:.0f}%)")
        c = bench.probe_cycle()
        summary.append(f"probe cycle, 8 ports: {c['mean_ns'] / 1000:.1f} us mean over "
                       f"{c['runs']} cycles, {c['max_ns'] / 1000:.1f} us max (since start)")
        h = bench.hold_down()
        summary.append(f"shut port set up by hand, down again after: {h['median_ms']:.2f} ms "
                       f"median, {h['max_ms']:.2f} ms max ({h['pairs']} of {h['tries']} "
                       f"changes seen)")
    finally:
        bench.close()
    print("\n".join(["", "== daemon benchmark"] + summary))
    if args.out:
        with open(args.out, "w") as f:
            f.write("\n".join(summary) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
