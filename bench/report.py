#!/usr/bin/env python3
"""report.py - write bench/README.md from the outputs of one run of
bench/run-benchmarks.sh: every figure in it comes from a file of that run
(or, for the rows that need root, from the saved result files under
bench/results/, whose commit and date are printed with them). Nothing is
copied by hand; a figure whose output is missing is reported as not measured,
with the reason.

    bench/report.py --results build-bench/results [--out bench/README.md]

The "before" column comes from a baseline measured in the same run at the
revision named in bench/baseline.json (run-benchmarks.sh --baseline REV,
outputs in RESULTS/baseline/) where the figure is deterministic (instruction
counts, text size); otherwise from the recorded figure in bench/baseline.json,
which says where each one came from.
"""

import argparse
import json
import re
import statistics
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent


def read(path):
    try:
        return Path(path).read_text()
    except OSError:
        return None


# ---- parsers of the programs' outputs -----------------------------------------

def parse_instructions(text):
    """count-instructions.sh: {frame: {column: value}} from its table, columns
    named by the first header line (frame hook module platform soc_reads filter ...)."""
    if not text:
        return {}
    lines = text.splitlines()
    rows = {}
    header = None
    for line in lines:
        words = line.split()
        if not words:
            continue
        if words[0] == "frame" and header is None:
            header = words
            continue
        if header and re.fullmatch(r"[a-z0-9_]+", words[0]) and len(words) >= 4 and \
                all(re.fullmatch(r"[0-9.]+x?", w) for w in words[1:]):
            # The two "filter/" columns are the filter against the hook and
            # against the module alone.
            names = [h if h != "filter/" else ("filter/hook" if i == 0 else "filter/module")
                     for h, i in zip(header[1:], _occurrence(header[1:], "filter/"))]
            rows[words[0]] = dict(zip(names, words[1:]))
    return rows


def _occurrence(items, item):
    """For each entry, how many equal to `item` came before it."""
    seen, out = 0, []
    for x in items:
        out.append(seen)
        seen += x == item
    return out


def num(s):
    try:
        return float(str(s).rstrip("x"))
    except (TypeError, ValueError):
        return None


def parse_gbench(path):
    """Google Benchmark JSON: {name: median real time in ns} plus {name: (min, max)}
    over the repetitions."""
    text = read(path)
    if not text:
        return {}, {}
    data = json.loads(text)
    med, reps = {}, {}
    for b in data.get("benchmarks", []):
        name = b.get("run_name", b["name"])
        scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[b.get("time_unit", "ns")]
        if b.get("run_type") == "aggregate":
            if b.get("aggregate_name") == "median":
                med[name] = b["real_time"] * scale
        else:
            reps.setdefault(name, []).append(b["real_time"] * scale)
            med.setdefault(name, b["real_time"] * scale)
    return med, {k: (min(v), max(v)) for k, v in reps.items()}


def parse_jit(text):
    out = {"frames": {}, "programs": {}, "not_measured": None, "jit_enable": None}
    if not text:
        return out
    for line in text.splitlines():
        f = line.split("\t")
        if f[0] == "jit_enable":
            out["jit_enable"] = f[1]
        elif f[0] == "not_measured":
            out["not_measured"] = f[1]
        elif f[0] == "program":
            out["programs"][f[1]] = (int(f[2]), int(f[3]))
        elif f[0] == "frame" and len(f) >= 9:
            out["frames"].setdefault(f[1], {})[f[2]] = {
                "prog": float(f[4]), "empty": float(f[5]), "net": float(f[6]),
                "lo": float(f[7]), "hi": float(f[8])}
    return out


def parse_text_size(text):
    """mipsel_text.txt: lines 'Os TEXT' and 'long-calls TEXT'."""
    out = {}
    for line in (text or "").splitlines():
        f = line.split()
        if len(f) == 2 and f[1].isdigit():
            out[f[0]] = int(f[1])
    return out


def parse_hub(text):
    """hub-hosts.sh: {hosts: (quiet s, timeline s, MiB)}."""
    out = {}
    for line in (text or "").splitlines():
        f = line.split()
        if len(f) >= 4 and f[0].isdigit() and num(f[1]) is not None:
            out[int(f[0])] = (num(f[1]), num(f[2]), num(f[3]))
    return out


def parse_memory(text):
    out = {}
    for m in re.finditer(r"persistent loop,\s*(\S+): peak\s+([0-9.]+) MiB,\s+([0-9.]+) s wall", text or ""):
        out[m.group(1)] = (float(m.group(2)), float(m.group(3)))
    return out


def saved(name):
    """A saved result file under bench/results/: (header dict, body) or None."""
    text = read(HERE / "results" / name)
    if not text:
        return None
    head, body = {}, []
    for line in text.splitlines():
        m = re.match(r"#\s*(\w[\w ]*):\s*(.*)", line)
        if m and not body:
            head[m.group(1).strip()] = m.group(2).strip()
        else:
            body.append(line)
    return head, "\n".join(body).strip()


def parse_storms(body):
    """storm_latency.py summaries, one after another."""
    out = []
    for block in re.split(r"(?m)^(?=storm \d+ frames/s offered)", body):
        rate = re.match(r"storm (\d+) frames/s offered", block)
        loop = re.search(r"loop to shut: min ([0-9.]+) median ([0-9.]+) 90% ([0-9.]+) max ([0-9.]+) ms", block)
        runs = re.search(r"probe period 1 s, (\d+) runs", block)
        probe = re.search(r"probe to shut: .* max ([0-9.]+) ms", block)
        if rate and loop:
            out.append({"rate": int(rate.group(1)), "median": float(loop.group(2)),
                        "max": float(loop.group(4)), "runs": runs.group(1) if runs else "?",
                        "probe_max": probe.group(1) if probe else "?"})
    return out


def thousands(v):
    return f"{v:,}".replace(",", " ")


def saved_from(head):
    return f" (saved result: {head.get('commit', '?')}, {head.get('date', '?')})"


def no_saved(name):
    return f"no saved result (bench/results/{name}); run-benchmarks.sh --daemon makes one (root)"


# ---- the table of goals -----------------------------------------------------

def fmt(v, digits=0):
    if v is None:
        return "?"
    return f"{v:.{digits}f}" if digits else f"{v:.0f}" if float(v).is_integer() else f"{v:.1f}"


def met(ok):
    return "met" if ok else "**not met**"


def not_measured(why):
    return f"not measured: {why}"


class Report:
    def __init__(self, results):
        self.dir = Path(results)
        self.meta = self.kv(read(self.dir / "meta.txt"))
        self.instr = parse_instructions(read(self.dir / "instructions.txt"))
        self.hook_ns, self.hook_range = parse_gbench(self.dir / "receive_hook.json")
        self.cycle_ns, self.cycle_range = parse_gbench(self.dir / "probe_cycle.json")
        self.jit = parse_jit(read(self.dir / "jit.tsv"))
        self.text = parse_text_size(read(self.dir / "mipsel_text.txt"))
        self.hub = parse_hub(read(self.dir / "loopsim_hub.txt"))
        self.memory = parse_memory(read(self.dir / "loopsim_memory.txt"))
        base = self.dir / "baseline"
        self.base_meta = self.kv(read(base / "meta.txt"))
        self.base_instr = parse_instructions(read(base / "instructions.txt"))
        self.base_text = parse_text_size(read(base / "mipsel_text.txt"))
        self.recorded = json.loads(read(HERE / "baseline.json") or "{}")
        self.mipsel_run = parse_instructions(read(self.dir / "mipsel_run.txt"))

    @staticmethod
    def kv(text):
        out = {}
        for line in (text or "").splitlines():
            if ":" in line:
                k, v = line.split(":", 1)
                out[k.strip()] = v.strip()
        return out

    def why_missing(self, file, what):
        note = read(self.dir / (file + ".skipped"))
        return note.strip() if note else f"no {what} in this run ({file} missing)"

    def recorded_before(self, row):
        r = self.recorded.get("rows", {}).get(row)
        if not r:
            return "?", ""
        return r["before"], r["source"]

    def base_rev(self):
        return self.base_meta.get("commit", "?")

    # Each row: (figure, before, before from, after, goal, verdict)
    def rows(self):
        out = []
        rev = self.base_rev()
        measured_at = f"measured in this run at {rev}"

        def reject(ins):
            r = [ins.get(k) for k in ("len60_arp", "len1514_ipv4") if ins.get(k)]
            if not r:
                return None, None
            worst = max(r, key=lambda x: num(x["hook"]))
            return num(worst["hook"]), f"{fmt(num(worst['hook']))} ({fmt(num(worst['module']))} + {fmt(num(worst['platform']))})"

        # 1. reject path, host
        a, a_text = reject(self.instr)
        b, b_text = reject(self.base_instr)
        before, src = (b_text, measured_at) if b_text else self.recorded_before("reject_host")
        out.append(("instructions per rejected non-probe frame, host (module + length accessor)",
                    before, src, a_text or not_measured(self.why_missing("instructions.txt", "instruction counts")),
                    "≤ 10", met(a <= 10) if a is not None else "—"))

        # 2. reject path, mipsel
        before, src = self.recorded_before("reject_mipsel")
        mr = [self.mipsel_run.get(k) for k in ("len60_arp", "len1514_ipv4") if self.mipsel_run.get(k)]
        if mr:
            m = max(num(r["hook"]) for r in mr)
            after, verdict = fmt(m), met(m <= 12)
        else:
            after = not_measured(self.why_missing("mipsel_run.txt", "executed counts on mipsel"))
            verdict = "—"
        out.append(("the same on mipsel, counted as executed under qemu-mipsel", before, src,
                    after, "≤ 12", verdict))

        # 3. ratio against libpcap
        def ratio_instr(ins):
            r = ins.get("len60_arp")
            return num(r["filter/hook"]) if r and "filter/hook" in r else None
        ri = ratio_instr(self.instr)
        times = []
        for k in ("len60_arp", "len1514_ipv4"):
            h, f = self.hook_ns.get(f"Hook/{k}"), self.hook_ns.get(f"Filter/{k}")
            if h and f:
                times.append(f / h)
        rt_text = None
        if times:
            lo, hi = f"{min(times):.1f}x", f"{max(times):.1f}x"
            rt_text = lo if lo == hi else f"{lo}–{hi}"
        rb = ratio_instr(self.base_instr)
        rec_before, rec_src = self.recorded_before("ratio_libpcap")
        if rb is not None:
            before = f"{rb:.1f}x / {rec_before.split('/', 1)[-1].strip()}"
            src = f"instructions {measured_at}; time: {rec_src}"
        else:
            before, src = rec_before, rec_src
        after = f"{fmt(ri, 1) + 'x' if ri else '?'} / {rt_text or '?'}"
        if ri is None and not times:
            after = not_measured(self.why_missing("instructions.txt", "instruction counts or timings"))
        verdict = "—"
        if ri is not None and times:
            verdict = f"instructions {met(ri >= 10)}, time {met(min(times) >= 6)}"
        out.append(("ratio vs libpcap's filter on the same frames, length-rejected frames "
                    "(instructions / time)", before, src, after, "≥ 10x / ≥ 6x", verdict))

        # 4, 5. returning probes, module only
        for row, frame, label, goal_host, goal_mips in (
                ("probe_shut_already", "probe_port_already_shut",
                 "returning probe, port already shut, module only: host / mipsel", 200, 220),
                ("probe_shutting", "probe_port_not_yet_shut",
                 "returning probe that shuts the port, module only: host / mipsel", 280, 320)):
            a = num(self.instr.get(frame, {}).get("module"))
            b = num(self.base_instr.get(frame, {}).get("module"))
            mips = self.mipsel_run.get(frame)
            rec_before, rec_src = self.recorded_before(row)
            if b is not None:
                before = f"{fmt(b)} / {rec_before.split('/', 1)[-1].strip()}"
                src = f"host {measured_at}; mipsel: {rec_src}"
            else:
                before, src = rec_before, rec_src
            mm, ml = (num(mips.get("module")), num(mips.get("library"))) if mips else (None, None)
            if mm is not None:
                after_mips = fmt(mm) + (f" + {fmt(ml)} in library calls" if ml else ", no library call")
            else:
                after_mips = "mipsel " + not_measured(
                    self.why_missing("mipsel_run.txt", "executed counts on mipsel"))
            after = f"{fmt(a) if a is not None else '?'} / {after_mips}"
            verdict = f"host {met(a <= goal_host)}" if a is not None else "—"
            if mm is not None:
                verdict += f", mipsel {met(mm <= goal_mips and not ml)}"
            out.append((label, before, src, after,
                        f"≤ {goal_host} / ≤ {goal_mips}, no library call", verdict))

        # 6. text size
        def text_of(t):
            if "Os" not in t:
                return None
            return f"{t['Os']} ({t['long-calls']})" if "long-calls" in t else f"{t['Os']}"
        a_text = text_of(self.text)
        b_text = text_of(self.base_text)
        before, src = (b_text, measured_at) if b_text else self.recorded_before("text")
        verdict = "—"
        if "Os" in self.text:
            verdict = met(self.text["Os"] < 8192)
            if "long-calls" in self.text:
                verdict += f" ({met(self.text['long-calls'] < 9216)})"
        out.append(("module text, mipsel -Os (and with -mlong-calls), bytes", before, src,
                    a_text or not_measured(self.why_missing("mipsel_text.txt", "mipsel build")),
                    "< 8192 (< 9216)", verdict))

        # 7. loopsim hub
        before, src = self.recorded_before("loopsim_hub")
        if 100 in self.hub:
            ns = sorted(self.hub)
            growth = [self.hub[b][0] / self.hub[a][0] for a, b in zip(ns, ns[1:])
                      if b == 2 * a and self.hub[a][0] > 0]
            g = f"{min(growth):.1f}–{max(growth):.1f}x per doubling" if growth else "growth not measured"
            after = f"{self.hub[100][0]:.3f} s ({g})"
            linear = bool(growth) and max(growth) <= 2.5
            verdict = f"{met(self.hub[100][0] < 0.2)}; linear: {'yes' if linear else '**no**'}"
        elif self.hub:
            after, verdict = not_measured(
                f"this run had N = {', '.join(str(n) for n in sorted(self.hub))} only"), "—"
        else:
            after, verdict = not_measured(self.why_missing("loopsim_hub.txt", "hub run")), "—"
        out.append(("loopsim, one hour, a hub with 100 hosts broadcasting each second",
                    before, src, after, "< 0.2 s, linear in hosts (≤ 2.5x per doubling)", verdict))

        # 8. loopsim memory
        before, src = self.recorded_before("loopsim_memory")
        if "1d" in self.memory and "30d" in self.memory:
            d1, d30 = self.memory["1d"][0], self.memory["30d"][0]
            after = f"{d1:.1f} → {d30:.1f} MiB (1 day → 30 days)"
            verdict = met(d30 <= d1 * 1.05)
        else:
            after, verdict = not_measured(self.why_missing("loopsim_memory.txt", "memory run")), "—"
        out.append(("loopsim memory over a simulated month with a persistent loop", before, src,
                    after, "flat (30 days within 5 % of 1 day)", verdict))

        # 9. daemon
        before, src = self.recorded_before("daemon_fps")
        d = saved("daemon.txt")
        if d:
            head, body = d
            parts, verdicts = [], []
            for ports in (1, 4):
                mm = re.search(rf"ordinary frames, {ports} port\(s\): (at least )?(\d+) frames/s[^\n]*", body)
                if not mm:
                    parts.append("?")
                    continue
                v = int(mm.group(2))
                limited = "the most the senders offered" in mm.group(0)
                limit = " (the senders' limit)" if limited else ""
                parts.append(f"{'≥ ' if mm.group(1) or limited else ''}{thousands(v)}{limit}")
                if v >= 1_500_000:
                    verdicts.append(f"{ports} port{'s' if ports > 1 else ''}: met")
                elif limited:
                    # The rig, not the daemon, stopped below the goal.
                    verdicts.append(f"{ports} port{'s' if ports > 1 else ''}: not shown "
                                    "(the senders offered less)")
                else:
                    verdicts.append(f"{ports} port{'s' if ports > 1 else ''}: **not met**")
            after = " / ".join(parts) + saved_from(head)
            verdict = ", ".join(verdicts) or "—"
        else:
            after, verdict = not_measured(no_saved("daemon.txt")), "—"
        out.append(("loopdetectd frames per second without a drop, one port / four ports together",
                    before, src, after, "≥ 1.5M each", verdict))

        # 10. storm: every storm of the saved file, the one at the four-port
        # capacity measured with it marked.
        before, src = self.recorded_before("storm")
        s = saved("storm.txt")
        if s:
            head, body = s
            cap = re.search(r"four-port capacity in this run: (\d+)", head.get("command", ""))
            # A four-port rate the senders could not push further is a floor of
            # the capacity, not the capacity.
            d = saved("daemon.txt")
            floor = bool(d and re.search(r"ordinary frames, 4 port\(s\):[^\n]*the most the senders offered", d[1]))
            cap_label = " (the senders' most on four ports: capacity at least this)" if floor else " (capacity)"
            storms = parse_storms(body)
            texts, verdicts = [], []
            for st in storms:
                at_cap = cap and st["rate"] == int(cap.group(1))
                rate = f"{thousands(st['rate'])}/s{cap_label if at_cap else ''}"
                texts.append(f"{rate}: loop to shut max {st['max']:.0f} ms, median "
                             f"{st['median']:.0f} ms, {st['runs']} runs, probe to shut max "
                             f"{st['probe_max']} ms")
                verdicts.append(f"{met(st['max'] <= 1010)} at {thousands(st['rate'])}/s")
            after = ("; ".join(texts) if texts else "the saved result has no storm summary") + saved_from(head)
            verdict = ", ".join(verdicts) or "—"
        else:
            after, verdict = not_measured(no_saved("storm.txt")), "—"
        out.append(("detection latency during a broadcast storm at the daemon's capacity "
                    "(probe period 1 s)", before, src, after,
                    "within one probe period + 10 ms (1010 ms)", verdict))
        return out

    def unread(self):
        """Outputs the run left that the report could not read (a changed
        format): each would otherwise show up as "not measured"."""
        checks = [("instructions.txt", self.instr), ("receive_hook.json", self.hook_ns),
                  ("probe_cycle.json", self.cycle_ns), ("mipsel_text.txt", self.text),
                  ("mipsel_run.txt", self.mipsel_run), ("loopsim_hub.txt", self.hub),
                  ("loopsim_memory.txt", self.memory), ("baseline/instructions.txt", self.base_instr),
                  ("baseline/mipsel_text.txt", self.base_text),
                  ("jit.tsv", self.jit["frames"] or self.jit["not_measured"])]
        return [name for name, parsed in checks if (self.dir / name).exists() and not parsed]

    # ---- sections --------------------------------------------------------------

    def goals_table(self):
        at = self.meta.get("commit", "?") + (" with uncommitted changes" if self.meta.get("dirty") == "yes" else "")
        lines = [f"| figure | before | before: from | after (this run, at {at}) | goal | |",
                 "|---|---|---|---|---|---|"]
        for r in self.rows():
            lines.append("| " + " | ".join(str(c).replace("|", "/") for c in r) + " |")
        return "\n".join(lines)

    def run_line(self):
        m = self.meta
        return (f"Run at commit **{m.get('commit', '?')}**{' (with uncommitted changes)' if m.get('dirty') == 'yes' else ''}"
                f", {m.get('date', '?')}; {m.get('machine', '?')}; {m.get('kernel', '?')}; "
                f"load average at the start {m.get('load', '?')}, at the end {m.get('load_end', '?')}; "
                f"timed programs {m.get('pinned', 'not pinned')}. Baseline: {self.base_meta.get('commit', 'not measured in this run')}"
                f"{' (' + self.base_meta['subject'] + ')' if 'subject' in self.base_meta else ''}.")

    def time_table(self):
        if not self.hook_ns:
            return not_measured(self.why_missing("receive_hook.json", "receive-hook timings"))
        jf = self.jit["frames"]
        lines = ["| frame | hook | libpcap filter | JIT socket filter | JIT XDP | libpcap/hook | XDP/hook |",
                 "|---|---:|---:|---:|---:|---:|---:|"]
        names = [n.split("/", 1)[1] for n in self.hook_ns if n.startswith("Hook/")]
        for n in names:
            h = self.hook_ns.get(f"Hook/{n}")
            f = self.hook_ns.get(f"Filter/{n}")
            lo, hi = self.hook_range.get(f"Hook/{n}", (None, None))
            rng = f" ({lo:.3g}–{hi:.3g})" if lo is not None and self.hook_range.get(f"Hook/{n}") else ""
            sock = jf.get(n, {}).get("socket")
            xdp = jf.get(n, {}).get("xdp")
            if not (h and f):
                lines.append(f"| `{n}` | {fmt(h, 1)} | {fmt(f, 1)} | | | | |")
                continue

            def cell(j):
                return f"{j['net']:.0f} ({j['lo']:.0f} to {j['hi']:.0f})" if j else "—"

            xdp_ratio = f"{xdp['net'] / h:.2f}x" if xdp else "—"
            lines.append(f"| `{n}` | {h:.3g}{rng} | {f:.3g} | {cell(sock)} | {cell(xdp)} | "
                         f"{f / h:.1f}x | {xdp_ratio} |")
        return "\n".join(lines)

    def jit_summary(self):
        j = self.jit
        if j["not_measured"]:
            return f"JIT peer: not measured: {j['not_measured']}."
        if not j["frames"]:
            return "JIT peer: " + not_measured(self.why_missing("jit.tsv", "JIT peer run")) + "."
        jit = {"0": "off (the kernel interprets the programs)", "1": "on", "2": "on (with debug output)"}.get(
            j["jit_enable"], f"bpf_jit_enable = {j['jit_enable']}")
        progs = "; ".join(f"{t}: {n} instructions after the verifier, {b} bytes of machine code"
                          for t, (n, b) in j["programs"].items())
        # Where the JIT (XDP) beats the hook, in time: only where every round
        # of the program was faster (or slower) than the hook's median by more
        # than the kernel's resolution; else the difference is within the
        # spread of this run.
        s = f"JIT: {jit}. {progs}.\n"
        for t, label in (("xdp", "The XDP program"), ("socket", "The socket filter")):
            beats, loses, even = [], [], []
            for n, per in j["frames"].items():
                h = self.hook_ns.get(f"Hook/{n}")
                x = per.get(t)
                if not (h and x):
                    continue
                item = f"`{n}` ({x['net']:.0f} vs {h:.3g} ns)"
                # The kernel reports whole nanoseconds: a difference of one is noise.
                (beats if x["hi"] < h - 1 else loses if x["lo"] > h + 1 else even).append(item)
            if beats:
                s += f"\n- {label} is faster than the hook on " + ", ".join(beats) + "."
            if loses:
                s += f"\n- The hook is faster than {label.lower()} on " + ", ".join(loses) + "."
            if even:
                s += (f"\n- {label} and the hook: no difference beyond the spread of the rounds on "
                      + ", ".join(even) + ".")
        return s

    def instr_block(self, base=False):
        text = read(self.dir / ("baseline/instructions.txt" if base else "instructions.txt"))
        return code(text) if text else not_measured(self.why_missing("instructions.txt", "instruction counts"))

    def file_block(self, name, what):
        text = read(self.dir / name)
        return code(text) if text else not_measured(self.why_missing(name, what))

    def markdown_block(self, name, what):
        """A file that is already Markdown (a table), as it is."""
        text = read(self.dir / name)
        return text.strip() if text and text.strip() else not_measured(self.why_missing(name, what))

    def filter_block(self):
        text = read(self.dir / "receive_hook.txt") or ""
        line = next((l for l in text.splitlines() if l.startswith("packet filter")), None)
        return code(line) if line else not_measured(self.why_missing("receive_hook.txt", "receive-hook run"))

    def cycle_table(self):
        if not self.cycle_ns:
            return not_measured(self.why_missing("probe_cycle.json", "probe-cycle timings"))
        lines = ["| run | time (lowest–highest repetition) |", "|---|---:|"]
        for n, t in self.cycle_ns.items():
            lo, hi = self.cycle_range.get(n, (t, t))
            lines.append(f"| `{n}` | {t / 1000:.3g} µs ({lo / 1000:.3g}–{hi / 1000:.3g}) |")
        return "\n".join(lines)

    def saved_block(self, name):
        s = saved(name)
        if not s:
            return no_saved(name) + "."
        head, body = s
        return (f"Saved result of `{head.get('command', '?')}` at commit {head.get('commit', '?')}, "
                f"{head.get('date', '?')} ({head.get('machine', 'machine not recorded')}):\n\n"
                + code(body))


def code(text):
    return "```\n" + text.rstrip() + "\n```"


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--results", required=True, help="the run's output folder")
    ap.add_argument("--template", default=str(HERE / "README.template.md"))
    ap.add_argument("--out", default=str(HERE / "README.md"))
    args = ap.parse_args()
    if not Path(args.results).is_dir():
        print(f"report.py: no folder {args.results}", file=sys.stderr)
        return 2
    template = read(args.template)
    if template is None:
        print(f"report.py: cannot read {args.template}", file=sys.stderr)
        return 2
    r = Report(args.results)
    fill = {
        "RUN": r.run_line,
        "GOALS": r.goals_table,
        "TIME": r.time_table,
        "JIT": r.jit_summary,
        "JIT_RAW": lambda: r.file_block("jit.txt", "JIT peer run"),
        "FILTER": r.filter_block,
        "INSTRUCTIONS": r.instr_block,
        "INSTRUCTIONS_BASELINE": lambda: r.instr_block(base=True),
        "MIPSEL": lambda: r.file_block("hook_mipsel.txt", "mipsel listing"),
        "MIPSEL_RUN": lambda: r.file_block("mipsel_run.txt", "executed counts on mipsel"),
        "SWEEP": lambda: r.file_block("length_sweep.txt", "length sweep"),
        "CYCLE": r.cycle_table,
        "CYCLE_INSTRUCTIONS": lambda: r.file_block("cycle_instructions.txt", "cycle counts"),
        "LATENCY": lambda: r.file_block("detection_latency.txt", "latency run"),
        "HUB": lambda: r.file_block("loopsim_hub.txt", "hub run"),
        "MEMORY": lambda: r.file_block("loopsim_memory.txt", "memory run"),
        "HOUR": lambda: r.file_block("loopsim_hour.txt", "loopsim hour"),
        "DAEMON": lambda: r.saved_block("daemon.txt"),
        "STORM": lambda: r.saved_block("storm.txt"),
        "KO_FOOTPRINT": lambda: r.markdown_block("ko_mipsel.txt", "loopdetect.ko build for mipsel"),
    }
    unknown = set(re.findall(r"@@([A-Z_]+)@@", template)) - set(fill)
    if unknown:
        print(f"report.py: the template names unknown parts: {', '.join(sorted(unknown))}",
              file=sys.stderr)
        return 2
    text = re.sub(r"@@([A-Z_]+)@@", lambda m: fill[m.group(1)](), template)
    Path(args.out).write_text(text)
    print(f"report.py: wrote {args.out}")
    unread = r.unread()
    if unread:
        print(f"report.py: could not read {', '.join(unread)} (has its format changed?)",
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
