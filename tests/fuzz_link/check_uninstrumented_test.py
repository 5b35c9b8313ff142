#!/usr/bin/env python3
"""fuzz/check-uninstrumented.py on link maps written here.

    check_uninstrumented_test.py PATH/TO/check-uninstrumented.py
"""

import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

SCRIPT = ""
LIB = "libplain.a"
PLAIN = "../backends/sim/libplain.a(lan.cpp.o)"
CHECKED = "../backends/sim/libchecked.a(gateway.cpp.o)"
OTHER = "../backends/sim/mylibplain.a(soc.cpp.o)"  # a name that ends in LIB


def line(section, path, address=0, long_form=False):
    """One input section as GNU ld writes it: on one line, or the name alone
    on one line and the rest on the next (a long name)."""
    rest = f"0x{address:016x}       0x40 {path}"
    if long_form:
        return f" {section}\n                {rest}\n"
    return f" {section:<14} {rest}\n"


def link_map(discarded, kept):
    """A map whose discarded and kept input sections are (section, path,
    long_form) triples."""
    text = "Archive member included to satisfy reference by file (symbol)\n\n"
    text += "Discarded input sections\n\n"
    for section, path, long_form in discarded:
        text += line(section, path, 0, long_form)
    text += "\nMemory Configuration\n\nName             Origin\n\n"
    text += "Linker script and memory map\n\n"
    for i, (section, path, long_form) in enumerate(kept):
        text += line(section, path, 0x1000 + 0x40 * i, long_form)
    return text


def run(text, library=LIB):
    with tempfile.TemporaryDirectory() as d:
        path = Path(d) / "t.map"
        path.write_text(text)
        r = subprocess.run([sys.executable, SCRIPT, str(path), library],
                           capture_output=True, text=True, check=False)
    return r.returncode, r.stderr


F = ".text._ZN3sim3Lan5drainEv"
G = ".text._ZNSt6vectorIhSaIhEE17_M_range_initializeIPKhEEvT_S5_St20forward_iterator_tag"


class Verdicts(unittest.TestCase):
    # (what, discarded, kept, exit status, functions named)
    CASES = [
        ("the plain copy kept, the checked one dropped",
         [(G, CHECKED, False)], [(G, PLAIN, False)], 1, [G[6:]]),
        ("the same, both names on lines of their own",
         [(G, CHECKED, True)], [(G, PLAIN, True)], 1, [G[6:]]),
        ("the checked copy kept, the plain one dropped",
         [(G, PLAIN, False)], [(G, CHECKED, False)], 0, []),
        ("a function of the plain library alone",
         [], [(F, PLAIN, False), (G, CHECKED, True)], 0, []),
        ("one of two shared functions from the plain library",
         [(G, CHECKED, True), (F, PLAIN, False)], [(G, PLAIN, True), (F, CHECKED, False)],
         1, [G[6:]]),
        ("a cold part of a function counts as the function",
         [(".text.unlikely." + G[6:], CHECKED, True)],
         [(".text.unlikely." + G[6:], PLAIN, True)], 1, [G[6:]]),
        ("data and group sections are not functions",
         [(".rodata._ZTS1X", CHECKED, False), (".group", CHECKED, False)],
         [(".rodata._ZTS1X", PLAIN, False), (".group", PLAIN, False)], 0, []),
        ("a library whose name only ends like the plain one's is not it",
         [(G, CHECKED, False)], [(G, OTHER, False), (F, PLAIN, False)], 0, []),
    ]

    def test_cases(self):
        for what, discarded, kept, status, named in self.CASES:
            with self.subTest(what):
                code, err = run(link_map(discarded, kept))
                self.assertEqual(code, status, err)
                for name in named:
                    self.assertIn(name + " taken from " + PLAIN, err)
                if not named:
                    self.assertEqual(err, "")

    def test_map_without_the_library(self):
        code, err = run(link_map([(G, CHECKED, False)], [(G, CHECKED, False)]))
        self.assertEqual(code, 2)
        self.assertIn("not in", err)

    def test_missing_map(self):
        r = subprocess.run([sys.executable, SCRIPT, "/nonexistent/t.map", LIB],
                           capture_output=True, text=True, check=False)
        self.assertEqual(r.returncode, 2)


if __name__ == "__main__":
    SCRIPT = sys.argv.pop(1)
    unittest.main()
