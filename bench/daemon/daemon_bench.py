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


def link_changes(text, dev):
    """(time, up) of each line about `dev` in the output of `ip -ts monitor
    link`; the time in seconds since the epoch (ip prints local time)."""
    stamp = re.compile(r"^\[([\d-]+T\d+:\d+:\d+)(\.\d+)\] \d+: " + re.escape(dev) +
                       r"[:@][^<]*<([^>]*)>")
    changes = []
    for line in text.splitlines():
        m = stamp.match(line)
        if m:
            t = time.mktime(time.strptime(m[1], "%Y-%m-%dT%H:%M:%S")) + float(m[2])
            changes.append((t, "UP" in m[3].split(",")))
    return changes


def can_run(prog, args):
    """The binaries are there and we may make namespaces and mounts; else says why."""
    for path in (args.daemon, args.blaster):
        if not os.access(path, os.X_OK):
            print(f"{prog}: {path} is not an executable", file=sys.stderr)
            return False
    if os.geteuid() != 0 or not os.path.exists("/dev/fuse"):
        print(f"{prog}: needs root and /dev/fuse", file=sys.stderr)
        return False
    return True


def report(title, summary, out):
    """The summary printed under its title, and written to `out` if given."""
    print("\n".join(["", f"== {title}"] + summary))
    if out:
        with open(out, "w") as f:
            f.write("\n".join(summary) + "\n")


class Bench:
    def __init__(self, args):
        self.args = args
        self.tag = f"ldb{os.getpid()}"
        self.namespaces = []
        self.daemons = []
        # Control files, logs and the shut-port records; the records' directory
        # must be root's alone.
        self.tmp = tempfile.mkdtemp(prefix="daemon-bench.", dir=getattr(args, "tmp_dir", None))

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
    def stats(proc, log, ports=1):
        """Counters of the first `ports` ports, summed, and the cost totals,
        from a SIGUSR1 report."""
        log.seek(0, os.SEEK_END)
        start = log.tell()
        proc.send_signal(signal.SIGUSR1)
        for _ in range(100):
            time.sleep(0.02)
            log.seek(start)
            text = log.read()
            rows = re.findall(r"stats: port (\d+) \S+ \S+ rx (\d+) consumed (\d+) "
                              r"dropped-by-kernel (\d+)", text)
            rows = [r for r in rows if int(r[0]) <= ports]
            cost = re.search(r"stats: receive (\d+) frames in (\d+) reads, (\d+) ns .*"
                             r"timers (\d+) runs, (\d+) ns \((\d+) mean, (\d+) max\)", text)
            if len(rows) == ports and cost:
                return {"rx": sum(int(r[1]) for r in rows),
                        "consumed": sum(int(r[2]) for r in rows),
                        "drops": sum(int(r[3]) for r in rows),
                        "rx_ns": int(cost[3]), "reads": int(cost[2]), "timer_runs": int(cost[4]),
                        "timer_ns": int(cost[5]), "timer_max": int(cost[7])}
        raise RuntimeError("no statistics from the daemon")

    @staticmethod
    def rx_packets(gw, ports):
        """Frames the gateway side's interfaces received, by their counters."""
        total = 0
        for p in range(1, ports + 1):
            out = run(["ip", "netns", "exec", gw, "cat",
                       f"/sys/class/net/gw{p}/statistics/rx_packets"]).stdout
            total += int(out)
        return total

    @staticmethod
    def cpu_seconds(pid):
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def senders_per_port(self, ports):
        """Six senders on one veth reach about 1.6 M frames/s here, three about
        1.4 M; on four ports three each already offer more than the daemon
        is asked for, and more would only contend for the CPUs."""
        if self.args.senders is not None:
            return self.args.senders
        return 6 if ports == 1 else 3

    def blast(self, lan, kind, rate, ports, seconds):
        """Senders started: `senders` per port, the rate shared among all."""
        senders, n = [], self.senders_per_port(ports) * ports
        for i in range(n):
            cmd = ["ip", "netns", "exec", lan, self.args.blaster, "--dev",
                   f"lan{i % ports + 1}", "--rate", str(int(rate / n)), "--seconds",
                   str(seconds), "--frame", kind, "--mac", STATION_MAC, "--port-bit", "1"]
            senders.append(subprocess.Popen(self.pinned(self.sender_cpu(i), cmd),
                                            stdout=subprocess.PIPE, text=True))
        return senders

    def sender_cpu(self, i):
        """The i-th sender's CPU: from --cpu-blaster on, around the machine's
        CPUs, past the daemon's."""
        if self.args.cpu_blaster is None:
            return None
        cpus = [c for c in sorted(os.sched_getaffinity(0)) if c != self.args.cpu_daemon]
        start = next((k for k, c in enumerate(cpus) if c >= self.args.cpu_blaster), 0)
        return cpus[(start + i) % len(cpus)]

    @staticmethod
    def blasted(senders):
        """Frames sent and the longest sender's time, once all are done."""
        sent, took = 0, 0.0
        for p in senders:
            out, _ = p.communicate()
            if p.returncode != 0:
                raise RuntimeError(f"blaster failed ({p.returncode})")
            m = re.search(r"sent (\d+) frames in ([\d.]+) s", out)
            sent, took = sent + int(m[1]), max(took, float(m[2]))
        return sent, took

    def trial(self, proc, log, lan, kind, rate, ports):
        before = self.stats(proc, log, ports)
        cpu0 = self.cpu_seconds(proc.pid)
        sent, took = self.blasted(self.blast(lan, kind, rate, ports, self.args.seconds))
        time.sleep(0.3)  # the daemon drains its queue
        after = self.stats(proc, log, ports)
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
            "sender_limited": sent / took < 0.95 * rate,
        }

    def sink(self, ports):
        """What the senders and veth reach without the daemon: the same lab,
        nothing listening on the gateway side, the senders unthrottled; the
        gateway interfaces' receive counters say what arrived."""
        gw, lan = self.lab(f"s{ports}", ports)
        before = self.rx_packets(gw, ports)
        sent, took = self.blasted(self.blast(lan, "ordinary", 1e8, ports, self.args.seconds))
        arrived = self.rx_packets(gw, ports) - before
        return {"ports": ports, "sent_fps": sent / took, "arrived_fps": arrived / took}

    def receive(self, kind, ports):
        gw, lan = self.lab(f"{kind[:3]}{ports}", ports)
        proc, ctl, log = self.daemon(f"rx-{kind}-{ports}", gw, ports)
        self.write(ctl, "loop_lanstatus", "0  0")  # port 1's probes are not to be taken
        rate, best, first_bad, rows = 25000.0 * ports, None, None, []
        limit = 2 if self.args.quick else 12
        while len(rows) < limit:
            r = self.trial(proc, log, lan, kind, rate, ports)
            rows.append(r)
            print(f"  {kind:8} {ports}p {rate:>10.0f}/s offered {r['offered_fps']:>10.0f}/s "
                  f"reached {r['reached']:>9} rx {r['rx']:>9} socket drops {r['drops']:>7} "
                  f"{r['ns_per_frame']:>6.0f} ns/frame cpu {100 * r['cpu']:5.1f}% "
                  f"{'ok' if r['ok'] else 'kernel limit' if r['kernel_limited'] else 'drops'}"
                  f"{' (sender limit)' if r['sender_limited'] else ''}",
                  flush=True)
            if r["consumed"]:
                raise RuntimeError("a benchmark frame was taken for a probe: the setup is wrong")
            if r["ok"]:
                # The most reached without a drop: a faster rate the senders could
                # not keep up may reach less than a slower one did.
                if best is None or r["reached"] >= best["reached"]:
                    best = r
                if r["sender_limited"]:
                    break  # the senders, not the daemon: a faster rate is not offered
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
        delays, up_at = [], None
        for t, up in link_changes(out, "gw3"):
            if up:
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
    ap.add_argument("--senders", type=int,
                    help="blasters per port (default: 6 on one port, 3 per port on more): "
                         "one alone cannot fill the daemon")
    ap.add_argument("--ports", default="1,4",
                    help="port counts of the receive runs, comma-separated (default 1,4; "
                         "probe-shaped frames on one port only)")
    ap.add_argument("--parts", default="sink,receive,cycle,hold",
                    help="which measurements, comma-separated: sink, receive, cycle, hold")
    ap.add_argument("--quick", action="store_true", help="two rates per kind, short cycle run")
    ap.add_argument("--out", help="also write the summary here")
    args = ap.parse_args()
    if args.seconds <= 0:
        ap.error("--seconds must be positive")
    if args.senders is not None and args.senders < 1:
        ap.error("--senders must be at least 1")
    try:
        port_counts = [int(n) for n in args.ports.split(",")]
    except ValueError:
        ap.error(f"--ports: '{args.ports}' is not a list of numbers")
    if any(n < 1 or n > 6 for n in port_counts):
        ap.error("--ports: each count must be 1 to 6")
    parts = args.parts.split(",")
    if any(p not in ("sink", "receive", "cycle", "hold") for p in parts):
        ap.error(f"--parts: '{args.parts}' names a part that does not exist")
    if not can_run("daemon_bench", args):
        return 2

    bench = Bench(args)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    summary = []
    try:
        for ports in port_counts if "sink" in parts else []:
            k = bench.sink(ports)
            summary.append(f"sink, {ports} port(s), no daemon: senders {k['sent_fps']:.0f} "
                           f"frames/s, {k['arrived_fps']:.0f} frames/s arrived")
            print(f"  {summary[-1]}", flush=True)
        runs = [(kind, ports) for ports in port_counts
                for kind in (("ordinary", "probe") if ports == 1 else ("ordinary",))]
        for kind, ports in runs if "receive" in parts else []:
            best, _ = bench.receive(kind, ports)
            if best is None:
                summary.append(f"{kind}, {ports} port(s): no rate sustained")
            else:
                floor = "at least " if args.quick else ""  # a quick run stops early
                limit = ", the most the senders offered" if best["sender_limited"] else ""
                summary.append(
                    f"{kind} frames, {ports} port(s): {floor}"
                    f"{best['reached'] / args.seconds:.0f} frames/s sustained "
                    f"without a drop{limit} ({best['ns_per_frame']:.0f} ns per frame in the "
                    f"daemon, {best['frames_per_read']:.1f} frames per read, daemon CPU "
                    f"{100 * best['cpu']:.0f}%)")
        if "cycle" in parts:
            c = bench.probe_cycle()
            summary.append(f"probe cycle, 8 ports: {c['mean_ns'] / 1000:.1f} us mean over "
                           f"{c['runs']} cycles, {c['max_ns'] / 1000:.1f} us max (since start)")
        if "hold" in parts:
            h = bench.hold_down()
            summary.append(f"shut port set up by hand, down again after: {h['median_ms']:.2f} ms "
                           f"median, {h['max_ms']:.2f} ms max ({h['pairs']} of {h['tries']} "
                           f"changes seen)")
    finally:
        bench.close()
    report("daemon benchmark", summary, args.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
