#!/usr/bin/env python3
"""daemon_test.py - loopdetectd on veth ports, in network namespaces made here.

A gateway namespace holds the daemon's ports gw1..gwN; their veth peers
lan1..lanN sit in a LAN namespace, where a bridge joining two peers is a cable
between two ports and a mirred redirect (or a hairpin bridge) on one peer is a
looped device. Nothing outside the namespaces and the temporary directory made
here is touched, and everything is removed again, also when a check fails or
the run is interrupted.

    daemon_test.py --daemon build/tools/loopdetectd/loopdetectd GROUP [-k NAME]

Groups: control_files, port_loops, foreign_daemon, stop_and_crash, bad_input,
link_changes, record_safety, memory, receive_paths.
Needs root, iproute2 with network namespaces, tc and /dev/fuse; without them
the run fails and says what is missing.
"""

import argparse
import errno
import glob
import json
import mmap
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

DAEMON = None
DAEMON_ARGS = []  # given to every daemon the tests start (--daemon-arg)

# A probe period of one second and a three-second recovery period, written
# through the control files right after each daemon starts: a shutdown arms
# the recovery timer for two seconds (the period less one second).
PROBE_PERIOD = 1.0
RECOVERY_PERIOD = 3
SHUT_DEADLINE = 2 * PROBE_PERIOD + 1.0     # first cycle, one more, and slack
REOPEN_DEADLINE = RECOVERY_PERIOD + 1.0    # armed for RECOVERY_PERIOD - 1 seconds
STAYS_UP = RECOVERY_PERIOD + 2 * PROBE_PERIOD


def run(cmd, check=True, **kw):
    r = subprocess.run(cmd, capture_output=True, text=True, **kw)
    if check and r.returncode != 0:
        raise RuntimeError(f"{' '.join(cmd)} failed ({r.returncode}): {r.stderr.strip()}")
    return r


def status_port(daemon, port):
    """Port `port`'s entry in the daemon's status file (what loopdetectctl
    reads); {} while the file is missing or being replaced."""
    try:
        with open(daemon.state_file[:-len(".state")] + ".status") as f:
            return json.load(f)["ports"][port - 1]
    except (OSError, ValueError, IndexError, KeyError):
        return {}


def wait_for(what, predicate, timeout, step=0.05):
    """Polls until predicate() is true; returns the seconds it took, or fails."""
    t0 = time.monotonic()
    while True:
        if predicate():
            return time.monotonic() - t0
        if time.monotonic() - t0 > timeout:
            raise AssertionError(f"{what}: not within {timeout:.1f} s")
        time.sleep(step)


# Where the daemon locks the interfaces it serves, one file per namespace and name.
LOCK_DIR = "/run/loopdetectd"


def forget_locks(inode):
    """The lock files a killed daemon left for a namespace made here."""
    for name in glob.glob(os.path.join(LOCK_DIR, f"{inode}.*.lock")):
        os.unlink(name)


class Cleanup:
    """Everything made here, undone in reverse order: at the end of each test,
    at exit, and on SIGTERM/SIGINT/SIGHUP of this script."""

    def __init__(self):
        self.actions = []

    def push(self, fn):
        self.actions.append(fn)

    def run(self):
        while self.actions:
            fn = self.actions.pop()
            try:
                fn()
            except Exception as e:  # keep undoing the rest
                print(f"cleanup: {e}", file=sys.stderr)


CLEANUP = Cleanup()
_SERIAL = [0]
_SERIAL_LOCK = threading.Lock()


def unique(tag):
    with _SERIAL_LOCK:  # rows of a table may build their labs side by side
        _SERIAL[0] += 1
        return f"ldt{os.getpid()}{tag}{_SERIAL[0]}"


class Lab:
    """A gateway namespace with `ports` veth ports and the LAN namespace of
    their peers; more gateways can be joined to the LAN with add_gateway()."""

    def __init__(self, ports=4):
        self.gw = unique("g")
        self.lan = unique("l")
        self.bridges = 0
        self.ports = ports
        for ns in (self.gw, self.lan):
            run(["ip", "netns", "add", ns])
            CLEANUP.push(lambda ns=ns: run(["ip", "netns", "del", ns], check=False))
        CLEANUP.push(lambda inode=self.netns_inode(): forget_locks(inode))
        for p in range(1, ports + 1):
            self.veth(self.gw, f"gw{p}", f"lan{p}")

    def veth(self, ns, name, peer, up=True):
        run(["ip", "-n", ns, "link", "add", name, "type", "veth", "peer", "name", peer,
             "netns", self.lan])
        if up:
            run(["ip", "-n", ns, "link", "set", name, "up"])
        run(["ip", "-n", self.lan, "link", "set", peer, "up"])

    def gw_cmd(self, *args, check=True):
        return run(["ip", "-n", self.gw, *args], check=check)

    def netns_inode(self, ns=None):
        """The inode the daemon records for a namespace: that of its nsfs file."""
        return os.stat(f"/run/netns/{ns or self.gw}").st_ino

    def add_gateway(self, port_name, peer):
        """Another gateway namespace with one port whose peer is in the LAN."""
        ns = unique("g")
        run(["ip", "netns", "add", ns])
        CLEANUP.push(lambda: run(["ip", "netns", "del", ns], check=False))
        CLEANUP.push(lambda inode=self.netns_inode(ns): forget_locks(inode))
        self.veth(ns, port_name, peer)
        return ns

    def lan_cmd(self, *args):
        return run(["ip", "-n", self.lan, *args])

    def bridge(self, *members, hairpin=False):
        """A bridge (STP off: members forward at once) joining LAN-side ports."""
        self.bridges += 1
        br = f"br{self.bridges}"
        self.lan_cmd("link", "add", br, "type", "bridge", "stp_state", "0")
        self.lan_cmd("link", "set", br, "up")
        for m in members:
            self.lan_cmd("link", "set", m, "master", br)
            if hairpin:
                run(["ip", "netns", "exec", self.lan, "bridge", "link", "set", "dev", m,
                     "hairpin", "on"])
        return br

    def cable(self, a, b):
        return self.bridge(f"lan{a}", f"lan{b}")

    def unplug(self, br):
        self.lan_cmd("link", "del", br)

    def mirror(self, p):
        """Looped device on port p: every frame reaching lanP goes back out of it."""
        dev = f"lan{p}"
        run(["ip", "netns", "exec", self.lan, "tc", "qdisc", "add", "dev", dev, "ingress"])
        run(["ip", "netns", "exec", self.lan, "tc", "filter", "add", "dev", dev, "parent",
             "ffff:", "protocol", "all", "u32", "match", "u32", "0", "0", "action", "mirred",
             "egress", "redirect", "dev", dev])

    def unmirror(self, p):
        run(["ip", "netns", "exec", self.lan, "tc", "qdisc", "del", "dev", f"lan{p}",
             "ingress"])

    def flags(self, ns=None):
        """{name: administratively up} for every port of a gateway namespace."""
        out = run(["ip", "-n", ns or self.gw, "-o", "link", "show"]).stdout
        state = {}
        for line in out.splitlines():
            m = re.match(r"\d+: ([^:@]+)[^<]*<([^>]*)>", line)
            if m and m.group(1) != "lo":
                state[m.group(1)] = "UP" in m.group(2).split(",")
        return state

    def is_up(self, name, ns=None):
        return self.flags(ns)[name]


class Daemon:
    """One loopdetectd in a gateway namespace, control files in its own dir."""

    def __init__(self, tmp, netns, ports, tag="d", extra=(), state_file=None, ctl=None,
                 foreground=True, fast=True, recovery=RECOVERY_PERIOD):
        self.ctl = ctl or os.path.join(tmp, f"{tag}-ctl")
        self.state_file = state_file or os.path.join(tmp, f"{tag}.state")
        self.log_path = os.path.join(tmp, f"{tag}-{_SERIAL[0]}-{time.monotonic_ns()}.log")
        self.cmd = [DAEMON, *DAEMON_ARGS, "--netns", netns, "--control-dir", self.ctl,
                    "--state-file", self.state_file, "-v", *extra]
        for p in ports:
            self.cmd += ["--port", p]
        if foreground:
            self.cmd.append("--foreground")
        self.log = open(self.log_path, "w")
        self.proc = subprocess.Popen(self.cmd, stdin=subprocess.DEVNULL, stdout=self.log,
                                     stderr=subprocess.STDOUT)
        self.pid = self.proc.pid
        CLEANUP.push(self.kill)
        if not foreground:
            rc = self.proc.wait(timeout=10)
            if rc != 0:
                raise AssertionError(f"detached start exited {rc}:\n{self.text()}")
            self.pid = int(re.search(r"^pid (\d+)$", open(self.state_file).read(), re.M)[1])
        try:
            wait_for("control files mounted", self.ready, 5)
        except AssertionError:
            raise AssertionError(f"daemon did not come up: {' '.join(self.cmd)}\n{self.text()}")
        if fast:
            for line in (f"1  {int(PROBE_PERIOD)}", f"2  {recovery}"):
                if self.write("loop_detect", line) != 0:
                    raise AssertionError(f"cannot set '{line}' through {self.ctl}")

    def ready(self):
        if self.proc.poll() is not None and self.pid == self.proc.pid:
            raise AssertionError(f"daemon exited with {self.proc.returncode}:\n{self.text()}")
        return os.path.exists(os.path.join(self.ctl, "kelvra", "loop_detect")) and \
            "running on ports" in self.text()

    def path(self, name):
        return os.path.join(self.ctl, "kelvra", name)

    def cat(self, name):
        with open(self.path(name)) as f:
            return f.read()

    def write(self, name, text):
        """Writes text + newline in one write(); returns 0 or the errno."""
        try:
            fd = os.open(self.path(name), os.O_WRONLY | os.O_TRUNC)
            try:
                os.write(fd, (text + "\n").encode())
            finally:
                os.close(fd)
            return 0
        except OSError as e:
            return e.errno

    def status(self):
        return self.cat("loop_detect_status").strip()

    def loop_types(self):
        return self.cat("loop_detect_status2").strip()

    def text(self):
        self.log.flush()
        with open(self.log_path) as f:
            return f.read()

    def rss_kib(self):
        with open(f"/proc/{self.pid}/status") as f:
            return int(re.search(r"^VmRSS:\s+(\d+) kB", f.read(), re.M)[1])

    def wait_log(self, what, text, timeout, after=0):
        """Waits for `text` in the log past offset `after`; returns where it ends."""
        wait_for(what, lambda: text in self.text()[after:], timeout)
        log = self.text()
        return log.index(text, after) + len(text)

    def alive(self):
        """Running: a detached daemon is not our child, its zombie counts as gone."""
        if self.pid == self.proc.pid:
            return self.proc.poll() is None
        try:
            with open(f"/proc/{self.pid}/stat") as f:
                return f.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
        except (FileNotFoundError, ProcessLookupError):
            return False

    def signal(self, sig):
        os.kill(self.pid, sig)

    def wait_exit(self, timeout=10):
        if self.pid == self.proc.pid:
            return self.proc.wait(timeout=timeout)
        wait_for("detached daemon exits", lambda: not self.alive(), timeout)
        return None

    def kill(self):
        """Cleanup: no daemon outlives the test; a dead mount is lifted."""
        if self.alive():
            os.kill(self.pid, signal.SIGKILL)
            try:
                self.wait_exit(5)
            except Exception:
                pass
        if os.path.ismount(self.ctl) or self.dead_mount():
            subprocess.run(["umount", "-l", self.ctl], capture_output=True)
        self.log.close()

    def dead_mount(self):
        try:
            os.stat(self.ctl)
            return False
        except OSError as e:
            return e.errno == errno.ENOTCONN


class DaemonTest(unittest.TestCase):
    """A fresh temporary directory per test; every lab and daemon undone after."""

    def setUp(self):
        result = self._outcome.result
        self.problems_before = len(result.failures) + len(result.errors)
        self.tmp = tempfile.mkdtemp(prefix="loopdetectd-test.")
        os.chmod(self.tmp, 0o755)  # other users read the control files in it
        CLEANUP.push(lambda: shutil.rmtree(self.tmp, ignore_errors=True))

    def tearDown(self):
        result = self._outcome.result
        if len(result.failures) + len(result.errors) > self.problems_before:
            for d in getattr(self, "daemons", []):
                print(f"\n--- log of {' '.join(d.cmd)}\n{d.text()}", file=sys.stderr)
        CLEANUP.run()

    def daemon(self, *args, **kw):
        d = Daemon(self.tmp, *args, **kw)
        self.daemons = getattr(self, "daemons", []) + [d]
        return d

    def gateway(self, ports=4, **kw):
        lab = Lab(ports)
        return lab, self.daemon(lab.gw, [f"gw{p}" for p in range(1, ports + 1)], **kw)

    def expect_status(self, d, status, types=None):
        self.assertEqual(d.status(), status)
        if types is not None:
            self.assertEqual(d.loop_types(), types)


def shut_line(port, src, ingress, loop_type):
    return (f"port {port} (gw{port}) shut: the probe for port {src} (gw{src}) came back on "
            f"port {ingress} (gw{ingress}), loop type {loop_type}")


class control_files(DaemonTest):
    """The five control files behave as on the gateway, through the mount."""

    def test_listing_and_writes_as_on_the_gateway(self):
        lab, d = self.gateway(fast=False)
        self.assertEqual(d.cat("loop_detect"),
                         "index paraName paraValue\n0  Enable=Yes\n1  LoopExistPeriod=5\n"
                         "2  LoopCancelPeriod=300\n3  VlanTag=untagged\n4  EthernetType=0xFFFA\n"
                         "5  LOOP_DETECT_EANBLE_PORT=0x1F\n6  LOOP_AUTO_SHUT_LAN=0x1F\n")
        self.assertEqual(d.cat("loop_lanstatus"), "1  1  1  1 1\n")
        self.assertEqual(d.cat("loop_detect_status"), "00000000\n")
        self.assertEqual(d.cat("loop_detect_status2"), "0000\n")
        self.assertEqual(sorted(os.listdir(os.path.join(d.ctl, "kelvra"))),
                         ["loop_detect", "loop_detect_status", "loop_detect_status2",
                          "loop_lanstatus"])

        self.assertEqual(d.write("loop_detect", "1  10"), 0)
        self.assertIn("1  LoopExistPeriod=10\n", d.cat("loop_detect"))
        self.assertEqual(d.write("loop_lanstatus", "2  0"), 0)
        self.assertEqual(d.cat("loop_lanstatus"), "1  1  0  1 1\n")

        # Rejected values reach the writer as EFAULT; the shell says so.
        for name, text in (("loop_detect", "7  3"), ("loop_lanstatus", "4  0"),
                           ("loop_lanstatus", "-1  0")):
            self.assertEqual(d.write(name, text), errno.EFAULT, f"{name} <- {text}")
        sh = run(["bash", "-c", f"echo '7  3' > {d.path('loop_detect')}"], check=False)
        self.assertNotEqual(sh.returncode, 0)
        self.assertIn("Bad address", sh.stderr)
        self.assertIn("1  LoopExistPeriod=10\n", d.cat("loop_detect"), "nothing changed")

        # An unparsable line succeeds for the writer and logs the usage line.
        self.assertEqual(d.write("loop_detect", "period"), 0)
        wait_for("usage line in the log", lambda: "kernel: usage: <num>  <value>" in d.text(), 2)

    def test_owner_writes_others_only_read(self):
        lab, d = self.gateway(fast=False)
        st = os.stat(d.path("loop_detect"))
        self.assertEqual((st.st_uid, oct(st.st_mode & 0o777)), (os.geteuid(), "0o644"))
        nobody = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
        r = run(nobody + ["cat", d.path("loop_detect_status")], check=False)
        self.assertEqual((r.returncode, r.stdout), (0, "00000000\n"), r.stderr)
        r = run(nobody + ["sh", "-c", f"echo '1  9' > {d.path('loop_detect')}"], check=False)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("Permission denied", r.stderr)
        self.assertIn("1  LoopExistPeriod=5\n", d.cat("loop_detect"))

    def test_operator_closes_and_opens_ports_by_hand(self):
        lab, d = self.gateway(extra=["--operator"])
        self.assertIn("operate_lanport", os.listdir(os.path.join(d.ctl, "kelvra")))
        self.assertEqual(d.write("operate_lanport", "3  0"), 0)
        self.assertFalse(lab.is_up("gw3"))
        self.expect_status(d, "00100000")
        self.assertIn("port 3 (gw3) shut by a control-file write", d.text())
        # Asleep: the recovery period passes and the port stays shut.
        time.sleep(REOPEN_DEADLINE)
        self.assertFalse(lab.is_up("gw3"))
        self.assertEqual(d.write("operate_lanport", "3  1"), 0)
        self.assertTrue(lab.is_up("gw3"))
        self.expect_status(d, "00000000")
        self.assertEqual(d.write("operate_lanport", "5  0"), errno.EFAULT)
        self.assertEqual(d.write("operate_lanport", "1  2"), errno.EFAULT)
        self.assertEqual(lab.flags(), {f"gw{p}": True for p in range(1, 5)})


class port_loops(DaemonTest):
    """A loop on the LAN shuts the right port within a probe period; while it
    stays, each recovery reopens the port and the next probe shuts it again;
    once it is gone the port comes back after the recovery period and stays up.
    One test per row of ROWS. The rows mostly wait for periods to pass, so they
    run side by side, each in its own namespaces with its own daemon, when the
    class starts; each test reports its row."""

    outcomes = {}

    @classmethod
    def setUpClass(cls):
        def one(row):
            case = cls(f"test_{row[0]}")
            case.tmp = tempfile.mkdtemp(prefix="loopdetectd-test.")
            os.chmod(case.tmp, 0o755)
            CLEANUP.push(lambda: shutil.rmtree(case.tmp, ignore_errors=True))
            try:
                case.check_row(*row[1:])
                cls.outcomes[row[0]] = (None, case.figure)
            except BaseException as e:  # reported by the row's test, with the logs
                logs = "".join(f"\n--- log of {' '.join(d.cmd)}\n{d.text()}"
                               for d in getattr(case, "daemons", []))
                cls.outcomes[row[0]] = (e, logs)

        threads = [threading.Thread(target=one, args=(row,)) for row in cls.ROWS]
        for t in threads:
            t.start()
        for t in threads:
            t.join()

    def report(self, name):
        error, text = self.outcomes[name]
        if error is not None:
            raise AssertionError(f"row {name}: {error}{text}") from error
        print(f"{text} ... ", end="", file=sys.stderr, flush=True)

    ROWS = [
        # name: loop, shut port, the (probe's port, ingress port) pairs the log
        # may give for it, status, loop types, VlanTag to set first
        ("cable_2_3", lambda lab: lab.cable(2, 3), 3, [(2, 3), (3, 2)], "00100000", "0220", None),
        ("cable_1_4", lambda lab: lab.cable(1, 4), 4, [(1, 4), (4, 1)], "00010000", "2002", None),
        ("mirred_on_1", lambda lab: lab.mirror(1), 1, [(1, 1)], "10000000", "1000", None),
        ("hairpin_bridge_on_4", lambda lab: lab.bridge("lan4", hairpin=True), 4, [(4, 4)],
         "00010000", "0001", None),
        # The kernel hands a received tag over as metadata; the driver puts it back.
        ("tagged_probes_cable_1_2", lambda lab: lab.cable(1, 2), 2, [(1, 2), (2, 1)], "01000000",
         "2200", "100"),
        # Eight-port layout on four interfaces, switch ports numbered from the
        # other end: the lookup still finds gw3's PHY.
        ("eight_port_reverse_cable_2_3", lambda lab: lab.cable(2, 3), 3, [(2, 3), (3, 2)],
         "00100000", "02200000", None, ["--eight-port", "--reverse"]),
    ]

    def check_row(self, make, shut, pairs, status, types, vlan, extra=()):
        lab, d = self.gateway(extra=extra)
        if vlan:
            self.assertEqual(d.write("loop_detect", f"3  {vlan}"), 0)
        self.assertEqual(lab.flags(), {f"gw{p}": True for p in range(1, 5)})
        loop = make(lab)
        took = wait_for(f"gw{shut} goes down", lambda: not lab.is_up(f"gw{shut}"), SHUT_DEADLINE)
        self.assertEqual(lab.flags(), {f"gw{p}": p != shut for p in range(1, 5)},
                         f"only gw{shut} is shut")
        self.expect_status(d, status, types)
        lines = [shut_line(shut, src, ingress, "1" if src == ingress else "2")
                 for src, ingress in pairs]
        wait_for("shutdown logged", lambda: any(l in d.text() for l in lines), 1)
        self.assertIn(f"shut gw{shut} admin", open(d.state_file).read())

        # The recovery burst may find the loop at once: the port is up for
        # less than a poll, so the log tells.
        reopened = f"port {shut} (gw{shut}) reopened after the recovery period"
        wait_for("reopened while the loop stays", lambda: reopened in d.text(), REOPEN_DEADLINE)
        wait_for("shut again", lambda: d.text().split(reopened, 1)[1].count(f"port {shut} "
                                                                           f"(gw{shut}) shut:"),
                 SHUT_DEADLINE)
        wait_for(f"gw{shut} down again", lambda: not lab.is_up(f"gw{shut}"), 1)
        reopens = d.text().count(reopened)

        if loop is None:
            lab.unmirror(shut)
        else:
            lab.unplug(loop)
        wait_for(f"gw{shut} back up", lambda: lab.is_up(f"gw{shut}"), REOPEN_DEADLINE)
        # The line follows the interface change by a moment.
        wait_for("reopening logged", lambda: d.text().count(reopened) == reopens + 1, 1)
        t_end = time.monotonic() + STAYS_UP
        while time.monotonic() < t_end:
            self.assertTrue(lab.is_up(f"gw{shut}"), "stays up without the loop")
            time.sleep(0.1)
        self.expect_status(d, "00000000", "0" * len(types))
        self.assertNotIn("shut gw", open(d.state_file).read())
        self.figure = f"gw{shut} shut {took:.2f} s after the loop appeared"


for _row in port_loops.ROWS:
    setattr(port_loops, f"test_{_row[0]}", lambda self, name=_row[0]: self.report(name))


class foreign_daemon(DaemonTest):
    """Another gateway's probes on the LAN are not ours: not a loop."""

    def start_pair(self, mac_a, mac_b):
        lab = Lab(4)
        other_ns = lab.add_gateway("g2p1", "lan5")
        lab.bridge("lan4", "lan5")
        a = self.daemon(lab.gw, [f"gw{p}" for p in range(1, 5)], tag="a",
                        extra=["--mac", mac_a])
        b = self.daemon(other_ns, ["g2p1"], tag="b", extra=["--mac", mac_b])
        return lab, other_ns, a, b

    def test_same_mac_is_a_loop(self):
        # The control row: the probes do cross, and with one MAC they match.
        lab, other_ns, a, b = self.start_pair("02:00:00:00:00:01", "02:00:00:00:00:01")
        wait_for("one side shuts its port", lambda: not lab.is_up("gw4") or
                 not lab.is_up("g2p1", other_ns), SHUT_DEADLINE)

    def test_other_mac_is_not_a_loop(self):
        lab, other_ns, a, b = self.start_pair("02:00:00:00:00:01", "02:00:00:00:00:02")
        t_end = time.monotonic() + 4 * PROBE_PERIOD + 1
        while time.monotonic() < t_end:
            self.assertEqual(lab.flags(), {f"gw{p}": True for p in range(1, 5)})
            self.assertTrue(lab.is_up("g2p1", other_ns))
            time.sleep(0.2)
        self.expect_status(a, "00000000", "0000")
        self.expect_status(b, "00000000", "0000")
        self.assertNotIn(" shut", a.text() + b.text())


class stop_and_crash(DaemonTest):
    """No port stays down because the daemon stopped or died."""

    def two_loops(self, **kw):
        lab, d = self.gateway(**kw)
        cable = lab.cable(2, 3)
        lab.mirror(1)
        wait_for("gw1 and gw3 shut", lambda: lab.flags() == {"gw1": False, "gw2": True,
                                                             "gw3": False, "gw4": True},
                 SHUT_DEADLINE + 1)
        self.expect_status(d, "10100000")
        return lab, d, cable

    def test_sigterm_reopens_every_shut_port(self):
        lab, d, _ = self.two_loops()
        d.signal(signal.SIGTERM)
        self.assertEqual(d.wait_exit(), 0)
        self.assertEqual(lab.flags(), {f"gw{p}": True for p in range(1, 5)})
        self.assertFalse(os.path.ismount(d.ctl), "control files unmounted")
        self.assertFalse(os.path.exists(d.state_file), "clean stop removes the record")
        self.assertIn("port 1 (gw1) reopened at stop", d.text())
        self.assertIn("port 3 (gw3) reopened at stop", d.text())

    def test_sigint_of_a_detached_daemon(self):
        lab, d, _ = self.two_loops(foreground=False)
        self.assertNotEqual(d.pid, d.proc.pid, "the started process handed over and left")
        d.signal(signal.SIGINT)
        d.wait_exit()
        self.assertEqual(lab.flags(), {f"gw{p}": True for p in range(1, 5)})
        self.assertFalse(os.path.ismount(d.ctl))

    def test_sigkill_then_restart_brings_them_back(self):
        lab, d, cable = self.two_loops()
        d.signal(signal.SIGKILL)
        d.wait_exit()
        self.assertEqual(lab.flags(), {"gw1": False, "gw2": True, "gw3": False, "gw4": True},
                         "a killed daemon reopens nothing itself")
        record = open(d.state_file).read()
        self.assertIn("shut gw1 admin", record)
        self.assertIn("shut gw3 admin", record)
        lab.unplug(cable)
        lab.unmirror(1)

        again = self.daemon(lab.gw, [f"gw{p}" for p in range(1, 5)], state_file=d.state_file,
                            ctl=d.ctl, tag="again")
        self.assertEqual(lab.flags(), {f"gw{p}": True for p in range(1, 5)})
        self.assertIn("lifted the dead control-file mount", again.text())
        self.assertIn("gw1 brought back up", again.text())
        self.assertIn("gw3 brought back up", again.text())
        self.expect_status(again, "00000000")
        again.signal(signal.SIGTERM)
        self.assertEqual(again.wait_exit(), 0)


class bad_input(DaemonTest):
    """Bad input: one clear line, exit status 2, nothing changed anywhere."""

    ROWS = [
        # name, arguments after the daemon, part of the line
        ("no_port", [], "--port is required"),
        ("unknown_option", ["--port", "gw1", "--bogus"], "bogus"),
        ("missing_interface", ["--port", "gw1", "--port", "eth9"],
         "port 2: no interface named eth9"),
        ("duplicate", ["--port", "gw1", "--port", "gw2", "--port", "gw1"],
         "port 3: interface gw1 is given twice"),
        ("seven_ports", [a for p in range(1, 8) for a in ("--port", f"gw{p}")],
         "7 ports given but the default layout holds at most 6"),
        ("nine_ports_eight_port_layout",
         ["--eight-port"] + [a for p in range(1, 10) for a in ("--port", f"gw{p}")],
         "9 ports given but the eight-port layout holds at most 8"),
        ("bad_mac", ["--port", "gw1", "--mac", "02:00:00:00:00"], "--mac"),
        ("group_mac", ["--port", "gw1", "--mac", "01:00:5e:00:00:01"], "group address"),
        ("control_dir_is_a_file", ["--port", "gw1", "--control-dir", "{tmp}/file"],
         "is not a directory"),
        ("control_dir_without_parent", ["--port", "gw1", "--control-dir", "{tmp}/no/ctl"],
         "cannot create control dir"),
        ("relative_control_dir", ["--port", "gw1", "--control-dir", "ctl"],
         "not an absolute path"),
        ("unknown_netns", ["--port", "gw1", "--netns", "no-such-namespace-here"],
         "cannot open /run/netns/no-such-namespace-here"),
    ]

    def invoke(self, args, lab, prefix=(), netns=True):
        cmd = list(prefix) + [DAEMON, *DAEMON_ARGS, "--foreground"]
        if netns and "--netns" not in args:
            cmd += ["--netns", lab.gw]
        cmd += ["--state-file", os.path.join(self.tmp, "state")]
        if "--control-dir" not in args:
            cmd += ["--control-dir", os.path.join(self.tmp, "ctl")]
        cmd += [a.replace("{tmp}", self.tmp) for a in args]
        return run(cmd, check=False, timeout=10)

    def check_refused(self, r, expect, lab, before):
        lines = r.stderr.splitlines()
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertEqual(len(lines), 1, f"one line: {r.stderr!r}")
        self.assertIn(expect, lines[0])
        self.assertTrue(lines[0].startswith("loopdetectd: "), lines[0])
        self.assertEqual(lab.flags(), before, "no interface changed")
        self.assertFalse(os.path.exists(os.path.join(self.tmp, "state")), "no record left")
        self.assertFalse(os.path.ismount(os.path.join(self.tmp, "ctl")))

    def test_each_bad_invocation_is_refused(self):
        lab = Lab(8)
        open(os.path.join(self.tmp, "file"), "w").close()
        before = lab.flags()
        for name, args, expect in self.ROWS:
            with self.subTest(name):
                self.check_refused(self.invoke(args, lab), expect, lab, before)

    def test_missing_privileges(self):
        lab = Lab(1)
        before = lab.flags()
        nobody = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                  "--inh-caps=-all"]
        r = self.invoke(["--port", "gw1"], lab, prefix=nobody)
        self.check_refused(r, "missing privileges", lab, before)

    def test_resources_of_a_running_daemon(self):
        lab = Lab(5)
        d = self.daemon(lab.gw, [f"gw{p}" for p in range(1, 5)])
        before = lab.flags()
        rows = [
            ("same_control_dir", ["--port", "gw5", "--control-dir", d.ctl],
             "already carries the control files of a running loopdetectd"),
            # Another state file and control dir: the interface is what is held.
            ("interface_of_a_running_daemon", ["--port", "gw5", "--port", "gw2"],
             f"port 2 (gw2): another loopdetectd (pid {d.pid}) serves interface gw2"),
        ]
        for name, args, expect in rows:
            with self.subTest(name):
                self.check_refused(self.invoke(args, lab), expect, lab, before)
        r = run([DAEMON, *DAEMON_ARGS, "--foreground", "--netns", lab.gw, "--port", "gw5",
                 "--state-file", d.state_file, "--control-dir", os.path.join(self.tmp, "ctl")],
                check=False)
        self.assertEqual(r.returncode, 2)
        self.assertIn(f"another loopdetectd (pid {d.pid}) holds the shut-port record", r.stderr)
        self.assertTrue(d.alive())
        self.assertEqual(d.cat("loop_detect_status"), "00000000\n", "still serving")


class link_changes(DaemonTest):
    """Ports are interfaces by identity: renamed, deleted and recreated, or set
    up by hand while shut, the port stays protected and the log says so."""

    def shut_gw3(self, **kw):
        lab, d = self.gateway(**kw)
        cable = lab.cable(2, 3)
        wait_for("gw3 shut", lambda: not lab.is_up("gw3"), SHUT_DEADLINE)
        return lab, d, cable

    def test_rename_while_shut(self):
        lab, d, cable = self.shut_gw3()
        lab.gw_cmd("link", "set", "gw3", "name", "gw3x")
        d.wait_log("rename logged", "port 3: interface gw3 is now named gw3x; it stays port 3", 1)
        record = open(d.state_file).read()
        self.assertIn("shut gw3x admin", record)
        self.assertNotIn("shut gw3 ", record)
        wait_for("the status file names port 3 gw3x",
                 lambda: status_port(d, 3).get("interface") == "gw3x", 2)
        lab.unplug(cable)
        wait_for("gw3x back up", lambda: lab.flags().get("gw3x"), REOPEN_DEADLINE + 1)
        d.wait_log("reopening logged", "port 3 (gw3x) reopened after the recovery period", 1)
        self.expect_status(d, "00000000")
        self.assertNotIn("shut gw3", open(d.state_file).read())
        d.signal(signal.SIGTERM)
        self.assertEqual(d.wait_exit(), 0)
        self.assertEqual(lab.flags(), {"gw1": True, "gw2": True, "gw3x": True, "gw4": True})

    def test_delete_and_recreate(self):
        lab, d = self.gateway()
        lab.gw_cmd("link", "del", "gw3")
        d.wait_log("loss logged", "port 3 (gw3) is gone", 1)
        lab.veth(lab.gw, "gw3", "lan3")
        d.wait_log("return logged", "port 3 (gw3) is back", 1)
        lab.cable(2, 3)
        took = wait_for("loop through the new gw3 found", lambda: not lab.is_up("gw3"),
                        SHUT_DEADLINE)
        d.wait_log("shutdown logged", "port 3 (gw3) shut: the probe for", 1)
        print(f"found {took:.2f} s after the cable ... ", end="", file=sys.stderr, flush=True)

    def test_reopening_while_gone_is_kept_and_retried(self):
        lab, d, cable = self.shut_gw3()
        lab.gw_cmd("link", "del", "gw3")
        d.wait_log("loss logged", "port 3 (gw3) is gone", 1)
        at = d.wait_log("failed reopening logged", "port 3 (gw3) could not be reopened",
                        REOPEN_DEADLINE)
        self.assertNotIn("port 3 (gw3) reopened", d.text()[at:], "never reported as reopened")
        self.assertIn("shut gw3 admin", open(d.state_file).read(), "kept in the record")
        d.signal(signal.SIGUSR1)
        wait_for("counters say it is gone",
                 lambda: re.search(r"stats: port 3 \(gw3\) .* state gone\n", d.text()), 2)
        wait_for("the status file says it is gone and not reopened",
                 lambda: (lambda p: p.get("present") is False and p.get("reopen_failed") is True)(
                     status_port(d, 3)), 2)
        self.assertIs(status_port(d, 2).get("present"), True, "the other ports are here")
        lab.veth(lab.gw, "gw3", "lan3", up=False)
        wait_for("gw3 brought up when it is back", lambda: lab.flags().get("gw3"), 1)
        d.wait_log("retry logged", "port 3 (gw3) reopened: the reopening that had failed", 1)
        wait_for("the status file says it is back and reopened",
                 lambda: (lambda p: p.get("present") is True and p.get("reopen_failed") is False)(
                     status_port(d, 3)), 2)
        self.assertNotIn("shut gw3", open(d.state_file).read())
        d.signal(signal.SIGTERM)
        self.assertEqual(d.wait_exit(), 0)

    def test_recreated_while_shut_is_held_down(self):
        lab, d, cable = self.shut_gw3(recovery=30)
        lab.gw_cmd("link", "del", "gw3")
        d.wait_log("loss logged", "port 3 (gw3) is gone", 1)
        lab.veth(lab.gw, "gw3", "lan3")  # comes back up
        d.wait_log("held down", "port 3 (gw3) held down: it is shut for a loop", 1)
        # veth() sets it up after making it: the daemon sets it down again.
        wait_for("gw3 down", lambda: not lab.is_up("gw3"), 1)
        time.sleep(0.2)
        self.assertFalse(lab.is_up("gw3"), "stays down")
        self.expect_status(d, "00100000")

    def test_failed_bring_back_makes_stop_fail(self):
        lab, d, cable = self.shut_gw3(recovery=30)
        lab.gw_cmd("link", "del", "gw3")
        d.wait_log("loss logged", "port 3 (gw3) is gone", 1)
        d.signal(signal.SIGTERM)
        self.assertEqual(d.wait_exit(), 1)
        self.assertIn("could not bring back up port 3 (gw3); " + d.state_file, d.text())
        self.assertNotIn("port 3 (gw3) reopened", d.text())
        self.assertIn("shut gw3 admin", open(d.state_file).read(), "the next start has it")

    def test_admin_up_on_a_shut_port(self):
        # A long recovery period: only the daemon's watch can take it down again.
        lab, d, cable = self.shut_gw3(recovery=30)
        times = []
        for _ in range(3):
            lab.gw_cmd("link", "set", "gw3", "up")
            times.append(wait_for("gw3 down again", lambda: not lab.is_up("gw3"), 2, step=0.002))
        d.wait_log("logged", "port 3 (gw3) was set up by someone (the kernel does not say who) "
                   "while shut for a loop: set down again", 1)
        self.expect_status(d, "00100000")
        print(f"down again after {max(times) * 1000:.0f} ms at most ... ", end="",
              file=sys.stderr, flush=True)


class record_safety(DaemonTest):
    """Only root decides what the shut-port record brings back, and no other
    user can keep a restart from bringing a port back."""

    def start(self, lab, ports, state_file, extra=(), tag="d"):
        return self.daemon(lab.gw, ports, state_file=state_file, extra=extra, tag=tag)

    def invoke(self, lab, state_file, ports):
        cmd = [DAEMON, *DAEMON_ARGS, "--foreground", "--netns", lab.gw, "--state-file",
               state_file, "--control-dir", os.path.join(self.tmp, "ctl")]
        for p in ports:
            cmd += ["--port", p]
        return run(cmd, check=False, timeout=10)

    def test_a_reader_cannot_delay_a_restart(self):
        lab, d = self.gateway()
        cable = lab.cable(2, 3)
        wait_for("gw3 shut", lambda: not lab.is_up("gw3"), SHUT_DEADLINE)
        self.assertEqual(oct(os.stat(d.state_file).st_mode & 0o777), "0o600")
        nobody = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
        for what in (["cat", d.state_file], ["flock", "-n", d.state_file, "true"],
                     ["flock", "-n", d.state_file + ".lock", "true"]):
            r = run(nobody + what, check=False)
            self.assertNotEqual(r.returncode, 0, f"nobody: {' '.join(what)}")
        # A reader that may read it holds it open and locked across the crash.
        import fcntl
        reader = open(d.state_file)
        fcntl.flock(reader, fcntl.LOCK_EX)
        CLEANUP.push(reader.close)
        d.signal(signal.SIGKILL)
        d.wait_exit()
        lab.unplug(cable)
        again = self.daemon(lab.gw, [f"gw{p}" for p in range(1, 5)], state_file=d.state_file,
                            ctl=d.ctl, tag="again")
        self.assertIn("gw3 brought back up", again.text())
        self.assertEqual(lab.flags(), {f"gw{p}": True for p in range(1, 5)})

    def test_unsafe_records_are_refused(self):
        lab = Lab(4)
        lab.gw_cmd("link", "set", "gw4", "down")
        ns = lab.netns_inode()
        rows = [
            # name, directory mode, record mode (None: no record), owner, part of the line
            ("world_writable_dir", 0o777, None, 0, "is writable by others (mode 0777)"),
            ("sticky_dir_like_tmp", 0o1777, None, 0, "is writable by others (mode 1777)"),
            ("record_writable_by_all", 0o755, 0o666, 0, "is writable by others (mode 0666)"),
            ("record_of_nobody", 0o755, 0o600, 65534, "is owned by uid 65534"),
        ]
        before = lab.flags()
        for name, dir_mode, rec_mode, owner, expect in rows:
            with self.subTest(name):
                where = os.path.join(self.tmp, name)
                os.mkdir(where)
                os.chmod(where, dir_mode)
                state = os.path.join(where, "state")
                text = f"pid 1\nnetns {ns}\nshut gw4 admin\n"
                if rec_mode is not None:
                    with open(state, "w") as f:
                        f.write(text)
                    os.chmod(state, rec_mode)
                    os.chown(state, owner, owner)
                r = self.invoke(lab, state, ["gw1", "gw2", "gw3", "gw4"])
                lines = r.stderr.splitlines()
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertEqual(len(lines), 1, r.stderr)
                self.assertIn(expect, lines[0])
                self.assertEqual(lab.flags(), before, "gw4 not brought up, nothing changed")
                self.assertEqual(sorted(os.listdir(where)), [] if rec_mode is None else ["state"])
                if rec_mode is not None:
                    self.assertEqual(open(state).read(), text)

    def test_entries_it_may_not_handle_are_kept(self):
        lab = Lab(4)
        for p in ("gw2", "gw4"):
            lab.gw_cmd("link", "set", p, "down")
        ns = lab.netns_inode()
        state = os.path.join(self.tmp, "state")
        with open(state, "w") as f:
            f.write(f"pid 999999\nnetns {ns}\nshut gw2 admin\nshut gw4 admin\n"
                    f"shut gw1 admin netns 12345 pid 777\n")
        os.chmod(state, 0o600)
        d = self.start(lab, ["gw1", "gw2", "gw3"], state)
        self.assertIn("gw2 brought back up", d.text())
        self.assertIn("lists gw4, shut by loopdetectd pid 999999, which is not one of this "
                      "instance's ports", d.text())
        self.assertIn("lists gw1, shut by loopdetectd pid 777 in another network namespace",
                      d.text())
        self.assertEqual(lab.flags(), {"gw1": True, "gw2": True, "gw3": True, "gw4": False})
        record = open(state).read()
        self.assertIn(f"shut gw4 admin netns {ns} pid 999999", record)
        self.assertIn("shut gw1 admin netns 12345 pid 777", record)
        self.assertNotIn("shut gw2", record)
        d.signal(signal.SIGTERM)
        self.assertEqual(d.wait_exit(), 0, "entries of others are not this instance's failure")
        self.assertIn(f"shut gw4 admin netns {ns} pid 999999", open(state).read())

    def test_a_record_without_its_namespace_is_not_trusted(self):
        lab = Lab(2)
        lab.gw_cmd("link", "set", "gw2", "down")
        state = os.path.join(self.tmp, "state")
        with open(state, "w") as f:
            f.write("pid 999999\nshut gw2 admin\n")
        os.chmod(state, 0o600)
        d = self.start(lab, ["gw1", "gw2"], state)
        self.assertIn("in an unknown network namespace: not touched here", d.text())
        self.assertFalse(lab.is_up("gw2"))

    def test_namespace_mismatch_keeps_the_other_namespaces_entries(self):
        lab, d = self.gateway()
        cable = lab.cable(2, 3)
        wait_for("gw3 shut", lambda: not lab.is_up("gw3"), SHUT_DEADLINE)
        d.signal(signal.SIGKILL)
        d.wait_exit()
        lab.unplug(cable)

        other = Lab(1)
        b = self.daemon(other.gw, ["gw1"], state_file=d.state_file, tag="other")
        self.assertIn("in another network namespace: not touched here, kept in the record",
                      b.text())
        b.signal(signal.SIGTERM)
        self.assertEqual(b.wait_exit(), 0)
        self.assertIn(f"shut gw3 admin netns {lab.netns_inode()}", open(d.state_file).read())
        self.assertFalse(lab.is_up("gw3"), "not touched from the other namespace")

        again = self.daemon(lab.gw, [f"gw{p}" for p in range(1, 5)], state_file=d.state_file,
                            ctl=d.ctl, tag="again")
        self.assertIn("gw3 brought back up", again.text())
        self.assertEqual(lab.flags(), {f"gw{p}": True for p in range(1, 5)})


def built_with_address_sanitizer(path):
    with open(path, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as m:
        return m.find(b"__asan_init") >= 0


class memory(DaemonTest):
    """What the daemon keeps does not grow with what it is asked to do. (On a
    plain build: a sanitizer's quarantine of freed memory grows by design.)"""

    def setUp(self):
        if built_with_address_sanitizer(DAEMON):
            self.skipTest("the daemon is built with AddressSanitizer, whose quarantine and "
                          "redzones keep freed memory by design; the plain build measures this")
        super().setUp()

    WRITES = 50_000
    WARM_UP = 2_000
    MARGIN_KIB = 256  # the kernel-log text kept in full grew by 2 MiB over the writes

    FRAMES = 50_000

    def test_rss_flat_over_control_file_writes_and_received_frames(self):
        lab, d = self.gateway()
        path = d.path("loop_lanstatus")

        def write(n):
            for i in range(n):
                fd = os.open(path, os.O_WRONLY)
                os.write(fd, b"2  1\n" if i % 2 else b"2  0\n")  # ends on 1
                os.close(fd)

        def send(n):
            # Broadcasts into port 1 from its peer: each is a packet buffer for the hook.
            code = ("import socket\n"
                    "s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)\n"
                    "s.bind(('lan1', 0))\n"
                    "f = b'\\xff' * 6 + bytes.fromhex('020000000077') + b'\\x88\\xb5' + bytes(46)\n"
                    f"for _ in range({n}):\n"
                    "    s.send(f)\n")
            run(["ip", "netns", "exec", lab.lan, sys.executable, "-c", code])

        # The warm-up touches what is bounded but used only under load (the
        # receive batch's buffers fill up in a burst).
        write(self.WARM_UP)
        send(self.FRAMES // 5)
        before = d.rss_kib()
        t0 = time.monotonic()
        write(self.WRITES)
        send(self.FRAMES)
        took = time.monotonic() - t0
        time.sleep(0.2)  # the daemon drains its socket
        after = d.rss_kib()
        print(f"RSS {before} -> {after} KiB over {self.WRITES} writes and {self.FRAMES} frames "
              f"in {took:.1f} s ... ", end="", file=sys.stderr, flush=True)
        self.assertLess(after - before, self.MARGIN_KIB)
        self.assertEqual(d.cat("loop_lanstatus"), "1  1  1  1 1\n")
        d.signal(signal.SIGUSR1)
        wait_for("counters logged", lambda: "stats: port 1" in d.text(), 2)
        rx = int(re.search(r"stats: port 1 \(gw1\) \S+ rx (\d+)", d.text())[1])
        self.assertGreaterEqual(rx, self.FRAMES, "the frames did reach the daemon")


def eth_frame(src, tags=(), ethertype=0xFFFA, payload=b""):
    """A broadcast with the given 802.1Q/802.1ad tags, (tpid, tci) each."""
    head = b"\xff" * 6 + bytes.fromhex(src.replace(":", ""))
    for tpid, tci in tags:
        head += tpid.to_bytes(2, "big") + tci.to_bytes(2, "big")
    return head + ethertype.to_bytes(2, "big") + payload


def probe_payload(bits, mark2=b"ABYZ"):
    """A probe's 81-byte payload: markers, port-bit byte, zero fill."""
    return (b"sofree" + mark2 + bytes([bits])).ljust(81, b"\0")


class receive_paths(DaemonTest):
    """Every frame a port receives reaches the receive hook once: those the
    hook may take through the socket read first, all others through the
    ring, whatever tags the kernel took off; the hook takes the same frames
    either way. (With --no-rx-ring all come through one socket.)"""

    MAC = "02:00:00:00:00:01"
    OTHER = "02:00:00:00:00:77"
    COPIES = 5

    # name, frame into port 1, read first, taken by the hook. The probes name
    # port 2; with no port to shut the hook takes them and records the loop.
    Q, AD = 0x8100, 0x88A8
    ROWS = [
        ("probe", eth_frame(MAC, (), payload=probe_payload(0x02)), True, True),
        # The kernel holds the outer tag: 95 bytes to the filter, 99 to the hook.
        ("probe_one_tag", eth_frame(MAC, [(Q, 100)], payload=probe_payload(0x02)), True, True),
        ("probe_two_tags", eth_frame(MAC, [(Q, 100), (Q, 7)], payload=probe_payload(0x02)),
         True, True),
        # An 802.1ad tag goes back as it came: not a tag the hook skips.
        ("probe_outer_8021ad", eth_frame(MAC, [(AD, 100)], payload=probe_payload(0x02)),
         True, False),
        # 107 bytes: a probe's length in the tagged-ingress profile only.
        ("probe_three_tags", eth_frame(MAC, [(Q, 1), (Q, 2), (Q, 3)],
                                       payload=probe_payload(0x02)), True, False),
        ("probe_padded_to_103", eth_frame(MAC, (), payload=probe_payload(0x02) + bytes(8)),
         True, True),
        # The farthest payload a 103-byte frame can hold: nineteen tags, then
        # the markers and the port-bit byte just inside the frame.
        ("probe_nineteen_tags", eth_frame(MAC, [(Q, 5)] * 19,
                                          payload=probe_payload(0x02)[:13]), True, True),
        ("probe_from_another_station", eth_frame(OTHER, (), payload=probe_payload(0x02)),
         True, False),
        ("probe_four_tags", eth_frame(MAC, [(Q, 1)] * 4, payload=probe_payload(0x02)),
         False, False),
        ("probe_one_byte_short", eth_frame(MAC, (), payload=probe_payload(0x02)[:-1]),
         False, False),
        ("probe_one_byte_long", eth_frame(MAC, (), payload=probe_payload(0x02) + b"\0"),
         False, False),
        ("tagged_probe_one_byte_short",
         eth_frame(MAC, [(Q, 100)], payload=probe_payload(0x02)[:-1]), False, False),
        ("probe_with_another_marker", eth_frame(MAC, (), payload=probe_payload(0x02, b"ABYX")),
         False, False),
        # The marker where no payload can start (two bytes after a payload's).
        ("marker_off_the_payload_places",
         eth_frame(MAC, (), payload=(b"\0\0" + probe_payload(0x02))[:81]), False, False),
        ("ordinary_broadcast", eth_frame(OTHER, (), 0x88B5, bytes(46)), False, False),
        ("tagged_ordinary_broadcast", eth_frame(OTHER, [(Q, 100)], 0x88B5, bytes(42)),
         False, False),
        ("header_only", eth_frame(OTHER, (), 0x88B5), False, False),
    ]

    SENDER = ("import socket, sys\n"
              "s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)\n"
              "s.bind(('lan1', 0))\n"
              "f = bytes.fromhex(sys.argv[1])\n"
              "for _ in range(int(sys.argv[2])):\n"
              "    s.send(f)\n")

    def counters(self, d):
        """Port 1's counters from a fresh SIGUSR1 report."""
        reports = d.text().count("stats: port 1 ")
        d.signal(signal.SIGUSR1)
        wait_for("counters logged", lambda: d.text().count("stats: port 1 ") > reports, 2)
        m = re.findall(r"stats: port 1 \(gw1\) \S+ rx (\d+) consumed (\d+) dropped-by-kernel "
                       r"(\d+) .* candidates (\d+) state", d.text())[-1]
        return dict(zip(("rx", "taken", "dropped", "read_first"), map(int, m)))

    def test_each_frame_reaches_the_hook_once(self):
        lab = Lab(4)
        # No frames of the LAN side's own (IPv6 neighbour and multicast news) in the counts.
        run(["ip", "netns", "exec", lab.lan, "sysctl", "-qw",
             "net.ipv6.conf.lan1.disable_ipv6=1"])
        d = self.daemon(lab.gw, [f"gw{p}" for p in range(1, 5)], extra=["--mac", self.MAC])
        self.assertEqual(d.write("loop_detect", "6  0"), 0)  # nothing shut
        split = "--no-rx-ring" not in DAEMON_ARGS
        self.assertNotIn("one socket for all frames", d.text())
        # Split by the fanout group's selector, not by the two filters it falls
        # back to, unless those were asked for.
        if "--no-fanout" in DAEMON_ARGS:
            self.assertIn("no fanout group asked for", d.text())
        else:
            self.assertNotIn("no fanout group", d.text())
        before = self.counters(d)
        for name, frame, first, taken in self.ROWS:
            with self.subTest(name):
                run(["ip", "netns", "exec", lab.lan, sys.executable, "-c", self.SENDER,
                     frame.hex(), str(self.COPIES)])
                wait_for("frames counted", lambda: self.counters(d)["rx"] >= before["rx"] +
                         self.COPIES, 2, step=0.1)
                time.sleep(0.2)  # a frame seen twice would be counted by now
                after = self.counters(d)
                got = {k: after[k] - before[k] for k in after}
                before = after
                want = {"rx": self.COPIES, "taken": self.COPIES if taken else 0, "dropped": 0,
                        "read_first": self.COPIES if first and split else 0}
                self.assertEqual(got, want, f"{len(frame)}-byte frame {frame.hex()}")
        self.assertEqual(lab.flags(), {f"gw{p}": True for p in range(1, 5)})


def preflight():
    """What the tests need, each missing piece named: the run fails with it."""
    missing = []
    if os.geteuid() != 0:
        missing.append("root (network namespaces, packet sockets, FUSE mounts)")
    if not os.path.exists("/dev/fuse"):
        missing.append("/dev/fuse")
    for tool in ("ip", "tc", "bridge", "setpriv", "umount"):
        if shutil.which(tool) is None:
            missing.append(f"the '{tool}' command")
    if not missing:
        probe = f"ldt{os.getpid()}probe"
        r = run(["ip", "netns", "add", probe], check=False)
        if r.returncode != 0:
            missing.append(f"network namespaces (ip netns add: {r.stderr.strip()})")
        else:
            run(["ip", "netns", "del", probe], check=False)
    if DAEMON is None or not os.access(DAEMON, os.X_OK):
        missing.append(f"the daemon binary ({DAEMON})")
    return missing


def main():
    global DAEMON, DAEMON_ARGS
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--daemon", required=True, help="path of the loopdetectd binary")
    ap.add_argument("--daemon-arg", action="append", default=[],
                    help="an option every daemon started gets (e.g. --no-rx-ring)")
    ap.add_argument("group", nargs="?", help="test class to run (default: all)")
    ap.add_argument("-k", dest="pattern", help="only tests whose name contains this")
    args = ap.parse_args()
    DAEMON = os.path.abspath(args.daemon)
    DAEMON_ARGS = args.daemon_arg

    missing = preflight()
    if missing:
        print("daemon_test: cannot run, missing: " + "; ".join(missing), file=sys.stderr)
        return 1

    return run_groups("daemon_test", (control_files, port_loops, foreign_daemon, stop_and_crash,
                                      bad_input, link_changes, record_safety, memory,
                                      receive_paths),
                      args.group, args.pattern)


def run_groups(prog, groups, group=None, pattern=None):
    """Runs the test classes `groups` (only the one named `group` if given,
    only tests whose name contains `pattern` if given), with every
    namespace, interface and process made cleaned up on every way out
    (also on SIGTERM, SIGINT and SIGHUP). Exit status: 0 all passed, 1 a
    failure, 2 nothing to run."""
    def interrupted(signum, _frame):
        CLEANUP.run()
        sys.exit(128 + signum)

    for s in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(s, interrupted)

    loader = unittest.TestLoader()
    if pattern:
        loader.testNamePatterns = [f"*{pattern}*"]
    chosen = [g for g in groups if group is None or g.__name__ == group]
    if not chosen:
        print(f"{prog}: no test group '{group}'", file=sys.stderr)
        return 2
    suite = unittest.TestSuite(loader.loadTestsFromTestCase(g) for g in chosen)
    if suite.countTestCases() == 0:
        print(f"{prog}: no test matches", file=sys.stderr)
        return 2
    try:
        result = unittest.TextTestRunner(verbosity=2).run(suite)
    finally:
        CLEANUP.run()
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
