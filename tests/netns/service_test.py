#!/usr/bin/env python3
"""service_test.py - loopdetectd as a service, on veth ports in namespaces made
here: the configuration file, SIGHUP, the status command, the metrics, and an
install into a DESTDIR whose daemon, unit and man pages are used as installed.

    service_test.py --daemon D --ctl C --build-dir B GROUP [-k NAME]

Groups: config_files, reload, status, metrics, supervision, logging, install. The labs, daemons and
clean-up are those of daemon_test.py. Needs root, iproute2, /dev/fuse,
promtool (Debian package prometheus), systemd-analyze, man and unshare.
"""

import argparse
import json
import os
import re
import shutil
import signal
import socket
import stat
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import daemon_test as dt  # noqa: E402
from daemon_test import (CLEANUP, PROBE_PERIOD, RECOVERY_PERIOD, REOPEN_DEADLINE,  # noqa: E402
                         SHUT_DEADLINE, Lab, run, wait_for)

CTL = None
BUILD_DIR = None

PORTS4 = "".join(f"port = gw{p}\n" for p in range(1, 5))


def listing(d):
    """{name: value} of the loop_detect listing."""
    rows = {}
    for line in d.cat("loop_detect").splitlines()[1:]:
        _, pair = line.split(None, 1)
        name, value = pair.split("=", 1)
        rows[name] = value
    return rows


def status_file(d):
    return re.sub(r"\.state$", ".status", getattr(d, "state_file", None) or d.state)


class ServiceTest(dt.DaemonTest):
    def write_config(self, text, name="loopdetectd.conf", mode=0o644):
        path = os.path.join(self.tmp, name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, mode)
        return path

    def configured(self, text, lab=None, extra=(), ports=None, **kw):
        """A daemon whose ports and parameters come from a configuration file."""
        lab = lab or Lab(4)
        path = self.write_config(text)
        d = self.daemon(lab.gw, ports or [], extra=["--config", path, *extra], fast=False, **kw)
        return lab, d, path

    def invoke(self, lab, *args):
        """A start that is expected to be refused: its result."""
        cmd = [dt.DAEMON, "--foreground", "--netns", lab.gw, "--state-file",
               os.path.join(self.tmp, "refused.state"), "--control-dir",
               os.path.join(self.tmp, "refused-ctl"), *args]
        return run(cmd, check=False, timeout=15)

    def ctl(self, d, *args, check=True):
        return run([CTL, "-s", status_file(d), *args], check=check)

    def ctl_json(self, d):
        return {p["port"]: p for p in json.loads(self.ctl(d, "status", "-j").stdout)}


class config_files(ServiceTest):
    """A table of configuration files and what the daemon does with each."""

    def test_good_file_gives_ports_and_parameters_in_order(self):
        lab, d, path = self.configured(
            PORTS4 + "# probe every second, reopen after three\n"
            "LoopCancelPeriod = 3\nLoopExistPeriod = 1\nVlanTag = 100\n")
        self.assertIn("running on ports 1=gw1, 2=gw2, 3=gw3, 4=gw4", d.text())
        self.assertIn(f"applied 3 parameters from {path}", d.text())
        # Standard error: each line with its local time to the millisecond.
        self.assertRegex(d.text(), r"(^|\n)\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} loopdetectd: "
                                   r"running on ports")
        rows = listing(d)
        self.assertEqual((rows["LoopCancelPeriod"], rows["LoopExistPeriod"], rows["VlanTag"]),
                         ("3", "1", "100"))
        self.assertEqual(rows["Enable"], "Yes", "what the file leaves out keeps its default")

    def test_flags_and_mac_from_the_file(self):
        lab, d, path = self.configured(PORTS4 + "eight_port = yes\noperator = yes\n"
                                       "mac = 02:00:5e:10:00:07\n")
        self.assertIn("station MAC 02:00:5e:10:00:07", d.text())
        self.assertIn("operate_lanport", os.listdir(os.path.join(d.ctl, "kelvra")))
        self.assertEqual(len(d.cat("loop_lanstatus").split()), 8, "eight-port layout")
        self.assertEqual(listing(d)["LOOP_DETECT_EANBLE_PORT"], "0xFF")

    def test_help_and_version_alone(self):
        for args, expect in ((["--version"], r"^loopdetectd \d+\.\d+\n$"),
                             (["--help"], r"--config FILE.*--port IF")):
            with self.subTest(args[0]):
                r = run([dt.DAEMON, *args], check=False, timeout=5)
                self.assertEqual((r.returncode, r.stderr), (0, ""))
                self.assertRegex(r.stdout, re.compile(expect, re.S))
        r = run([CTL, "--version"], check=False)
        self.assertRegex(r.stdout, r"^loopdetectctl \d+\.\d+\n$")

    REFUSED = [
        # name, file text, the line the daemon gives (after "loopdetectd: ")
        ("not_key_value", PORTS4 + "LoopExistPeriod 2\n", "{path}:5: not a 'key = value' line"),
        ("unknown_key", PORTS4 + "LoopExistPerod = 2\n", "{path}:5: unknown key 'LoopExistPerod'"),
        ("no_value", PORTS4 + "mac =\n", "{path}:5: mac has no value"),
        ("given_twice", PORTS4 + "operator = yes\noperator = yes\n",
         "{path}:6: operator given again (first on line 5)"),
        ("bad_flag", PORTS4 + "reverse = sometimes\n", "{path}:5: reverse wants yes or no"),
        ("no_port", "LoopExistPeriod = 2\n", "--port is required"),
        ("missing_interface", "port = gw1\nport = eth9\n", "port 2: no interface named eth9"),
        # The module's own handler refuses a negative period: the start stops
        # with the line, after the good line before it was taken.
        ("module_refuses_a_value", PORTS4 + "LoopExistPeriod = 2\nLoopCancelPeriod = -5\n",
         "{path}:6: LoopCancelPeriod = -5: refused by the module (Bad address)"),
    ]

    def test_each_refused_file(self):
        lab = Lab(4)
        before = lab.flags()
        for name, text, expect in self.REFUSED:
            with self.subTest(name):
                path = self.write_config(text, name=f"{name}.conf")
                r = self.invoke(lab, "--config", path)
                self.assertEqual(r.returncode, 2, r.stderr)
                # Found before the module starts: the plain line; after (a value
                # the module refused): the log's error line.
                self.assertRegex(r.stderr, r"(^|\n)([0-9-]+ [0-9:.]+ )?loopdetectd: (error: )?" +
                                 re.escape(expect.format(path=path)))
                self.assertEqual(lab.flags(), before, "no interface changed")
                self.assertFalse(os.path.exists(os.path.join(self.tmp, "refused.state")))
                self.assertFalse(os.path.ismount(os.path.join(self.tmp, "refused-ctl")))
                self.assertFalse(os.path.exists(os.path.join(self.tmp, "refused.status")))

    def test_files_others_could_write_or_that_are_missing(self):
        lab = Lab(1)
        rows = [("group_writable", 0o664, "writable by group or others"),
                ("world_writable", 0o646, "writable by group or others")]
        for name, mode, expect in rows:
            with self.subTest(name):
                path = self.write_config("port = gw1\n", name=f"{name}.conf", mode=mode)
                r = self.invoke(lab, "--config", path)
                self.assertEqual(r.returncode, 2)
                self.assertIn(expect, r.stderr)
        missing = os.path.join(self.tmp, "none.conf")
        r = self.invoke(lab, "--config", missing)
        self.assertEqual(r.returncode, 2)
        self.assertIn(f"loopdetectd: {missing}: No such file or directory", r.stderr)

    def test_command_line_overrides_the_file(self):
        lab = Lab(4)
        text = (PORTS4 + "control_dir = /nonexistent/ctl\nmac = 02:00:5e:10:00:01\n"
                "LoopExistPeriod = 2\n")
        _, d, _ = self.configured(text, lab=lab, ports=["gw2", "gw3"],
                                  extra=["--mac", "02:00:5e:10:00:02"])
        self.assertIn("running on ports 1=gw2, 2=gw3, station MAC 02:00:5e:10:00:02, "
                      f"control files in {d.ctl}/kelvra", d.text())
        self.assertEqual(listing(d)["LoopExistPeriod"], "2", "the file's parameters still apply")

    def test_parameters_survive_a_restart_through_the_file(self):
        lab, d, path = self.configured(PORTS4 + "LoopExistPeriod = 2\nLoopCancelPeriod = 40\n")
        self.assertEqual(d.write("loop_detect", "1  4"), 0)  # a run-time change only
        self.assertEqual(listing(d)["LoopExistPeriod"], "4")
        d.signal(signal.SIGTERM)
        self.assertEqual(d.wait_exit(), 0)
        d2 = self.daemon(lab.gw, [], extra=["--config", path], fast=False, ctl=d.ctl,
                         state_file=d.state_file, tag="again")
        rows = listing(d2)
        self.assertEqual((rows["LoopExistPeriod"], rows["LoopCancelPeriod"]), ("2", "40"))


class ProbeWatch:
    """Times of the probes leaving a port, seen on its peer in the LAN."""

    SCRIPT = ("import socket, sys, time\n"
              "s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0xFFFA))\n"
              "s.bind((sys.argv[1], 0))\n"
              "print('ready', flush=True)\n"
              "while True:\n"
              "    s.recv(2048)\n"
              "    print(time.monotonic(), flush=True)\n")

    def __init__(self, lab, peer):
        self.proc = subprocess.Popen(["ip", "netns", "exec", lab.lan, sys.executable, "-c",
                                      self.SCRIPT, peer], stdout=subprocess.PIPE, text=True)
        CLEANUP.push(self.stop)
        assert self.proc.stdout.readline().strip() == "ready"
        self.times = []

    def read_until(self, until):
        """Probe times up to monotonic time `until`."""
        import selectors
        sel = selectors.DefaultSelector()
        sel.register(self.proc.stdout, selectors.EVENT_READ)
        while time.monotonic() < until:
            if sel.select(timeout=max(0.0, until - time.monotonic())):
                line = self.proc.stdout.readline()
                if line:
                    self.times.append(float(line))
        return self.times

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


class reload(ServiceTest):
    """SIGHUP reads the file again: changed parameters are applied, a changed
    port list or a refused value changes nothing, the daemon keeps running."""

    def test_changed_period_takes_the_next_cycle(self):
        lab, d, path = self.configured(PORTS4 + "LoopExistPeriod = 1\n")
        watch = ProbeWatch(lab, "lan1")
        before = watch.read_until(time.monotonic() + 2.5)
        self.assertGreaterEqual(len(before), 2, "probes every second")
        self.write_config(PORTS4 + "LoopExistPeriod = 3\n")
        t0 = time.monotonic()
        d.signal(signal.SIGHUP)
        wait_for("reload logged", lambda: "reload: LoopExistPeriod = 3" in d.text(), 2)
        after = [t - t0 for t in watch.read_until(t0 + 7.0) if t > t0]
        # The write re-arms the probe timer: the next cycle comes a whole new
        # period after the reload, the one after that another period later.
        self.assertGreaterEqual(len(after), 2, after)
        self.assertGreater(after[0], 2.7, after)
        self.assertLess(after[0], 3.5, after)
        self.assertAlmostEqual(after[1] - after[0], 3.0, delta=0.3)
        self.assertEqual(listing(d)["LoopExistPeriod"], "3")
        self.assertTrue(d.alive(), "SIGHUP does not stop it")

    def test_changed_port_list_is_refused(self):
        lab, d, path = self.configured(PORTS4 + "LoopExistPeriod = 1\n")
        self.write_config("port = gw1\nport = gw2\nport = gw3\nLoopExistPeriod = 2\n")
        d.signal(signal.SIGHUP)
        line = ("reload refused, nothing changed: port 'gw1 gw2 gw3 gw4' -> 'gw1 gw2 gw3' "
                "cannot change while running")
        wait_for("refusal logged", lambda: line in d.text(), 2)
        self.assertEqual(listing(d)["LoopExistPeriod"], "1", "no parameter applied either")
        self.assertTrue(d.alive())
        self.assertEqual(self.ctl_json(d).keys(), {1, 2, 3, 4})

    def test_refused_value_puts_back_what_it_changed(self):
        lab, d, path = self.configured(PORTS4 + "LoopExistPeriod = 1\nLoopCancelPeriod = 3\n")
        self.write_config(PORTS4 + "LoopExistPeriod = 2\nLoopCancelPeriod = -1\n")
        d.signal(signal.SIGHUP)
        wait_for("refusal logged", lambda: f"reload refused, nothing changed: {path}:6: "
                 "LoopCancelPeriod = -1: refused by the module" in d.text(), 2)
        rows = listing(d)
        self.assertEqual((rows["LoopExistPeriod"], rows["LoopCancelPeriod"]), ("1", "3"))
        # A bad line is refused the same way, and a good file after it is taken.
        self.write_config(PORTS4 + "LoopExistPeriod 2\n")
        d.signal(signal.SIGHUP)
        wait_for("bad line logged", lambda: f"{path}:5: not a 'key = value' line" in d.text(), 2)
        self.write_config(PORTS4 + "LoopExistPeriod = 2\nLoopCancelPeriod = 3\n")
        d.signal(signal.SIGHUP)
        wait_for("applied", lambda: "reload: LoopExistPeriod = 2" in d.text(), 2)
        self.assertNotIn("reload: LoopCancelPeriod", d.text(), "only what changed is written")
        self.assertEqual(listing(d)["LoopExistPeriod"], "2")


class status(ServiceTest):
    """loopdetectctl status and -j against the control files and the
    interfaces during a real loop: shut, why, reopen time, then open."""

    def check_agrees(self, d, lab, ports):
        """The status agrees with loop_detect_status and the interfaces."""
        bits = d.status()
        for p, s in ports.items():
            shut = s["state"] != "up"
            self.assertEqual(bits[p - 1] == "1", shut, f"port {p}: {s['state']} vs {bits}")
            self.assertEqual(lab.is_up(f"gw{p}"), not shut, f"port {p} interface")

    def test_loop_shut_why_reopen_then_open(self):
        lab = Lab(4)
        d = self.daemon(lab.gw, [f"gw{p}" for p in range(1, 5)])
        lab.cable(2, 3)
        wait_for("gw3 shut", lambda: not lab.is_up("gw3"), SHUT_DEADLINE)
        wait_for("status says so", lambda: self.ctl_json(d)[3]["state"] == "shut", 1)
        ports = self.ctl_json(d)
        self.check_agrees(d, lab, ports)
        p3 = ports[3]
        self.assertEqual(p3["interface"], "gw3")
        self.assertEqual(p3["shut_by"]["loop_type"], "2")
        self.assertIn((p3["shut_by"]["probe_port"], p3["shut_by"]["ingress_port"]),
                      [(2, 3), (3, 2)])
        self.assertAlmostEqual(p3["reopens_at"] - p3["since"], RECOVERY_PERIOD - 1, delta=0.05)
        self.assertGreater(p3["reopens_at"], time.time() - 0.5)
        self.assertGreaterEqual(p3["shutdowns"]["2"], 1)
        for p in (1, 2, 4):
            self.assertEqual((ports[p]["state"], ports[p]["reopens_at"]), ("up", None))
            self.assertNotIn("shut_by", ports[p])
        self.assertGreater(sum(p["counters"]["probes_taken"] for p in ports.values()), 0)
        self.assertTrue(all(p["counters"]["tx_frames"] > 0 for p in ports.values()))

        text = self.ctl(d, "status").stdout
        src, ingress = p3["shut_by"]["probe_port"], p3["shut_by"]["ingress_port"]
        self.assertRegex(text, rf"port 3  gw3  shut since [0-9-]+ [0-9:]+, loop type 2: the probe "
                               rf"for port {src} \(gw{src}\) came back on port {ingress} "
                               rf"\(gw{ingress}\)\n    reopens at [0-9-]+ [0-9:]+ \(in \d s\)")
        self.assertRegex(text, r"port 1  gw1  up since ")

        lab.unplug("br1")
        wait_for("gw3 up for good", lambda: lab.is_up("gw3") and
                 self.ctl_json(d)[3]["state"] == "up", REOPEN_DEADLINE + 1)
        ports = self.ctl_json(d)
        self.check_agrees(d, lab, ports)
        self.assertGreaterEqual(ports[3]["reopenings"]["2"], 1)
        self.assertEqual(ports[3]["reopens_at"], None)
        self.assertIsNotNone(ports[3]["last_detection"])
        self.assertRegex(self.ctl(d, "status").stdout, r"port 3  gw3  up since ")

    def test_reopen_time_follows_a_new_recovery_period(self):
        lab = Lab(4)
        d = self.daemon(lab.gw, [f"gw{p}" for p in range(1, 5)])
        lab.cable(2, 3)
        wait_for("gw3 shut", lambda: self.ctl_json(d)[3]["state"] == "shut", SHUT_DEADLINE + 1)
        old = self.ctl_json(d)[3]["reopens_at"]
        # A new period while the recovery timer runs re-arms it from now.
        t0 = time.time()
        self.assertEqual(d.write("loop_detect", "2  10"), 0)
        wait_for("reopen time moved", lambda: self.ctl_json(d)[3]["reopens_at"] > old + 1, 1.5)
        self.assertAlmostEqual(self.ctl_json(d)[3]["reopens_at"], t0 + 10, delta=0.3)
        time.sleep(max(0.0, old - time.time()) + 0.5)
        self.assertFalse(lab.is_up("gw3"), "not reopened at the old time")
        self.assertEqual(self.ctl_json(d)[3]["state"], "shut")

    def test_detached_start_says_its_pid(self):
        lab = Lab(1)
        d = self.daemon(lab.gw, ["gw1"], foreground=False)
        self.assertIn(f"loopdetectd: running in the background, pid {d.pid}\n", d.text())
        self.assertEqual(json.loads(self.ctl(d, "status", "-j").stdout)[0]["interface"], "gw1")
        self.assertEqual(self.ctl_json(d)[1]["state"], "up")
        self.assertIn(f'"pid": {d.pid}', open(status_file(d)).read())
        # The status file found from a configuration's state_file.
        conf = self.write_config(f"port = gw1\nstate_file = {d.state_file}\n", name="ctl.conf")
        r = run([CTL, "-c", conf, "status", "-j"])
        self.assertEqual(json.loads(r.stdout)[0]["interface"], "gw1")

    def test_asleep_port_and_a_gone_daemon(self):
        lab = Lab(4)
        d = self.daemon(lab.gw, [f"gw{p}" for p in range(1, 5)], extra=["--operator"])
        self.assertEqual(d.write("operate_lanport", "2  0"), 0)
        wait_for("status file says so", lambda: self.ctl_json(d)[2]["state"] == "asleep", 1)
        ports = self.ctl_json(d)
        self.check_agrees(d, lab, ports)
        self.assertEqual(ports[2]["state"], "asleep")
        self.assertEqual(ports[2]["shut_by"], {"loop_type": "manual"})
        self.assertIsNone(ports[2]["reopens_at"], "asleep ports sleep through recoveries")
        self.assertIn("port 2  gw2  asleep since", self.ctl(d, "status").stdout)
        # Metrics are off unless asked for: nothing listens.
        ss = run(["ip", "netns", "exec", lab.gw, "ss", "-Hltn"]).stdout
        self.assertEqual(ss.strip(), "", ss)
        d.signal(signal.SIGKILL)
        d.wait_exit()
        r = self.ctl(d, "status", check=False)
        self.assertEqual(r.returncode, 1)
        self.assertIn("no longer running", r.stderr)


def parse_metrics(text):
    """{(name, frozenset(labels)): value} of a text exposition."""
    out = {}
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        m = re.match(r"([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})? (\S+)$", line)
        assert m, line
        labels = frozenset(re.findall(r'(\w+)="([^"]*)"', m.group(2) or ""))
        out[(m.group(1), labels)] = float(m.group(3))
    return out


def metric(samples, name, **labels):
    return samples[(name, frozenset(labels.items()))]


class metrics(ServiceTest):
    """Metrics scraped during a real loop: the format checked by promtool, the
    values by the shut port."""

    def promtool(self, text):
        r = run(["promtool", "check", "metrics"], check=False, input=text)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def test_endpoint_and_textfile_during_a_loop(self):
        lab = Lab(4)
        run(["ip", "-n", lab.gw, "link", "set", "lo", "up"])
        port = 20000 + os.getpid() % 20000
        prom = os.path.join(self.tmp, "loopdetect.prom")
        d = self.daemon(lab.gw, [f"gw{p}" for p in range(1, 5)],
                        extra=["--metrics-listen", f"127.0.0.1:{port}", "--metrics-file", prom])
        lab.cable(2, 3)
        wait_for("gw3 shut", lambda: not lab.is_up("gw3"), SHUT_DEADLINE)

        def scrape():
            r = run(["ip", "netns", "exec", lab.gw, sys.executable, "-c",
                     "import urllib.request, sys; sys.stdout.write(urllib.request.urlopen("
                     f"'http://127.0.0.1:{port}/metrics', timeout=5).read().decode())"])
            return r.stdout

        for source, read in (("endpoint", scrape), ("textfile", lambda: open(prom).read())):
            with self.subTest(source):
                wait_for(f"{source} shows gw3 shut", lambda: metric(
                    parse_metrics(read()), "loopdetect_port_state", port="3", interface="gw3",
                    state="shut") == 1, 2)
                text = read()
                self.promtool(text)
                s = parse_metrics(text)
                self.assertEqual(metric(s, "loopdetect_port_state", port="3", interface="gw3",
                                        state="up"), 0)
                self.assertEqual(metric(s, "loopdetect_port_state", port="2", interface="gw2",
                                        state="up"), 1)
                self.assertGreaterEqual(metric(s, "loopdetect_port_shutdowns_total", port="3",
                                               interface="gw3", loop_type="2"), 1)
                self.assertEqual(metric(s, "loopdetect_port_shutdowns_total", port="2",
                                        interface="gw2", loop_type="2"), 0)
                self.assertGreater(metric(s, "loopdetect_last_detection_timestamp_seconds",
                                          port="3", interface="gw3"), time.time() - 30)
                reopen = metric(s, "loopdetect_port_reopen_timestamp_seconds", port="3",
                                interface="gw3")
                self.assertTrue(time.time() - 0.5 < reopen < time.time() + RECOVERY_PERIOD, reopen)
                self.assertEqual(metric(s, "loopdetect_port_reopen_timestamp_seconds", port="2",
                                        interface="gw2"), 0)
                self.assertGreater(metric(s, "loopdetect_probes_sent_total", port="1",
                                          interface="gw1"), 0)
                self.assertEqual(metric(s, "loopdetect_build_info", version=self.version()), 1)
                taken = sum(metric(s, "loopdetect_probes_taken_total", port=str(p),
                                   interface=f"gw{p}") for p in range(1, 5))
                self.assertGreater(taken, 0)

        lab.unplug("br1")
        wait_for("reopening counted", lambda: metric(
            parse_metrics(open(prom).read()), "loopdetect_port_reopenings_total", port="3",
            interface="gw3", loop_type="2") >= 1 and lab.is_up("gw3"), REOPEN_DEADLINE + 1)
        self.assertEqual(os.stat(prom).st_mode & 0o777, 0o644)

    def test_address_in_use_is_refused(self):
        lab = Lab(1)
        run(["ip", "-n", lab.gw, "link", "set", "lo", "up"])
        holder = subprocess.Popen(
            ["ip", "netns", "exec", lab.gw, sys.executable, "-c",
             "import socket, sys, time\n"
             "s = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen()\n"
             "print(s.getsockname()[1], flush=True); time.sleep(60)\n"],
            stdout=subprocess.PIPE, text=True)
        CLEANUP.push(holder.kill)
        port = int(holder.stdout.readline())
        before = lab.flags()
        r = self.invoke(lab, "--port", "gw1", "--metrics-listen", f"127.0.0.1:{port}")
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertIn(f"--metrics-listen 127.0.0.1:{port}: cannot listen there", r.stderr)
        self.assertEqual(lab.flags(), before)
        self.assertFalse(os.path.ismount(os.path.join(self.tmp, "refused-ctl")))

    def version(self):
        return run([dt.DAEMON, "--version"]).stdout.split()[1]


class install(ServiceTest):
    """cmake --install into a DESTDIR; then what was installed is used as is."""

    EXPECTED = {
        "usr/sbin/loopdetectd": 0o755,
        "usr/bin/loopdetectctl": 0o755,
        "usr/lib/systemd/system/loopdetectd.service": 0o644,
        "etc/loopdetect/loopdetectd.conf": 0o644,
        "usr/share/doc/loopdetect/examples/loopdetectd.conf": 0o644,
        "usr/share/man/man8/loopdetectd.8": 0o644,
        "usr/share/man/man8/loopdetectctl.8": 0o644,
        "usr/share/man/man5/loopdetectd.conf.5": 0o644,
    }

    def setUp(self):
        super().setUp()
        self.root = os.path.join(self.tmp, "root")
        r = run(["cmake", "--install", BUILD_DIR, "--prefix", "/usr"], check=False,
                env=dict(os.environ, DESTDIR=self.root))
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def test_files_in_place_and_unit_verified(self):
        for rel, mode in self.EXPECTED.items():
            path = os.path.join(self.root, rel)
            self.assertTrue(os.path.isfile(path), rel)
            self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), mode, rel)
        unit = open(os.path.join(self.root, "usr/lib/systemd/system/loopdetectd.service")).read()
        for line in ("Type=notify", "ExecStart=/usr/sbin/loopdetectd --foreground",
                     "Restart=on-failure", "NoNewPrivileges=yes", "ProtectSystem=strict",
                     "ProtectHome=yes", "PrivateTmp=yes",
                     "CapabilityBoundingSet=CAP_NET_RAW CAP_NET_ADMIN CAP_SYS_ADMIN"):
            self.assertIn(line + "\n", unit)
        # The unit as it would be on the machine it was installed for: its
        # /usr/sbin is the DESTDIR's (in a mount namespace of this check only),
        # its man pages are found.
        r = run(["unshare", "--mount", "--propagation", "private", "sh", "-c",
                 'mount --bind "$1/usr/sbin" /usr/sbin && systemd-analyze verify '
                 '"$1/usr/lib/systemd/system/loopdetectd.service"', "sh", self.root],
                check=False, env=dict(os.environ, MANPATH=os.path.join(self.root, "usr/share/man")))
        self.assertEqual((r.returncode, r.stdout + r.stderr), (0, ""))
        # A second install keeps the configuration an operator has edited.
        conf = os.path.join(self.root, "etc/loopdetect/loopdetectd.conf")
        with open(conf, "a") as f:
            f.write("port = edited\n")
        run(["cmake", "--install", BUILD_DIR, "--prefix", "/usr"],
            env=dict(os.environ, DESTDIR=self.root))
        self.assertTrue(open(conf).read().endswith("port = edited\n"))

    def test_man_pages_render(self):
        for rel, title in (("usr/share/man/man8/loopdetectd.8", "loopdetectd - Ethernet loop"),
                           ("usr/share/man/man8/loopdetectctl.8", "loopdetectctl - the state"),
                           ("usr/share/man/man5/loopdetectd.conf.5", "loopdetectd.conf - settings")):
            with self.subTest(rel):
                r = run(["man", "--warnings", "-l", os.path.join(self.root, rel)], check=False,
                        env=dict(os.environ, MANWIDTH="80", MAN_KEEP_FORMATTING="0"))
                self.assertEqual((r.returncode, r.stderr), (0, ""))
                self.assertIn(title, re.sub(r".\x08", "", r.stdout))
                self.assertNotIn("@VERSION@", r.stdout)

    def test_installed_daemon_from_the_example_configuration_finds_a_loop(self):
        example = open(os.path.join(self.root, "etc/loopdetect/loopdetectd.conf")).read()
        # The operator's edit: the test's own ports, and short periods.
        text = example
        for p in range(1, 5):
            text = text.replace(f"#port = lan{p}\n", f"port = gw{p}\n")
        text = text.replace("#LoopExistPeriod = 5\n", f"LoopExistPeriod = {int(PROBE_PERIOD)}\n")
        text = text.replace("#LoopCancelPeriod = 300\n", f"LoopCancelPeriod = {RECOVERY_PERIOD}\n")
        self.assertEqual(text.count("\nport = gw"), 4, "the example has the port lines")
        path = self.write_config(text)
        lab = Lab(4)
        saved = dt.DAEMON
        dt.DAEMON = os.path.join(self.root, "usr/sbin/loopdetectd")
        try:
            d = self.daemon(lab.gw, [], extra=["--config", path], fast=False)
        finally:
            dt.DAEMON = saved
        self.assertIn("running on ports 1=gw1, 2=gw2, 3=gw3, 4=gw4", d.text())
        lab.cable(2, 3)
        wait_for("gw3 shut", lambda: not lab.is_up("gw3"), SHUT_DEADLINE)
        ctl = os.path.join(self.root, "usr/bin/loopdetectctl")
        out = json.loads(run([ctl, "-s", status_file(d), "status", "-j"]).stdout)
        self.assertEqual([p["state"] for p in out], ["up", "up", "shut", "up"])
        for binary in (d.cmd[0], ctl):
            self.assertRegex(run([binary, "--version"]).stdout, r"^loopdetect(d|ctl) \d+\.\d+")


class supervision(ServiceTest):
    """What the service manager hears through $NOTIFY_SOCKET: READY with a
    status line once the control files are there, the status as ports are
    shut and reopened, RELOADING/READY around SIGHUP, STOPPING at the end."""

    def test_notifications_through_a_run(self):
        path = os.path.join(self.tmp, "notify")
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        sock.bind(path)
        sock.settimeout(0.05)
        CLEANUP.push(sock.close)
        got = []

        def messages():
            while True:
                try:
                    got.append(sock.recv(4096).decode())
                except socket.timeout:
                    return got

        def heard(text):
            return any(text in m for m in messages())

        os.environ["NOTIFY_SOCKET"] = path
        try:
            lab, d, conf = self.configured(PORTS4 + "LoopExistPeriod = 1\nLoopCancelPeriod = 3\n")
        finally:
            del os.environ["NOTIFY_SOCKET"]
        wait_for("READY", lambda: heard("READY=1\nSTATUS=4 ports, no loop"), 2)
        self.assertTrue(os.path.exists(d.path("loop_detect")), "control files before READY")
        lab.cable(2, 3)
        wait_for("status of the shut port", lambda: heard("STATUS=4 ports, 1 shut by a loop (gw3)"),
                 SHUT_DEADLINE + 1)
        lab.unplug("br1")
        wait_for("gw3 up", lambda: lab.is_up("gw3"), REOPEN_DEADLINE + 1)
        del got[:]
        wait_for("status back to no loop", lambda: heard("STATUS=4 ports, no loop"), 3)
        d.signal(signal.SIGHUP)
        wait_for("reload cycle", lambda: heard("READY=1"), 2)
        self.assertTrue(any(m == "RELOADING=1" for m in got), got)
        d.signal(signal.SIGTERM)
        self.assertEqual(d.wait_exit(), 0)
        self.assertTrue(heard("STOPPING=1"), got)


    def test_sandboxed_daemon_control_files_through_proc(self):
        """In a mount namespace of its own, as a service manager's sandbox
        gives it, its control files are not at the control dir outside; the
        status command names the path that reaches them."""
        lab = Lab(1)
        ctl = os.path.join(self.tmp, "ctl")
        state = os.path.join(self.tmp, "sandboxed.state")
        log = open(os.path.join(self.tmp, "sandboxed.log"), "w")
        proc = subprocess.Popen(["unshare", "--mount", "--propagation", "slave", dt.DAEMON,
                                 "--foreground", "--netns", lab.gw, "--port", "gw1",
                                 "--control-dir", ctl, "--state-file", state],
                                stdout=log, stderr=subprocess.STDOUT)
        CLEANUP.push(lambda: proc.poll() is None and (proc.kill(), proc.wait()))
        status = state.replace(".state", ".status")
        wait_for("status file", lambda: os.path.exists(status), 5)
        self.assertFalse(os.path.exists(os.path.join(ctl, "kelvra")), "not seen outside")
        here = f"/proc/{proc.pid}/root{ctl}/kelvra"
        text = run([CTL, "-s", status, "status"]).stdout
        self.assertIn(f"control files in {here}\n", text)
        with open(f"{here}/loop_detect", "w") as f:
            f.write("1  7\n")
        self.assertIn("1  LoopExistPeriod=7\n", open(f"{here}/loop_detect").read())
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=10), 0)


# ---- logging: a journal of our own ------------------------------------------
# The daemon runs in a mount namespace of its own where a journald started
# here owns /run/systemd/journal and /run/log, and (for syslog) a /dev of its
# own whose log socket is that journald's. Nothing of the machine's /dev or
# /run is touched. INNER runs there: it starts journald and the daemon, waits
# for "stop" on its input, stops the daemon and prints the journal as JSON.

DEV_NODES = {"null": (1, 3), "zero": (1, 5), "full": (1, 7), "random": (1, 8),
             "urandom": (1, 9), "fuse": (10, 229)}


def inner(mode, daemon_args):
    run(["mount", "-t", "tmpfs", "tmpfs", "/run/systemd"])
    run(["mount", "-t", "tmpfs", "tmpfs", "/run/log"])
    if mode in ("syslog", "no-syslog"):
        run(["mount", "-t", "tmpfs", "-o", "mode=755", "tmpfs", "/dev"])
        for name, (major, minor) in DEV_NODES.items():
            os.mknod(f"/dev/{name}", 0o666 | stat.S_IFCHR, os.makedev(major, minor))
    journald = subprocess.Popen(["/lib/systemd/systemd-journald"], stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
    wait_for("journald", lambda: os.path.exists("/run/systemd/journal/socket"), 5)
    if mode == "syslog":
        os.symlink("/run/systemd/journal/dev-log", "/dev/log")
    env = dict(os.environ)
    if mode == "journal":
        # What systemd hands a service: standard error is a stream to the
        # journal, and JOURNAL_STREAM names it.
        stream = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        stream.connect("/run/systemd/journal/stdout")
        stream.sendall(b"loopdetectd\n\n6\n0\n0\n0\n0\n")
        st = os.fstat(stream.fileno())
        env["JOURNAL_STREAM"] = f"{st.st_dev}:{st.st_ino}"
        err = stream.fileno()
    else:
        env.pop("JOURNAL_STREAM", None)
        err = subprocess.PIPE
    proc = subprocess.Popen(daemon_args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=err, env=env, text=True)
    if mode == "journal":
        stream.close()
    if "--foreground" not in daemon_args:
        out, err_text = proc.communicate(timeout=10)
        print(json.dumps({"exit": proc.returncode, "stdout": out, "stderr": err_text}),
              flush=True)
    else:
        print(json.dumps({"pid": proc.pid}), flush=True)
    sys.stdin.readline()  # "stop"
    state = daemon_args[daemon_args.index("--state-file") + 1]
    pid = int(re.search(r"^pid (\d+)$", open(state).read(), re.M)[1]) \
        if os.path.exists(state) else proc.pid
    os.kill(pid, signal.SIGTERM)
    wait_for("daemon stops", lambda: not os.path.exists(f"/proc/{pid}") or
             open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()[0] == "Z", 10)
    if proc.poll() is None:
        proc.wait(timeout=5)
    time.sleep(0.3)  # journald takes what is queued
    entries = run(["journalctl", "-D", "/run/log/journal", "-o", "json", "--no-pager",
                   "SYSLOG_IDENTIFIER=loopdetectd"], check=False).stdout
    print(json.dumps({"journal": [json.loads(l) for l in entries.splitlines() if l]}), flush=True)
    journald.terminate()
    journald.wait()


class logging(ServiceTest):
    """The journal with fields under a service manager; syslog when
    detached; a warning when nothing listens at /dev/log."""

    def start_inner(self, mode, lab, foreground=True):
        ctl = os.path.join(self.tmp, "ctl")
        self.state = os.path.join(self.tmp, "d.state")
        args = [dt.DAEMON, "--netns", lab.gw, "--control-dir", ctl, "--state-file", self.state,
                "--config", self.write_config(PORTS4 + "LoopExistPeriod = 1\n"
                                              "LoopCancelPeriod = 3\n")]
        if foreground:
            args.append("--foreground")
        proc = subprocess.Popen(["unshare", "--mount", "--propagation", "private",
                                 sys.executable, os.path.abspath(__file__), "--inner", mode,
                                 "--", *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                text=True)
        CLEANUP.push(proc.kill)
        first = json.loads(proc.stdout.readline())
        return proc, first

    def finish_inner(self, proc):
        out, _ = proc.communicate("stop\n", timeout=30)
        return json.loads(out.splitlines()[-1])["journal"]

    def test_journal_entries_carry_the_port_fields(self):
        lab = Lab(4)
        proc, _ = self.start_inner("journal", lab)
        wait_for("status file", lambda: os.path.exists(status_file(self)), 5)
        lab.cable(2, 3)
        wait_for("gw3 shut", lambda: not lab.is_up("gw3"), SHUT_DEADLINE)
        lab.unplug("br1")
        wait_for("gw3 reopened", lambda: lab.is_up("gw3"), REOPEN_DEADLINE + 1)
        journal = self.finish_inner(proc)
        shut = [e for e in journal if e.get("LOOPDETECT_EVENT") == "shut"]
        self.assertTrue(shut, [e.get("MESSAGE") for e in journal])
        e = shut[0]
        self.assertEqual(e["_TRANSPORT"], "journal", "sent as structured entries")
        self.assertEqual((e["LOOPDETECT_PORT"], e["LOOPDETECT_INTERFACE"], e["LOOPDETECT_STATE"],
                          e["LOOPDETECT_LOOP_TYPE"], e["PRIORITY"]), ("3", "gw3", "shut", "2", "5"))
        self.assertIn((e["LOOPDETECT_PROBE_PORT"], e["LOOPDETECT_INGRESS_PORT"]),
                      [("2", "3"), ("3", "2")])
        self.assertRegex(e["LOOPDETECT_REOPEN_TIME"], r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}$")
        self.assertTrue(e["MESSAGE"].startswith("port 3 (gw3) shut: the probe for port "))
        reopened = [e for e in journal if e.get("LOOPDETECT_EVENT") == "reopened"]
        self.assertTrue(reopened)
        self.assertEqual(reopened[-1]["LOOPDETECT_PORT"], "3")
        messages = [e["MESSAGE"] for e in journal]
        self.assertTrue(any(m.startswith("running on ports 1=gw1") for m in messages), messages)

    def test_detached_logs_to_syslog(self):
        lab = Lab(4)
        proc, start = self.start_inner("syslog", lab, foreground=False)
        self.assertEqual(start["exit"], 0, start)
        self.assertNotIn("warning", start["stderr"])
        journal = self.finish_inner(proc)
        messages = [(e["_TRANSPORT"], e["MESSAGE"]) for e in journal]
        self.assertIn(("syslog", "stopped"), messages)
        self.assertTrue(any(t == "syslog" and m.startswith("running on ports 1=gw1")
                            for t, m in messages), messages)

    def test_detached_warns_without_a_log_socket(self):
        lab = Lab(4)
        proc, start = self.start_inner("no-syslog", lab, foreground=False)
        self.assertEqual(start["exit"], 0, start)
        self.assertIn("loopdetectd: warning: no syslog socket at /dev/log", start["stderr"])
        self.finish_inner(proc)


def main():
    global CTL, BUILD_DIR
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    if len(sys.argv) > 3 and sys.argv[1] == "--inner":
        inner(sys.argv[2], sys.argv[4:])
        return 0
    ap.add_argument("--daemon", required=True)
    ap.add_argument("--ctl", required=True)
    ap.add_argument("--build-dir", required=True)
    ap.add_argument("group", nargs="?")
    ap.add_argument("-k", dest="pattern")
    args = ap.parse_args()
    dt.DAEMON = os.path.abspath(args.daemon)
    CTL = os.path.abspath(args.ctl)
    BUILD_DIR = os.path.abspath(args.build_dir)

    missing = dt.preflight()
    for tool in ("promtool", "systemd-analyze", "man", "unshare", "ss", "cmake"):
        if shutil.which(tool) is None:
            missing.append(f"the '{tool}' command")
    if not os.access(CTL, os.X_OK):
        missing.append(f"loopdetectctl ({CTL})")
    if missing:
        print("service_test: cannot run, missing: " + "; ".join(missing), file=sys.stderr)
        return 1

    return dt.run_groups("service_test",
                         (config_files, reload, status, metrics, supervision, logging, install),
                         args.group, args.pattern)


if __name__ == "__main__":
    sys.exit(main())
