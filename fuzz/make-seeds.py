#!/usr/bin/env python3
"""make-seeds.py: write the seed corpora of the fuzz targets into
fuzz/corpus/<target>/. Each seed is a small hand-made input in the target's
format (see the comment at the top of each target): probes in every profile
and layout, the writes the control files document, short scenarios with a
loop, and regression-* inputs: faults found earlier, kept so they stay fixed.
Inputs a fuzz run finds can be added beside these by hand; they are left
alone here.

    fuzz/make-seeds.py          rewrite the seeds (the corpus stays otherwise)
"""
import pathlib
import struct
import sys

ROOT = pathlib.Path(__file__).resolve().parent / "corpus"
STATION = bytes([0x02, 0x4C, 0x44, 0x00, 0x00, 0x01])
OTHER = bytes([0x02, 0x00, 0x00, 0x00, 0x00, 0x77])

# Indexes into the strap table of checks.cpp.
STANDARD, SINGLE, TAGGED, TAGGED_B3 = 0, 5, 7, 10


def shape(eight=False, operator=False, reverse=False, ports=4):
    return bytes([(1 if eight else 0) | (2 if operator else 0) | (4 if reverse else 0) | (ports << 3)])


def probe(port_bit, src=STATION, ethertype=0xFFFA, tags=(), switch_port=None):
    frame = b"\xff" * 6 + src
    if switch_port is not None:
        frame += bytes([0x4C, 0x44, 0x00, switch_port])
    for t in tags:
        frame += b"\x81\x00" + struct.pack(">H", t)
    frame += struct.pack(">H", ethertype) + b"sofree" + b"ABYZ" + bytes([port_bit, 0])
    payload = 81 + (4 if switch_port is not None else 0) + 4 * len(tags)
    return frame.ljust(14 + payload, b"\0")


def frame_record(marker_sel, frame):
    return bytes([marker_sel]) + struct.pack("<H", len(frame)) + frame


def write_record(op, text):
    data = text.encode() if isinstance(text, str) else text
    return bytes([op]) + struct.pack("<H", len(data)) + data


def receive_hook_seeds():
    cfg = lambda strap, sh, cleared=0, detect=0, shut=0, flags=0: bytes([strap]) + sh + bytes(
        [cleared, detect, shut, flags])
    d = shape()
    e = shape(eight=True)
    return {
        # probe for port 2 coming back on port 3, and for port 1 on its own port
        "standard-cable-2-3": cfg(STANDARD, d) + frame_record(3, probe(0x02)) + frame_record(1, probe(0x01)),
        "standard-8port-7-on-6": cfg(STANDARD, e) + frame_record(6, probe(0x40)) + frame_record(9, probe(0x80)),
        "standard-tagged-probes": cfg(STANDARD, d) + frame_record(2, probe(0x04, tags=(100,)))
        + frame_record(2, probe(0x08, tags=(100, 200))),
        "standard-port9-marker": cfg(STANDARD, e) + frame_record(9, probe(0x01)),
        "standard-foreign-mac": cfg(STANDARD, d) + frame_record(2, probe(0x01, src=OTHER)),
        "standard-port5-default": cfg(STANDARD, shape(ports=6)) + frame_record(1, probe(0x10))
        + frame_record(6, probe(0x01)),
        "standard-bad-bits": cfg(STANDARD, d) + frame_record(1, probe(0x03)) + frame_record(1, probe(0x00))
        + frame_record(1, probe(0x20)),
        "standard-masks": cfg(STANDARD, d, cleared=0x02, detect=0xF9, shut=0xFB) + frame_record(3, probe(0x02))
        + frame_record(4, probe(0x01)),
        "standard-off": cfg(STANDARD, d, flags=1) + frame_record(3, probe(0x02)),
        "standard-ethertype": cfg(STANDARD, d, flags=2) + frame_record(3, probe(0x02, ethertype=0x88B5)),
        "standard-reversed-operator": cfg(STANDARD, shape(operator=True, reverse=True)) + frame_record(2, probe(0x08)),
        "single-port": cfg(SINGLE, d, cleared=0x01) + frame_record(0, probe(0x01)) + frame_record(0, probe(0x02)),
        "tagged-ingress": cfg(TAGGED, d) + frame_record(0, probe(0x02, src=OTHER, switch_port=3))
        + frame_record(0, probe(0x01, switch_port=1)) + frame_record(0, probe(0x01)),
        "tagged-ingress-vlan": cfg(TAGGED_B3, e) + frame_record(0, probe(0x04, switch_port=8, tags=(5,)))
        + frame_record(0, probe(0x80, switch_port=2, tags=(5, 6))),
        # 103 bytes of 0x8100 words to the end: must be rejected without a read past it
        "tagged-ingress-all-tpid": cfg(TAGGED, d) + frame_record(0, b"\xff" * 6 + STATION + b"\x4c\x44\x00\x01"
                                                               + b"\x81\x00" * 43 + b"\x81"),
        "standard-all-tpid": cfg(STANDARD, d) + frame_record(1, b"\xff" * 6 + STATION + b"\x81\x00" * 45 + b"\x81"),
        "short-and-long": cfg(STANDARD, d) + frame_record(1, b"") + frame_record(1, b"\xff" * 14)
        + frame_record(1, probe(0x01)[:94]) + frame_record(1, probe(0x01) + b"\0") + frame_record(1, bytes(1514)),
    }


def control_file_seeds():
    LD, LS, OP, ST, ST2 = 0, 1, 2, 3, 4
    COPY_FAILS = 8
    d = bytes([STANDARD]) + shape()
    e = bytes([STANDARD]) + shape(eight=True)
    o = bytes([STANDARD]) + shape(operator=True)
    oe = bytes([STANDARD]) + shape(eight=True, operator=True)
    return {
        "loop-detect-rows": d + write_record(LD, "0  No\n") + write_record(LD, "0  Yes\n")
        + write_record(LD, "1  10\n") + write_record(LD, "2  0\n") + write_record(LD, "3  100/200,300\n")
        + write_record(LD, "4  0x88B5\n") + write_record(LD, "5  0xFF\n") + write_record(LD, "6  0x3\n"),
        "loop-detect-bad": d + write_record(LD, "7  x\n") + write_record(LD, "-1  x\n") + write_record(LD, "hello\n")
        + write_record(LD, "1\n") + write_record(LD, "1  -5\n") + write_record(LD, "2  99999999999\n")
        + write_record(LD, "1  10\n") + write_record(LD, "1  10\n"),
        "loop-detect-vlan-many": d + write_record(LD, "3  " + ",".join(str(i) for i in range(1, 60)) + "\n")
        + write_record(LD, "3  untaged/7,abc,\n"),
        "loop-detect-long": d + write_record(LD, "3  " + "9" * 1500 + "\n") + write_record(LD, "1  " + "1" * 300),
        "loop-detect-nul": d + write_record(LD, b"4  0x1FFFF\0 trailing\n") + write_record(LD, b"\0"),
        "copy-fails": d + write_record(LD | COPY_FAILS, "1  10\n") + write_record(LS | COPY_FAILS, "2  0\n")
        + write_record(LD, "1  7\n"),
        "lanstatus": d + write_record(LS, "2  0\n") + write_record(LS, "4  1\n") + write_record(LS, "-1  1\n")
        + write_record(LS, "0\n") + write_record(LS, "3  -7\n"),
        "lanstatus-8port": e + write_record(LS, "7  0\n") + write_record(LS, "8  0\n") + write_record(ST, "1\n")
        + write_record(ST2, "1\n"),
        "operate": o + write_record(OP, "0  0\n") + write_record(OP, "3  1\n") + write_record(OP, "5  0\n")
        + write_record(OP, "1  2\n") + write_record(OP, "x\n") + write_record(OP | COPY_FAILS, "2  0\n"),
        "operate-8port": oe + write_record(OP, "8  0\n") + write_record(OP, "0  1\n") + write_record(OP, "9  0\n"),
        "operate-absent": d + write_record(OP, "0  0\n") + write_record(ST, "x"),
        "few-ports": bytes([STANDARD]) + shape(ports=2) + write_record(LS, "1  0\n") + write_record(LS, "2  0\n")
        + write_record(LD, "5  0xFF\n"),
        # Periods whose tick count fits in 32 bits but not in a timer's reach
        # (2^31 - 1 ticks) were taken, and the timer then fired at once.
        "regression-period-beyond-timer-reach": o + write_record(LD, "1  21474836\n")
        + write_record(LD, "1  30000000\n") + write_record(OP, "2  0\n") + write_record(LD, "2  21474836\n")
        + write_record(LD, "2  21474837\n") + write_record(LD, "2  42949672\n"),
        # The kernel's "%d" takes a '-' but no '+': "+59496363" is no number
        # (accepted, nothing set), where the C library's reading was refused
        # as beyond a timer's reach.
        "regression-period-plus-sign": o + write_record(LD, "2  +59496363\n")
        + write_record(LD, "1  +10\n") + write_record(LD, "+1  10\n") + write_record(LS, "+1  0\n")
        + write_record(LD, "1  -0\n"),
    }


def scenario_seeds():
    TIME, TIMER, LAN, WRITE, FRAME, FAIL, RELOAD, HOST = range(8)
    d = bytes([STANDARD]) + shape()
    cable_2_3 = bytes([LAN, 0, 0x21])  # ports 1 + (1 % 4) and 1 + (2 % 4)
    run_s = lambda seconds: b"".join(bytes([TIME, 9]) for _ in range(seconds // 1))  # 91 ticks each
    timers = lambda n: bytes([TIMER]) * n
    return {
        "cable-loop": d + cable_2_3 + timers(6),
        "cable-loop-recovery": d + cable_2_3 + timers(4) + bytes([WRITE, 2, 3]) + timers(8),
        "looped-device": d + bytes([LAN, 1, 0x00]) + timers(5) + bytes([LAN, 3, 0]) + timers(5),
        "hub-with-host": d + bytes([LAN, 0x84, 0x07]) + bytes([HOST, 3, 0]) + run_s(12) + timers(4),
        "operator": bytes([STANDARD]) + shape(operator=True) + cable_2_3 + bytes([WRITE, 8, 0])
        + timers(6) + bytes([WRITE, 8, 21]) + timers(4),
        "failures": d + cable_2_3 + bytes([FAIL, 0, 1]) + timers(2) + bytes([FAIL, 1, 2]) + timers(2)
        + bytes([FAIL, 16, 1]) + timers(3) + bytes([FAIL, 3, 0]) + bytes([WRITE, 1, 3]),
        "vlan-recovery": d + bytes([WRITE, 3, 2]) + bytes([WRITE, 2, 2]) + cable_2_3 + timers(8)
        + bytes([FAIL, 2, 3]) + timers(4),
        "reload-while-shut": d + cable_2_3 + timers(3) + bytes([RELOAD]) + timers(3),
        "frames-tagged-ingress": bytes([TAGGED]) + shape(eight=True) + bytes([FRAME, 2, 0]) + bytes([FRAME, 5, 1])
        + bytes([FRAME, 1, 2]) + bytes([FRAME, 3, 3, 5]) + b"hello" + cable_2_3 + timers(4),
        "single-port": bytes([SINGLE]) + shape(ports=1) + bytes([LAN, 1, 0]) + timers(6),
        "raw-writes": d + bytes([WRITE, 9, 6]) + b"1  2\n\0" + bytes([WRITE, 19, 4]) + b"0  0" + timers(3),
    }


def main():
    if len(sys.argv) > 1:
        print(__doc__.strip(), file=sys.stderr)
        sys.exit(2)
    for target, seeds in (("fuzz_receive_hook", receive_hook_seeds()),
                          ("fuzz_control_files", control_file_seeds()),
                          ("fuzz_scenario", scenario_seeds())):
        out = ROOT / target
        out.mkdir(parents=True, exist_ok=True)
        for name, data in seeds.items():
            (out / f"seed-{name}").write_bytes(data)
        print(f"{target}: {len(seeds)} seeds in {out}")


if __name__ == "__main__":
    main()
