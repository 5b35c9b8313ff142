#!/usr/bin/env python3
"""loopsim run as a user runs it: scripts, standard input, the demo, the
interactive shell, captures opened with tshark, and the ./loopsim wrapper.

    loopsim_test.py --loopsim BUILD/tools/loopsim/loopsim --source REPO [GROUP...]

GROUP is one of the TestCase classes below (Scripts, Demo, Shell, Capture,
Wrapper); none runs them all. Python 3 standard library only.
"""

import argparse
import json
import os
import pty
import re
import resource
import select
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

LOOPSIM = ""
SOURCE = ""
STAMP = re.compile(r"^\[ *(?:\d+\.\d\ds|(?:\d+d )?\d\d:\d\d:\d\d\.\d\d)\] ")


def sanitized():
    """True for a loopsim built with a sanitizer, whose shadow memory needs
    more address space than a limit of a few gigabytes leaves."""
    r = subprocess.run(["ldd", LOOPSIM], capture_output=True, text=True)
    return any(lib in r.stdout for lib in ("libasan", "libtsan", "libubsan"))


def run(args, stdin_text=None, cwd=None, env=None, timeout=60):
    return subprocess.run([LOOPSIM, *args], input=stdin_text, capture_output=True, text=True,
                          cwd=cwd, env=env, timeout=timeout)


class ScriptDir(unittest.TestCase):
    """A fresh directory per test for the scripts it writes."""

    def setUp(self):
        self.dir = Path(tempfile.mkdtemp(prefix="loopsim-test-"))
        self.addCleanup(shutil.rmtree, self.dir, True)

    def script(self, name, text):
        path = self.dir / name
        path.write_text(text)
        return path

    def run_script(self, name, text, *options):
        return run([*options, str(self.script(name, text))], cwd=self.dir)


class Scripts(ScriptDir):
    # (prefix lines, bad line, what the message must say). The bad line is
    # numbered len(prefix) + 1.
    BAD_LINES = [
        ([], "cabel 2 3", "unknown command 'cabel' (did you mean 'cable'?)"),
        (["gateway ports=4"], "cable 2 9", "port 9 is out of range: this gateway has LAN ports 1 to 4"),
        (["gateway ports=2"], "loopback 3", "port 3 is out of range: this gateway has LAN ports 1 to 2"),
        ([], "cable 2 2", "cable: both ends are port 2"),
        ([], "loopback x", "'x' is neither a port number nor a hub"),
        (["loopback 1"], "cable 1 2", "port 1 is taken (looped device): unplug that first"),
        ([], "uncable 1 2", "uncable: there is no cable between port 1 and port 2"),
        ([], "hub 5 1 2", "hub: '5' cannot name a hub"),
        ([], "run 10", "duration '10' needs a unit after the number"),
        ([], "run 15ms", "duration '15ms' is not a whole number of ticks: a tick is 10 ms"),
        ([], "run 2 s", "run: too many arguments"),
        ([], "run -5s", "duration '-5s' is negative"),
        ([], "run until shut 3 within", "usage: run until shut|open P [within DURATION]"),
        ([], "run until closed 3", "run until: 'closed': wait for shut or open"),
        ([], "gateway ports=7", "ports=7: must be from 0 to 6"),
        ([], "gateway ports=8", "ports=8: the default layout has 0 to 6 ports; for eight use the "
                                "eight-port layout: layout=eight"),
        ([], "help loop_detekt", "help: no command or control file 'loop_detekt'"),
        ([], "gateway size=4", "gateway: unknown setting 'size'"),
        ([], "gateway layout=eight ports=4", "ports=4: the eight-port layout has 8 ports"),
        ([], "gateway mac=02:00:00:00:00", "mac=02:00:00:00:00: not a MAC address"),
        (["load"], "gateway ports=2", "gateway: the module is loaded: unload first"),
        (["load"], "load", "load: the module is already loaded"),
        ([], "unload", "unload: the module is not loaded"),
        ([], 'echo "1  10 > /proc/kelvra/loop_detect', "unterminated quote"),
        ([], "echo 1 > /proc/a > /proc/b", "echo: only one '>' a line"),
        ([], "echo 1 >", "echo: '>' needs a file after it"),
        ([], "cat kelvra/loop_detect", "cat: 'kelvra/loop_detect' is not a control file"),
        ([], "expect phy 3 maybe", "expect phy: 'maybe': expect on or off"),
        ([], "host 2 every=0s", "a host needs a period of at least one tick"),
        ([], "host 2 for=3", "for= names the port of a probe: it goes with probe=yes"),
        ([], "cat /proc/kelvra/loop_detect | head", "'|' has no meaning here"),
    ]

    def test_a_bad_line_is_named_and_stops_the_script_with_status_2(self):
        for prefix, bad, message in self.BAD_LINES:
            with self.subTest(line=bad):
                lines = prefix + [bad, "say NOT REACHED"]
                r = self.run_script("bad.sim", "\n".join(lines) + "\n")
                self.assertEqual(r.returncode, 2, r.stderr)
                where = f"bad.sim:{len(prefix) + 1}: "
                self.assertTrue(any(where in l and message in l for l in r.stderr.splitlines()),
                                f"wanted {where!r} and {message!r} in:\n{r.stderr}")
                self.assertNotIn("NOT REACHED", r.stdout)

    def test_failed_checks_are_reported_and_the_script_goes_on_to_exit_1(self):
        r = self.run_script("checks.sim", "\n".join([
            "gateway ports=4",
            "load",
            "expect /proc/kelvra/loop_detect_status 11111111",
            "expect /proc/kelvra/loop_lanstatus '1  1  1  1 1'",
            "cat /proc/kelvra/loop_detect_status",
            "run until shut 2 within 3s",
            "expect dmesg hello",
            "expect phy 1 off",
            "say still running",
        ]) + "\n")
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn("checks.sim:3: expect /proc/kelvra/loop_detect_status failed\n"
                      "  expected: 11111111\n"
                      "  actual:   00000000\n", r.stderr)
        self.assertNotIn("checks.sim:4", r.stderr)
        self.assertIn("checks.sim:6: run until shut 2: port 2 was still open after 3s", r.stderr)
        self.assertIn("checks.sim:7: expect dmesg failed: no kernel log line is hello", r.stderr)
        self.assertIn("checks.sim:8: expect phy 1 off failed: the PHY is powered up", r.stderr)
        self.assertIn("00000000\n", r.stdout)
        self.assertIn("== still running", r.stdout)

    def test_a_check_that_holds_leaves_status_0(self):
        r = self.run_script("ok.sim", "gateway ports=4\nload\ncable 2 3\n"
                            "run until shut 3 within 10s\n"
                            "expect /proc/kelvra/loop_detect_status 00100000\n")
        self.assertEqual((r.returncode, r.stderr), (0, ""))

    def test_a_failed_write_of_the_output_is_an_error(self):
        script = self.script("w.sim", "gateway ports=4\nload\ncable 1 3\nrun 1d\nsay NOT REACHED\n")
        with open("/dev/full", "w") as full:
            r = subprocess.run([LOOPSIM, str(script)], stdout=full, stderr=subprocess.PIPE,
                               text=True, timeout=60)
        self.assertEqual(r.returncode, 3)
        self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
        self.assertIn("writing the output failed: No space left on device", r.stderr)
        for args in (["help"], ["help", "cable"], ["--help"], ["--print-demo"]):
            with self.subTest(args=args), open("/dev/full", "w") as full:
                r = subprocess.run([LOOPSIM, *args], stdout=full, stderr=subprocess.PIPE, text=True,
                                   timeout=60)
                self.assertEqual(r.returncode, 3, r.stderr)
                self.assertIn("No space left on device", r.stderr)

    # Floods the hop budget cannot stop: exit 3 with a message, quickly, well
    # inside a 3 GB address-space limit (without the limits, the first took
    # std::bad_alloc and the second the kernel's OOM killer).
    MESHES = [
        ("two hubs joined by eight cables",
         ["hub a 1", "hub b a"] + ["cable a b"] * 8 + ["host b every=1s", "run 1s"]),
        ("three hubs, doubled cables, hops=24",
         ["gateway hops=24", "hub a 1", "hub b a", "hub c b", "cable a b", "cable b c",
          "cable c a", "cable c a", "host c every=1s", "run 1s"]),
    ]

    def test_a_flood_past_the_limits_stops_with_exit_3(self):
        def limit():
            if not sanitizer:
                resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))
        sanitizer = sanitized()
        for name, lines in self.MESHES:
            with self.subTest(name):
                script = self.script("mesh.sim", "\n".join(lines + ["say NOT REACHED"]) + "\n")
                t0 = time.monotonic()
                r = subprocess.run([LOOPSIM, "-q", str(script)], capture_output=True, text=True,
                                   timeout=60, preexec_fn=limit)
                print(f"{name}: exit {r.returncode} after {time.monotonic() - t0:.2f} s", file=sys.stderr)
                self.assertEqual(r.returncode, 3, r.stderr)
                self.assertIn(f"mesh.sim:{len(lines)}: the LAN went past its limit of ", r.stderr)
                self.assertIn("a flood the hop budget cannot stop", r.stderr)
                self.assertNotIn("NOT REACHED", r.stdout)

    def test_json_lines_every_line_an_object_with_stable_fields(self):
        example = str(Path(SOURCE) / "examples" / "cable-between-ports.sim")
        for options in ([], ["-v"]):
            with self.subTest(options=options):
                text = run([*options, example])
                out = run(["--json", *options, example])
                self.assertEqual(out.returncode, 0, out.stderr)
                objects = [json.loads(l) for l in out.stdout.splitlines()]  # every line parses
                events = [o for o in objects if "ticks" in o and o["kind"] != "summary"]
                # One object per timeline line of the text output, same text, same order.
                stamped = [STAMP.sub("", l) for l in text.stdout.splitlines() if STAMP.match(l)]
                self.assertEqual([e["text"] for e in events], stamped)
                for e in events:
                    self.assertEqual(list(e)[:4], ["kind", "t", "ticks", "time"])
                    self.assertEqual(e["t"], e["ticks"] / 100)
                    self.assertIsInstance(e["text"], str)
                kinds = {e["kind"] for e in events}
                self.assertLessEqual({"note", "probe_timer", "probe_cycle", "probe_back", "port_shut",
                                      "loop_type", "recovery_due", "port_reopened",
                                      "autoneg_restart"}, kinds)
                if options:
                    self.assertLessEqual({"frame", "switch"}, kinds)
                shut = [e for e in events if e["kind"] == "port_shut"]
                self.assertEqual([(e["port"], e["phy"]) for e in shut], [(3, 10)])
                back = [e for e in events if e["kind"] == "probe_back"][0]
                self.assertEqual((back["port"], back["for_port"], back["ours"]), (1, 3, True))
                cycle = [e for e in events if e["kind"] == "probe_cycle"][0]
                self.assertEqual((cycle["probes"], cycle["for_ports"]), (4, [2, 3, 4, 1]))
                due = [e for e in events if e["kind"] == "recovery_due"][0]
                self.assertEqual(due["due"], 310.0)
                summary = objects[-1]
                self.assertEqual(summary["kind"], "summary")
                self.assertEqual((summary["checks_passed"], summary["checks_failed"]), (11, 0))
                self.assertEqual(summary["ports"][2], {"port": 3, "shutdowns": 1, "reopenings": 1,
                                                       "downtime": 299.0, "shut": False})
        said = run(["--json", "-e", "say caf\u00e9 $'\\xff'", "-e", "cat /proc/x"])
        lines = [json.loads(l) for l in said.stdout.splitlines()]
        self.assertEqual(lines[0]["kind"], "say")

    def test_summary_at_the_end_counts_checks_shutdowns_and_downtime(self):
        r = self.run_script("sum.sim", "gateway ports=4\nload\ncable 1 3\nrun 1d\n"
                            "expect /proc/kelvra/loop_detect_status 00100000\n"
                            "expect phy 3 on\n")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stdout.splitlines()[-3:], [
            "summary at 1d 00:00:00.00: 1 check passed, 1 failed",
            "  port 3: shut 289 times, reopened 288 times, down 23h59m59s in all, shut now",
            "  ports 1 2 4: never shut"])
        quiet = self.run_script("sum.sim", "gateway ports=4\nload\nsummary\n", "-q")
        self.assertEqual(quiet.stdout, "")

    def test_a_loop_through_the_gateways_switch_storms_until_the_module_acts(self):
        r = run([str(Path(SOURCE) / "examples" / "storm-through-the-gateway.sim")])
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = [STAMP.sub("", l) for l in r.stdout.splitlines() if STAMP.match(l)]
        storm = "storm through the gateway's switch: 280 frames/s (out of port 1 140, port 2 70, port 3 70)"
        self.assertIn(storm, lines)
        shut = lines.index("port 3 shut: PHY 10 powered down")
        self.assertLess(lines.index(storm), shut)
        over = [i for i, l in enumerate(lines) if l.startswith("storm over: ")]
        self.assertEqual(len(over), 1, "\n".join(lines))
        self.assertGreater(over[0], shut)
        self.assertFalse([l for l in lines[over[0]:] if l.startswith("storm through")])
        # Off by default: the same LAN through a gateway that does not switch.
        plain = self.run_script("p.sim", "gateway ports=4\nload\necho '0  No' > /proc/kelvra/loop_detect\n"
                                "host 1 every=100ms\ncable 2 3\nrun 3s\n")
        self.assertNotIn("storm", plain.stdout)
        bad = self.run_script("b.sim", "gateway switch=maybe\n")
        self.assertEqual(bad.returncode, 2)
        self.assertIn("switch=maybe: use yes or no", bad.stderr)

    def test_no_progress_line_in_a_pipe(self):
        # Ten simulated days of a persistent loop take most of a second (more
        # in a sanitizer build): long enough for a progress line, which a pipe
        # must not get.
        script = self.script("long.sim", "gateway ports=4\nload\ncable 1 3\nrun 10d\n")
        r = run(["-q", str(script)], timeout=240)
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "", ""))

    def test_quiet_prints_exactly_what_cat_and_status_print(self):
        text = ("# a cable, quietly\ngateway ports=4\nload\ncable 2 3   # the loop\n"
                "run until shut 3 within 10s\ncat /proc/kelvra/loop_detect_status\n"
                "cat /proc/kelvra/loop_detect_status2\n")
        quiet = self.run_script("q.sim", text, "--quiet")
        self.assertEqual((quiet.returncode, quiet.stdout), (0, "00100000\n0220\n"))
        loud = self.run_script("q.sim", text)
        self.assertIn("\n00100000\n0220\n", loud.stdout)
        timeline = [l for l in loud.stdout.splitlines() if STAMP.match(l)]
        self.assertIn("probe for port 2 came back on port 3: loop found",
                      [STAMP.sub("", l) for l in timeline])

    def test_timeline_tells_the_loop_in_order_with_simulated_time(self):
        r = self.run_script("t.sim", "gateway ports=4\nload\ncable 2 3\nrun 8s\n")
        lines = r.stdout.splitlines()
        summary = lines.index("summary at 8.00s: no checks")
        for line in lines[:summary]:
            self.assertRegex(line, STAMP)
        want = [
            "[   0.00s] probe timer started: first probe cycle at 1.00s",
            "[   1.00s] probe cycle: 4 probes, for ports 2 3 4 1",
            "[   1.00s] probe for port 2 came back on port 3: loop found",
            "[   1.00s] port 3 shut: PHY 10 powered down",
            "[   1.00s] loop type 2 on ports 2 3 (a probe crossed from one port to another)",
            "[   1.00s] recovery cycle due at 00:05:00.00 (in 4m59s)",
            "[   6.00s] probe cycle: 4 probes, for ports 2 3 4 1 (port 3 powered down: its probe stays in)",
        ]
        positions = [lines.index(w) if w in lines else -1 for w in want]
        self.assertNotIn(-1, positions, "\n".join(lines))
        self.assertEqual(positions, sorted(positions), "\n".join(lines))

    def test_recovery_burst_and_probe_cycle_in_the_same_tick_are_told_apart(self):
        # The recovery timer, moved at 2 s to expire at 11 s, fires before the
        # probe cycle due at 11 s; nothing is plugged in, so no frame comes
        # between the two bursts.
        r = self.run_script("same.sim", "\n".join([
            "gateway ports=4", "load", "cable 2 3", "run until shut 3 within 2s", "uncable 2 3",
            "run 1s", "echo '2  9' > /proc/kelvra/loop_detect", "run 10s",
        ]) + "\n")
        at_11 = [l for l in r.stdout.splitlines() if l.startswith("[  11.00s]")]
        self.assertEqual(at_11[:3], [
            "[  11.00s] recovery: port 3 reopened: PHY 10 powered up",
            "[  11.00s] recovery burst: 4 probes, for ports 2 3 4 1",
            "[  11.00s] probe cycle: 4 probes, for ports 2 3 4 1",
        ], r.stdout)

    # Bursts are named by the timer whose handler sent them, not by their size:
    # a VLAN entry added just before the recovery cycle makes its burst twice
    # the size of the last probe cycle's (once alone, once with the probe
    # cycle of the same tick), which a count of frame sets would misread.
    # (name, recovery period, seconds run before adding the entry, then run, lines wanted)
    BURST_ROWS = [
        ("recovery alone, bigger than the last cycle", "300", "297s", "2500ms", [
            "[00:05:00.00] recovery: port 4 reopened: PHY 11 powered up",
            "[00:05:00.00] recovery burst: 8 probes, for ports 2 3 4 1, once each VLAN 100 and VLAN 300",
            "[00:05:00.00] loop type cleared on ports 2 4",
        ]),
        ("recovery and probe cycle in one tick, both bigger", "301", "298s", "3s", [
            "[00:05:01.00] recovery: port 4 reopened: PHY 11 powered up",
            "[00:05:01.00] recovery burst: 8 probes, for ports 2 3 4 1, once each VLAN 100 and VLAN 300",
            "[00:05:01.00] probe cycle: 8 probes, for ports 2 3 4 1, once each VLAN 100 and VLAN 300",
            "[00:05:01.00] loop type cleared on ports 2 4",
        ]),
    ]

    def test_bursts_are_named_by_the_timer_that_sent_them(self):
        for name, period, before, after, want in self.BURST_ROWS:
            with self.subTest(name):
                r = self.run_script("burst.sim", "\n".join([
                    "gateway ports=4 profile=tagged", "load",
                    f"echo '2  {period}' > /proc/kelvra/loop_detect",
                    "echo '3  100' > /proc/kelvra/loop_detect",
                    "cable 2 4", "run until shut 4 within 6s", "uncable 2 4", f"run {before}",
                    "echo '3  100,300' > /proc/kelvra/loop_detect", f"run {after}",
                ]) + "\n")
                self.assertEqual(r.returncode, 0, r.stderr)
                tick = want[0][:11]
                self.assertEqual([l for l in r.stdout.splitlines() if l.startswith(tick)], want,
                                 r.stdout)

    def test_repeated_probe_cycles_fold_into_one_line_unless_verbose(self):
        text = "gateway ports=4\nload\nrun 1m\n"
        r = self.run_script("fold.sim", text)
        self.assertIn("[  56.00s] ... 11 more probe cycles like this, one every 5s", r.stdout)
        self.assertEqual(r.stdout.count("probe cycle: 4 probes"), 1)
        v = self.run_script("fold.sim", text, "--verbose")
        self.assertEqual(v.stdout.count("probe cycle: 4 probes"), 12)

    def test_verbose_shows_each_frame_and_switch_request(self):
        text = "gateway ports=4\nload\ncable 2 3\nrun 2s\n"
        v = self.run_script("v.sim", text, "-v")
        self.assertIn("  frame port 2 -> port 3: probe for port 2 from 02:4c:44:00:00:01, "
                      "EtherType 0xfffa, 95 bytes", v.stdout)
        self.assertIn("  frame port 4 -> nowhere: probe for port 4", v.stdout)
        self.assertIn("  switch: write PHY 10 register 0 <- 0x3900", v.stdout)
        plain = self.run_script("v.sim", text)
        self.assertNotIn("frame port", plain.stdout)
        self.assertNotIn("switch:", plain.stdout)

    def test_echo_writes_a_control_file_as_a_shell_does(self):
        r = self.run_script("echo.sim", "\n".join([
            "gateway ports=4",
            "load",
            "echo '1  10' > /proc/kelvra/loop_detect",
            "echo 7  x > /proc/kelvra/loop_detect",
            "echo 2 0 >/proc/kelvra/loop_lanstatus",
            "echo \"two  spaces\"   kept",
            "echo 1 > /proc/kelvra/operate_lanport",
            "cat /proc/kelvra/loop_detect",
            "cat /proc/kelvra/loop_lanstatus",
            "cat /proc/kelvra/operate_lanport",
        ]) + "\n")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("1  LoopExistPeriod=10\n", r.stdout)
        self.assertIn("[   0.00s] next probe cycle moved to 10.00s", r.stdout)
        self.assertIn("1  1  0  1 1\n", r.stdout)
        self.assertIn("[   0.00s] kernel: loop_lanstatus_write_proc:get_buf=2 0", r.stdout)
        self.assertIn("\ntwo  spaces kept\n", r.stdout)
        self.assertEqual(r.stderr.splitlines(), [
            "echo: write error: Bad address",
            "echo: /proc/kelvra/operate_lanport: No such file or directory",
            "cat: /proc/kelvra/operate_lanport: No such file or directory",
        ])
        # In the operator edition the file is there, but write-only.
        op = self.run_script("op.sim", "gateway operator=yes\nload\ncat /proc/kelvra/operate_lanport\n")
        self.assertEqual(op.stderr.splitlines(), [
            "cat: /proc/kelvra/operate_lanport: Input/output error (the file is write-only; "
            "'status' shows which ports are shut and why)"])

    def test_standard_input_and_execute_options(self):
        r = run(["-"], "gateway ports=2\nload\ncat /proc/kelvra/loop_lanstatus\nfoo\nsay unreachable\n")
        self.assertEqual(r.returncode, 2)
        self.assertIn("1  1  1  1 1\n", r.stdout)
        self.assertIn("<stdin>:4: unknown command 'foo'", r.stderr)
        self.assertNotIn("unreachable", r.stdout)

        e = run(["-q", "-e", "gateway ports=2", "-e", "load", "-e", "cat /proc/kelvra/loop_detect_status"])
        self.assertEqual((e.returncode, e.stdout), (0, "00000000\n"))
        script = self.script("after.sim", "say from the script\n")
        both = run(["-e", "say first", "-e", "say second", str(script)])
        self.assertEqual((both.returncode, both.stdout),
                         (0, "== first\n== second\n== from the script\n"))
        bad = run(["-e", "load", "-e", "run 1x"])
        self.assertEqual(bad.returncode, 2)
        self.assertIn("-e:2: duration '1x' has an unknown unit 'x'", bad.stderr)

    def test_bad_command_line_arguments(self):
        cases = [
            (["--frobnicate"], "--frobnicate"),
            ([str(Path(self.dir) / "missing.sim")], "cannot read"),
            (["-q", "-v", "-"], "excludes"),
            (["--demo", "x.sim"], "--demo runs on its own"),
            (["a.sim", "b.sim"], "b.sim"),
            ([str(self.dir)], "is a directory, not a script"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                r = run(args, "")
                self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
                self.assertIn(message, r.stderr)

    def test_help_lists_every_command(self):
        r = run(["--help"])
        self.assertEqual(r.returncode, 0)
        for usage in ["gateway [ports=N]", "load", "unload", "cable A B", "uncable A B", "loopback P",
                      "unloopback P", "hub NAME P...", "unhub NAME", "host P [mac=",
                      "run DURATION | run until shut|open P [within DURATION]", "cat PATH",
                      "echo [-n] TEXT... > PATH", "expect PATH TEXT...", "status", "dmesg",
                      "capture FILE", "quit", "-i,--interactive", "-q,--quiet", "-v,--verbose",
                      "-c,--capture", "-e,--execute", "Exit status"]:
            self.assertIn(usage, r.stdout)
        one = run(["-e", "help cable"])
        self.assertEqual(one.stdout, "cable A B\n    a cable between A and B (each a LAN port or a hub name)\n")
        self.assertEqual(run(["help", "cable"]).stdout, one.stdout)
        self.assertIn("hop budget", run(["help", "gateway"]).stdout)
        # The control files: all of them, or one by name or path.
        files = run(["help", "control-files"])
        self.assertEqual(files.returncode, 0)
        for path in ["/proc/kelvra/loop_detect ", "/proc/kelvra/loop_lanstatus ",
                     "/proc/kelvra/operate_lanport ", "/proc/kelvra/loop_detect_status ",
                     "/proc/kelvra/loop_detect_status2 "]:
            self.assertIn(path, files.stdout)
        self.assertIn("00100000: port 3 is shut", files.stdout)
        self.assertIn("the flags exist\n  for five ports whatever the port count", files.stdout)
        one = run(["-e", "help loop_detect_status"])
        self.assertTrue(one.stdout.startswith("/proc/kelvra/loop_detect_status  (read only)"), one.stdout)
        self.assertNotIn("loop_detect_status2", one.stdout)
        self.assertEqual(run(["help", "/proc/kelvra/loop_detect_status"]).stdout, one.stdout)
        self.assertIn("LOOP_AUTO_SHUT_LAN", run(["help", "loop_detect"]).stdout)
        missing = run(["help", "cabel"])
        self.assertEqual(missing.returncode, 2)
        self.assertIn("no command or control file 'cabel'", missing.stderr)

    def test_every_listed_command_is_one_the_dispatcher_knows(self):
        # The list, help COMMAND and the dispatcher read one table: every name
        # the list shows has its help and is never "unknown".
        listing = run(["help"])
        self.assertEqual(listing.returncode, 0)
        names = [l.split()[0] for l in listing.stdout.splitlines()[1:] if l.startswith("  ") and not l.startswith("      ")]
        self.assertIn("gateway", names)
        self.assertIn("verbose", names)
        for name in names:
            with self.subTest(command=name):
                self.assertEqual(run(["help", name]).returncode, 0)
                if name in ("say", "#", "quit", "exit"):
                    continue
                r = run(["-q", "-e", name])
                self.assertNotIn("unknown command", r.stderr)

    def test_status_table(self):
        r = self.run_script("s.sim", "gateway ports=3\nload\ncable 1 2\nhost 3 every=1s\n"
                            "run until shut 2 within 10s\nstatus\n", "-q")
        self.assertEqual(r.returncode, 0, r.stderr)
        rows = r.stdout.splitlines()
        self.assertEqual(rows[1].split(), ["port", "link", "PHY", "state", "loop", "frames", "in",
                                           "frames", "out", "plugged", "in"])
        table = {int(row.split()[0]): row.split() for row in rows[2:] if row[:4].strip().isdigit()}
        self.assertEqual(sorted(table), [1, 2, 3])
        self.assertEqual(table[1][:5], ["1", "down", "on", "open", "2"])
        self.assertEqual(table[2][:5], ["2", "down", "off", "shut", "2"])
        self.assertEqual(table[3][:5], ["3", "up", "on", "open", "0"])
        self.assertEqual(table[1][7:], ["cable", "to", "port", "2"])
        self.assertEqual(table[3][7:], ["host", "02:00:00:00:00:10"])
        # Host 3 sent one broadcast a second since plugging in; it got its probe.
        self.assertEqual(table[3][5:7], ["1", "1"])
        # Under the table, each shut port: since when, why, when it comes back.
        self.assertEqual(rows[5:], [
            "port 2 is shut since 1.00s (0s ago): the probe for port 2 came back on port 1, "
            "loop type 2 (a probe crossed between ports); the recovery cycle reopens it at "
            "00:05:00.00 (in 4m59s)"])

    # (name, script lines before status, the line status prints for port 3)
    WHY_ROWS = [
        ("its own probe on a looped device", ["gateway ports=4", "load", "loopback 3", "run 2s"],
         "port 3 is shut since 1.00s (1s ago): the probe for port 3 came back on port 3, loop "
         "type 1 (its own probe came back); the recovery cycle reopens it at 00:05:00.00 (in 4m58s)"),
        ("a probe of another station",
         ["gateway ports=4 profile=tagged", "host 3 probe=yes mac=02:00:00:00:99:01 every=10s for=1",
          "load", "run 11s"],
         "port 3 is shut since 10.00s (1s ago): a probe from 02:00:00:00:99:01 (another station) "
         "arrived on port 3, loop type 2 (a probe crossed between ports); the recovery cycle "
         "reopens it at 00:05:09.00 (in 4m58s)"),
        ("closed by hand, asleep in the operator edition",
         ["gateway ports=4 operator=yes", "load", "echo '3  0' > /proc/kelvra/operate_lanport",
          "run 1m"],
         "port 3 is shut since 0.00s (1m ago): closed by hand; asleep: it stays shut until opened "
         "by hand (operate_lanport)"),
    ]

    def test_status_says_why_since_when_and_until_when(self):
        for name, lines, want in self.WHY_ROWS:
            with self.subTest(name):
                r = self.run_script("why.sim", "\n".join([*lines, "status"]) + "\n", "-q")
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn(want, r.stdout.splitlines(), r.stdout)

    def test_a_moved_recovery_deadline_says_what_it_was(self):
        r = self.run_script("moved.sim", "gateway ports=4\nload\ncable 1 3\nrun 20s\n"
                            "cable 2 4\nrun 2s\n")
        self.assertIn("[  21.00s] recovery cycle due at 00:05:20.00 (in 4m59s), was 00:05:00.00",
                      r.stdout.splitlines(), r.stdout)

    def test_a_failed_run_until_names_the_instants(self):
        # The recovery cycle reopens port 3 at 5 minutes; its burst finds the
        # cable still there and shuts it again in the same instant.
        r = self.run_script("until.sim", "gateway ports=4\nload\ncable 1 3\nrun 10s\n"
                            "run until open 3 within 5m\n", "-q")
        self.assertEqual(r.returncode, 1)
        self.assertEqual([l.replace(str(self.dir) + "/", "") for l in r.stderr.splitlines()], [
            "until.sim:5: run until open 3: port 3 was still shut after 5m "
            "(from 10.00s to 00:05:10.00)",
            "  reopened at 00:05:00.00 and shut again in the same instant "
            "(the probes sent after the reopening found the loop)",
            "  shut since 00:05:00.00: the probe for port 3 came back on port 1"])
        never = self.run_script("never.sim", "gateway ports=4\nload\nrun until shut 2 within 3s\n", "-q")
        self.assertIn("  it did not change in that time", never.stderr)

    def test_gateway_reconfigured_before_load_keeps_the_lan(self):
        r = self.run_script("g.sim", "cable 1 2\ngateway ports=2 layout=default\nload\n"
                            "run until shut 2 within 10s\nstatus\n", "-q")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("cable to port 2", r.stdout)
        self.assertRegex(r.stdout, r"\n +2 +down +off +shut")
        shrink = self.run_script("g2.sim", "cable 3 4\ngateway ports=2\n")
        self.assertEqual(shrink.returncode, 2)
        self.assertIn("g2.sim:2: gateway: the LAN uses port 3, which a gateway with 2 ports lacks",
                      shrink.stderr)


class Demo(unittest.TestCase):
    def test_demo_tells_the_story_and_checks_itself(self):
        r = run([])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr, "")
        stamped = [l for l in r.stdout.splitlines() if STAMP.match(l)]
        story = [
            "[   3.00s] cable plugged in between port 2 and port 3",
            "[   6.00s] probe for port 2 came back on port 3: loop found",
            "[   6.00s] port 3 shut: PHY 10 powered down",
            "[00:05:05.00] recovery: port 3 reopened: PHY 10 powered up",
            "[00:05:05.00] recovery burst: 4 probes, for ports 2 3 4 1",
            "[00:05:05.00] port 3 shut: PHY 10 powered down",
            "[00:05:06.00] cable between port 2 and port 3 unplugged",
            "[00:10:04.00] recovery: port 3 reopened: PHY 10 powered up",
            "[00:10:09.00] port 3: auto-negotiation restarted on PHY 10",
        ]
        at = [stamped.index(s) if s in stamped else -1 for s in story]
        self.assertNotIn(-1, at, r.stdout)
        self.assertEqual(at, sorted(at), r.stdout)
        # Back for good: nothing shuts port 3 after the last reopening.
        after = [STAMP.sub("", l) for l in stamped[at[-2]:]]
        self.assertNotIn("port 3 shut: PHY 10 powered down", after)
        narration = [l for l in r.stdout.splitlines() if l.startswith("== ")]
        self.assertGreaterEqual(len(narration), 5)

    def test_printed_demo_run_from_standard_input_gives_the_same_output(self):
        printed = run(["--print-demo"])
        self.assertEqual(printed.returncode, 0)
        self.assertTrue(printed.stdout.startswith("#"))
        again = run(["-"], printed.stdout)
        self.assertEqual((again.returncode, again.stdout), (0, run([]).stdout))


class Shell(unittest.TestCase):
    """The interactive shell in a pseudo-terminal, as a person types."""

    PROMPT = re.compile(rb"loopsim (?:\d+\.\d\ds|(?:\d+d )?\d\d:\d\d:\d\d\.\d\d)> ")

    def setUp(self):
        self.home = Path(tempfile.mkdtemp(prefix="loopsim-home-"))
        self.addCleanup(shutil.rmtree, self.home, True)

    def start(self):
        env = dict(os.environ, HOME=str(self.home), TERM="dumb", INPUTRC="/dev/null")
        env.pop("LOOPSIM_HISTORY", None)
        pid, fd = pty.fork()
        if pid == 0:
            os.execve(LOOPSIM, [LOOPSIM, "-i"], env)
        self.pid, self.fd, self.seen, self.pos = pid, fd, b"", 0
        self.addCleanup(self.stop)
        self.wait_prompt()

    def stop(self):
        try:
            os.close(self.fd)
        except OSError:
            pass
        try:
            os.kill(self.pid, 9)
            os.waitpid(self.pid, 0)
        except (OSError, ChildProcessError):
            pass

    def read_until(self, pattern, timeout=20):
        """What the shell printed from the last match up to the next one of pattern."""
        end = time.monotonic() + timeout
        start = self.pos
        while True:
            m = pattern.search(self.seen, start)
            if m:
                self.pos = m.end()
                return self.seen[start:m.end()].decode(errors="replace")
            left = end - time.monotonic()
            if left <= 0:
                self.fail(f"no {pattern.pattern!r} within {timeout}s; got:\n"
                          f"{self.seen.decode(errors='replace')}")
            ready, _, _ = select.select([self.fd], [], [], left)
            if ready:
                try:
                    chunk = os.read(self.fd, 4096)
                except OSError:
                    chunk = b""
                if not chunk:
                    self.fail(f"the shell ended; got:\n{self.seen.decode(errors='replace')}")
                # The terminal echoes a Ctrl-C typed while a run holds it as "^C", at
                # whatever point the shell's output has reached: even inside a prompt or
                # a line. Only the shell's own output is checked, so the echo goes (only
                # after the last match, so positions already returned stay valid).
                self.seen = self.seen[:self.pos] + (self.seen[self.pos:] + chunk).replace(b"^C", b"")

    def wait_prompt(self):
        return self.read_until(self.PROMPT)

    def type(self, keys):
        """Types keys and returns what the shell printed up to its next prompt."""
        os.write(self.fd, keys.encode())
        return self.wait_prompt()

    def finish(self, keys="quit\r"):
        os.write(self.fd, keys.encode())
        while True:
            ready, _, _ = select.select([self.fd], [], [], 20)
            if not ready:
                self.fail("the shell did not end")
            try:
                chunk = os.read(self.fd, 4096)
            except OSError:
                chunk = b""
            if not chunk:
                break
            self.seen += chunk
        _, status = os.waitpid(self.pid, 0)
        return os.waitstatus_to_exitcode(status)

    def test_errors_do_not_end_the_shell_and_history_is_kept(self):
        self.start()
        out = self.type("gateway ports=9\r")
        self.assertIn("<shell>:1: ports=9: must be from 0 to 6", out)
        out = self.type("load\r")
        self.assertIn("module loaded", out)
        out = self.type("cable 1 3\r")
        out = self.type("run until shut 3 within 10s\r")
        self.assertIn("port 3 shut: PHY 10 powered down", out)
        self.assertRegex(self.seen.decode(), r"loopsim 1\.00s> $")
        out = self.type("cat /proc/kelvra/loop_detect_status\r")
        self.assertIn("00100000", out)
        self.assertEqual(self.finish(), 0)
        history = (self.home / ".loopsim_history").read_text()
        self.assertIn("cat /proc/kelvra/loop_detect_status", history)
        self.assertIn("gateway ports=9", history)

    def test_line_editing_completion_and_recall(self):
        self.start()
        # Ctrl-A to the start of the line, Ctrl-D deletes the stray 'x'.
        out = self.type("xload\x01\x04\r")
        self.assertIn("module loaded", out)
        # Tab completes the command name.
        out = self.type("stat\t\r")
        self.assertIn("port  link  PHY", out)
        out = self.type("cat /proc/kelvra/loop_detect_status2\r")
        self.assertIn("0000", out)
        # Ctrl-P recalls the previous line.
        out = self.type("\x10\r")
        self.assertIn("0000", out)
        # Ctrl-C drops the line being typed; the shell goes on. (The line is
        # echoed before Ctrl-C goes, so the terminal cannot flush it unread.)
        os.write(self.fd, b"cable 1 2")
        self.read_until(re.compile(rb"cable 1 2"))
        os.write(self.fd, b"\x03")
        os.write(self.fd, b"status\r")
        out = self.read_until(re.compile(rb"\n +4 +down[^\n]*\n"))
        self.assertRegex(out, r"\n +1 +down +on +open +0 +0 +0 +-\r?\n")
        self.assertNotIn("cable plugged in", out)
        self.wait_prompt()
        self.assertEqual(self.finish(), 0)

    def test_ctrl_c_stops_a_long_run_at_the_current_instant(self):
        self.start()
        self.type("load\r")
        self.type("cable 1 3\r")
        os.write(self.fd, b"run 300d\r")
        # On a terminal a long run shows its progress.
        self.read_until(re.compile(rb"run: [^\r\n]* of 300d \(\d+%\), simulated time [^;]*; "
                                   rb"Ctrl-C stops it"), timeout=20)
        sent = time.monotonic()
        os.write(self.fd, b"\x03")
        out = self.wait_prompt()
        # How long it took is reported, not asserted: a loaded machine must not fail the
        # test. That the run was cut short is what the line below proves.
        print(f"Ctrl-C to prompt: {time.monotonic() - sent:.3f} s", file=sys.stderr)
        # The terminal drops the output still queued when Ctrl-C interrupts (as any
        # terminal without NOFLSH does): a timeline line may end cut short before it.
        m = re.search(r"\[ *([^\]\r\n]+)\] run interrupted: stopped after (\S+) of 300d", out)
        self.assertIsNotNone(m, out)
        prompt = self.PROMPT.findall(self.seen)[-1].decode()
        self.assertEqual(prompt, f"loopsim {m.group(1)}> ", "the prompt shows the instant it stopped at")
        self.assertNotIn("00:00:00", m.group(1))
        # The gateway is consistent: the loop's port is shut, and time goes on from there.
        out = self.type("cat /proc/kelvra/loop_detect_status\r")
        self.assertIn("00100000", out)
        out = self.type("run 1s\r")
        self.assertNotIn("run interrupted", out)
        self.assertEqual(self.finish(), 0)

    def test_history_from_an_earlier_session(self):
        (self.home / ".loopsim_history").write_text("say from last time\n")
        self.start()
        out = self.type("\x10\r")
        self.assertIn("== from last time", out)
        self.assertEqual(self.finish("\x04"), 0)

    def test_a_failed_check_makes_the_exit_status_1(self):
        self.start()
        self.type("load\r")
        out = self.type("expect /proc/kelvra/loop_detect_status 1\r")
        self.assertIn("<shell>:2: expect /proc/kelvra/loop_detect_status failed", out)
        self.assertEqual(self.finish(), 1)


class Capture(ScriptDir):
    """A capture opened with tshark: pcapng, one interface per port, whole
    Ethernet frames, direction flags, comments, and the probe dissector."""

    FIELDS = ["frame.interface_name", "frame.packet_flags_direction", "eth.dst", "eth.src",
              "eth.type", "vlan.id", "vlan.etype", "loopdetect.port", "frame.comment"]
    DIRECTION = {"0x00000001": "in", "0x00000002": "out", "0x00000000": "-"}

    def tshark(self, pcap, *extra):
        if shutil.which("tshark") is None:
            self.fail("tshark is not installed (apt-get install tshark): the capture cannot be checked")
        lua = Path(SOURCE) / "tools" / "loopsim" / "loopdetect.lua"
        args = ["tshark", "-X", f"lua_script:{lua}", "-r", str(pcap), *extra, "-T", "fields",
                "-E", "separator=|"]
        for f in self.FIELDS:
            args += ["-e", f]
        r = subprocess.run(args, capture_output=True, text=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        rows = [dict(zip(self.FIELDS, line.split("|"))) for line in r.stdout.splitlines()]
        for row in rows:
            row["dir"] = self.DIRECTION[row["frame.packet_flags_direction"]]
        return rows

    def test_tagged_probes_with_port_and_direction(self):
        pcap = self.dir / "vlan.pcapng"
        r = self.run_script("cap.sim", "\n".join([
            "gateway ports=4",
            "load",
            "echo '3  100/200,300' > /proc/kelvra/loop_detect",
            "cable 2 3",
            f"capture {pcap}",
            "run 2s",
        ]) + "\n", "-q")
        self.assertEqual(r.returncode, 0, r.stderr)
        rows = self.tshark(pcap)
        seen = [(row["frame.interface_name"], row["dir"], row["vlan.id"], row["vlan.etype"],
                 row["loopdetect.port"]) for row in rows]
        # One cycle: per VLAN set the copies for ports 2 and 3 cross the cable.
        # Port 3's PHY goes down after the first returning probe, so the second
        # set's probe for port 2 is sent but never received. Ports 1 and 4 have
        # nothing plugged in: their probes never reach a wire.
        self.assertEqual(seen, [
            ("port2", "out", "200,100", "0x8100,0xfffa", "2"),
            ("port3", "in", "200,100", "0x8100,0xfffa", "2"),
            ("port3", "out", "200,100", "0x8100,0xfffa", "3"),
            ("port2", "in", "200,100", "0x8100,0xfffa", "3"),
            ("port2", "out", "300", "0xfffa", "2"),
            ("port3", "out", "300", "0xfffa", "3"),
            ("port2", "in", "300", "0xfffa", "3"),
        ])
        # Whole frames: both MACs are there.
        self.assertEqual({(row["eth.dst"], row["eth.src"]) for row in rows},
                         {("ff:ff:ff:ff:ff:ff", "02:4c:44:00:00:01")})
        # The first probe of the cycle on a wire says which cycle it is.
        self.assertEqual([row["frame.comment"] for row in rows if row["frame.comment"]],
                         ["probe cycle: 8 probes, for ports 2 3 4 1, once each VLAN 200/100 and "
                          "VLAN 300 at 1.00s"])

    def test_wireshark_filters_find_the_tagged_probes_and_the_dissector_fields(self):
        pcap = self.dir / "filters.pcapng"
        r = self.run_script("f.sim", "\n".join([
            "gateway ports=4", "load", "echo '3  100' > /proc/kelvra/loop_detect",
            "cable 1 3", "hub office 4", "host office every=3s", f"capture {pcap}", "run 12s",
        ]) + "\n", "-q")
        self.assertEqual(r.returncode, 0, r.stderr)
        everything = self.tshark(pcap)
        self.assertEqual({row["frame.interface_name"] for row in everything},
                         {"port1", "port3", "port4", "lan"})
        tagged = self.tshark(pcap, "-Y", "eth.dst == ff:ff:ff:ff:ff:ff && vlan.id == 100")
        self.assertEqual(tagged, [row for row in everything if row["vlan.id"] == "100"])
        self.assertGreater(len(tagged), 4)
        # Port 3 is shut at 1 s: its probes stay in after that cycle.
        for3 = self.tshark(pcap, "-Y", "loopdetect.port == 3")
        self.assertEqual([(row["frame.interface_name"], row["dir"]) for row in for3],
                         [("port3", "out"), ("port1", "in")])
        # The host's broadcasts are not probes; the lan interface carries them.
        arp = [row for row in everything if row["eth.type"] == "0x0806"]
        self.assertTrue(arp)
        self.assertTrue(all(row["loopdetect.port"] == "" for row in arp))
        # Every cycle's first probe on a wire has its comment.
        comments = [row["frame.comment"] for row in everything if row["frame.comment"]]
        self.assertEqual(len(comments), 3, comments)
        self.assertTrue(all(c.startswith("probe cycle: ") for c in comments), comments)

    def test_dissector_finds_probes_of_another_ethertype(self):
        pcap = self.dir / "other.pcapng"
        r = self.run_script("o.sim", "\n".join([
            "gateway ports=4", "load", "echo '4  0x88B5' > /proc/kelvra/loop_detect",
            "cable 2 3", f"capture {pcap}", "run 2s",
        ]) + "\n", "-q")
        self.assertEqual(r.returncode, 0, r.stderr)
        rows = self.tshark(pcap, "-Y", "loopdetect.port")
        self.assertEqual([row["eth.type"] for row in rows], ["0x88b5"] * 4)
        self.assertEqual([row["loopdetect.port"] for row in rows], ["2", "2", "3", "3"])

    def test_capture_option_stop_and_lan_wires(self):
        pcap = self.dir / "hub.pcapng"
        r = self.run_script("hub.sim", "gateway ports=4\nload\nhub office 1\nhost office every=10s\n"
                            "run 11s\ncapture off\nrun 10s\n", "-q", "--capture", str(pcap))
        self.assertEqual(r.returncode, 0, r.stderr)
        rows = self.tshark(pcap)
        # Port 1's probes (at 1 s, 6 s and 11 s) reach the hub and the host;
        # the host's broadcast (10 s) goes through the hub to port 1. Wires
        # inside the LAN are interface "lan". Nothing after 'capture off'.
        summary = sorted({(row["frame.interface_name"], row["dir"], row["eth.type"]) for row in rows})
        self.assertEqual(summary, [
            ("lan", "-", "0x0806"),
            ("lan", "-", "0xfffa"),
            ("port1", "in", "0x0806"),
            ("port1", "out", "0xfffa"),
        ])
        self.assertEqual(len(rows), 3 * 2 + 2)

    def test_a_capture_onto_a_full_disk_is_an_error(self):
        r = self.run_script("full.sim", "gateway ports=4\nload\ncable 1 3\ncapture /dev/full\n"
                            "run 1h\nsay NOT REACHED\n", "-q")
        self.assertEqual(r.returncode, 3, r.stderr)
        self.assertIn("writing the capture /dev/full failed: No space left on device", r.stderr)

    def test_unwritable_capture_file(self):
        r = self.run_script("c.sim", f"capture {self.dir}/no/such/dir/x.pcap\nsay after\n")
        self.assertEqual(r.returncode, 2)
        self.assertIn("c.sim:1: capture: cannot write", r.stderr)


class Wrapper(unittest.TestCase):
    """./loopsim at the repository root, with stand-ins for cmake and for the
    distribution's package tools (dpkg-query answers from a list of installed
    packages, apt-get installs into it, sudo runs what it is given)."""

    FAKE_CMAKE = """#!/usr/bin/env bash
echo "$*" >> "$FAKE_LOG"
if [ "$1" = -S ]; then mkdir -p "$4" && touch "$4/CMakeCache.txt"; fi
if [ "$1" = --build ]; then
    if [ -n "${FAKE_CMAKE_FAIL:-}" ]; then echo "error: the compiler broke"; exit 1; fi
    mkdir -p "$2/tools/loopsim"
    printf '#!/bin/sh\\necho "built loopsim: $*"\\nexit 7\\n' > "$2/tools/loopsim/loopsim"
    chmod +x "$2/tools/loopsim/loopsim"
fi
"""
    FAKE_DPKG_QUERY = """#!/usr/bin/env bash
pkg="${@: -1}"
grep -qx "$pkg" "$FAKE_INSTALLED" && { printf 'install ok installed'; exit 0; }
exit 1
"""
    FAKE_APT_GET = """#!/usr/bin/env bash
echo "apt-get $*" >> "$FAKE_LOG"
[ -n "${FAKE_APT_FAIL:-}" ] && { echo "E: Unable to locate package"; exit 100; }
if [ "$1" = install ]; then
    for a in "$@"; do case "$a" in -*|install) ;; *) echo "$a" >> "$FAKE_INSTALLED" ;; esac; done
fi
"""
    FAKE_SUDO = """#!/usr/bin/env bash
echo "sudo" >> "$FAKE_LOG"
exec "$@"
"""
    ALL = ["cmake", "g++", "make", "pkgconf", "libcli11-dev", "libreadline-dev",
           "nlohmann-json3-dev"]

    def setUp(self):
        self.root = Path(tempfile.mkdtemp(prefix="loopsim-root-"))
        self.addCleanup(shutil.rmtree, self.root, True)
        shutil.copy(Path(SOURCE) / "loopsim", self.root / "loopsim")
        for d in ["module/detector", "backends/sim/src", "backends/host_kernel/src", "tools/loopsim"]:
            (self.root / d).mkdir(parents=True)
        (self.root / "tools/loopsim/main.cpp").write_text("int main() {}\n")
        bindir = self.root / "fakebin"
        bindir.mkdir()
        for name, text in [("cmake", self.FAKE_CMAKE), ("dpkg-query", self.FAKE_DPKG_QUERY),
                           ("apt-get", self.FAKE_APT_GET), ("sudo", self.FAKE_SUDO)]:
            (bindir / name).write_text(text)
            (bindir / name).chmod(0o755)
        self.log = self.root / "calls.log"
        self.installed = self.root / "installed"
        self.installed.write_text("".join(p + "\n" for p in self.ALL))
        self.env = dict(os.environ, PATH=f"{bindir}:{os.environ['PATH']}",
                        FAKE_LOG=str(self.log), FAKE_INSTALLED=str(self.installed))

    def wrapper(self, *args, env=None):
        return subprocess.run([str(self.root / "loopsim"), *args], capture_output=True, text=True,
                              cwd="/", env=env or self.env, timeout=60)

    def calls(self):
        calls = self.log.read_text().splitlines() if self.log.exists() else []
        self.log.unlink(missing_ok=True)
        out = []
        for c in calls:
            c = re.sub(r" -j \d+$", "", c).replace(str(self.root), "ROOT")
            out.append(c)
        return out

    CONFIGURE = ("-S . -B ROOT/build-loopsim -DCMAKE_BUILD_TYPE=RelWithDebInfo "
                 "-DLOOPDETECT_TESTS=OFF -DLOOPDETECT_LINUX_BACKEND=OFF")
    BUILD = "--build ROOT/build-loopsim --target loopsim"

    def test_builds_on_first_use_then_runs_the_tool_with_its_arguments(self):
        r = self.wrapper("-i", "two words")
        self.assertEqual(r.returncode, 7)
        self.assertEqual(r.stdout, "built loopsim: -i two words\n")
        self.assertEqual(r.stderr.splitlines(),
                         ["loopsim: building the simulator on first use, this takes a minute "
                          "(log in build-loopsim/loopsim-build.log)"])
        self.assertEqual(self.calls(), [self.CONFIGURE, self.BUILD])

        again = self.wrapper("x.sim")
        self.assertEqual((again.returncode, again.stdout, again.stderr), (7, "built loopsim: x.sim\n", ""))
        self.assertEqual(self.calls(), [])

        later = time.time() + 10
        os.utime(self.root / "tools/loopsim/main.cpp", (later, later))
        changed = self.wrapper()
        self.assertIn("sources changed, rebuilding", changed.stderr)
        self.assertEqual(self.calls(), [self.BUILD])

    def test_missing_packages_are_installed_in_one_step_saying_so_in_one_line(self):
        # A fresh machine: only make and g++ are there (a user, not root: sudo).
        self.installed.write_text("make\ng++\n")
        fake_id = self.root / "fakebin" / "id"
        fake_id.write_text("#!/bin/sh\necho 1000\n")
        fake_id.chmod(0o755)
        r = self.wrapper()
        self.assertEqual(r.returncode, 7, r.stderr)
        missing = [p for p in self.ALL if p not in ("make", "g++")]
        self.assertEqual(r.stderr.splitlines()[1:],
                         ["loopsim: installing the packages the simulator needs: " + " ".join(missing)])
        self.assertEqual(self.calls(), [
            "sudo", "apt-get update -qq",
            "sudo", "apt-get install -y -qq --no-install-recommends " + " ".join(missing),
            self.CONFIGURE, self.BUILD])
        self.assertEqual(sorted(self.installed.read_text().split()), sorted(self.ALL))
        # Everything there now: the next first build installs nothing.
        shutil.rmtree(self.root / "build-loopsim")
        again = self.wrapper()
        self.assertNotIn("installing", again.stderr)
        self.assertEqual(self.calls(), [self.CONFIGURE, self.BUILD])

    def test_install_refused_or_failing_names_the_packages_and_stops(self):
        self.installed.write_text("\n".join(p for p in self.ALL if p != "libreadline-dev") + "\n")
        told = self.wrapper(env=dict(self.env, LOOPSIM_NO_INSTALL="1"))
        self.assertEqual(told.returncode, 2)
        self.assertIn("apt-get install --no-install-recommends libreadline-dev", told.stderr)
        self.assertEqual(self.calls(), [])
        failed = self.wrapper(env=dict(self.env, FAKE_APT_FAIL="1"))
        self.assertEqual(failed.returncode, 2)
        self.assertIn("loopsim: installing libreadline-dev failed", failed.stderr)
        self.assertIn("E: Unable to locate package", failed.stderr)
        self.assertNotIn(self.BUILD, self.calls())

    def test_a_failed_build_shows_the_end_of_its_log(self):
        r = self.wrapper("--help", env=dict(self.env, FAKE_CMAKE_FAIL="1"))
        self.assertEqual(r.returncode, 2)
        self.assertIn("loopsim: the build failed", r.stderr)
        self.assertIn("error: the compiler broke", r.stderr)
        self.assertEqual(r.stdout, "")


def main():
    global LOOPSIM, SOURCE
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--loopsim", required=True, help="the loopsim binary")
    parser.add_argument("--source", required=True, help="the repository root")
    args, rest = parser.parse_known_args()
    LOOPSIM = os.path.abspath(args.loopsim)
    SOURCE = os.path.abspath(args.source)
    if not os.access(LOOPSIM, os.X_OK):
        sys.exit(f"loopsim_test: {LOOPSIM} is not an executable")
    unittest.main(argv=[sys.argv[0], "-v", *rest])


if __name__ == "__main__":
    main()
