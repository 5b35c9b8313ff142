#!/usr/bin/env python3
"""Checks a fuzz target's link map: no function shared with instrumented code
may come from the library built without AddressSanitizer.

An inline function or a template instantiated in two objects is one group of
sections in each; the linker keeps the first group it meets and discards the
others. When the kept copy is the uninstrumented library's, instrumented
callers of it run unchecked code. That happens when an instrumented object
meets the linker after the library (see backends/sim/CMakeLists.txt).

Usage: check-uninstrumented.py MAP LIBRARY  (LIBRARY: the archive's file name)
Exit status 1, with the functions named, if any is taken from LIBRARY while
an object from elsewhere had it too; 2 if the map cannot be read.
"""
import re
import sys

# A section line of GNU ld's map: " NAME ADDRESS SIZE FILE", or NAME alone on
# one line and the rest on the next when the name is long.
ENTRY = re.compile(r"^ (\S+)\s+0x[0-9a-f]+\s+0x[0-9a-f]+\s+(\S.*)$")
NAME_ONLY = re.compile(r"^ (\S+)$")
REST = re.compile(r"^\s+0x[0-9a-f]+\s+0x[0-9a-f]+\s+(\S.*)$")


def sections(lines):
    """(section, file, kept) for every input section of the map."""
    kept = None
    pending = None
    for line in lines:
        if line.startswith("Discarded input sections"):
            kept = False
            continue
        if line.startswith("Linker script and memory map"):
            kept = True
            continue
        if kept is None:
            continue
        m = ENTRY.match(line)
        if m:
            yield m.group(1), m.group(2).strip(), kept
            pending = None
            continue
        if pending:
            m = REST.match(line)
            if m:
                yield pending, m.group(1).strip(), kept
            pending = None
            continue
        m = NAME_ONLY.match(line)
        if m:
            pending = m.group(1)


def functions(section):
    """The function a section holds, for a function's own section."""
    for prefix in (".text.unlikely.", ".text.hot.", ".text.startup.", ".text."):
        if section.startswith(prefix):
            return section[len(prefix):]
    return None


def main(argv):
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    map_path, library = argv[1], argv[2]
    try:
        with open(map_path, encoding="utf-8", errors="replace") as f:
            lines = f.read().splitlines()
    except OSError as e:
        print(f"check-uninstrumented: {e}", file=sys.stderr)
        return 2

    def from_library(path):
        return re.search(r"(^|/)" + re.escape(library) + r"\(", path) is not None

    taken, elsewhere = {}, set()
    seen_library = False
    for section, path, kept in sections(lines):
        name = functions(section)
        if from_library(path):
            seen_library = True
            if kept and name:
                taken[name] = path
        elif name:
            elsewhere.add(name)
    if not seen_library:
        print(f"check-uninstrumented: {library} not in {map_path}", file=sys.stderr)
        return 2
    wrong = sorted(n for n in taken if n in elsewhere)
    for name in wrong:
        print(f"check-uninstrumented: {name} taken from {taken[name]}, "
              "which is built without AddressSanitizer, though instrumented code defines it too",
              file=sys.stderr)
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
