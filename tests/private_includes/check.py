#!/usr/bin/env python3
"""check.py - the module's private state stays private.

module/detector/state.hpp is the detector's state and its internal
operations. Backends, tools and the kernel glue see the module through
module/loopdetect.hpp; only the module itself and the code that tests or
measures it from the inside (listed below, each with its reason) may include
the private header.

    check.py [--root DIR]   exit 0: no stray include; 1: each one listed
    check.py --self-test    the check on scratch trees, each verdict as it must be
"""
import argparse
import fnmatch
import os
import re
import sys
import tempfile

PRIVATE = "module/detector/state.hpp"

# Who may include the private header, and why.
ALLOWED = [
    ("module/*", "the module itself"),  # "DIR/*": the whole folder
    ("tests/*_test.cpp", "the module's white-box tests"),
    ("tests/support/*", "the white-box tests' fixture and frame checks"),
    ("fuzz/checks.hpp", "the fuzzers' invariant checks read the detector's state"),
    ("fuzz/checks.cpp", "the fuzzers' invariant checks read the detector's state"),
    ("bench/probe_cycle_bench.cpp", "times the timer handlers themselves"),
    ("bench/receive_hook_bench.cpp", "reopens the port between hook calls"),
    ("bench/hook_instructions.cpp", "reopens the port between counted hook calls"),
    ("bench/hook_count_mipsel.cpp", "reopens the port between counted hook calls on mipsel"),
]
# Tests of the backends, not of the module: public header only.
NOT_WHITE_BOX = ["tests/sim_test.cpp", "tests/host_kernel_test.cpp", "tests/linux_backend_test.cpp"]

SOURCE_ENDINGS = (".c", ".cc", ".cpp", ".cxx", ".h", ".hh", ".hpp", ".hxx", ".inc")
SKIP_DIRS = {".git", "__pycache__"}
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^">]+)[">]')


def allowed(rel):
    if rel in NOT_WHITE_BOX:
        return False
    for pattern, _ in ALLOWED:
        if pattern.endswith("/*") and rel.startswith(pattern[:-1]):
            return True  # a whole folder
        if rel.count("/") == pattern.count("/") and fnmatch.fnmatchcase(rel, pattern):
            return True  # '*' within one folder
    return False


def names_private(root, rel, target):
    """Whether an #include of `target` in file `rel` can reach the private header."""
    norm = os.path.normpath(target).replace(os.sep, "/")
    if norm == PRIVATE or norm.endswith("/" + PRIVATE) or norm == "detector/state.hpp" \
            or norm.endswith("/detector/state.hpp"):
        return True
    beside = os.path.normpath(os.path.join(os.path.dirname(rel), target)).replace(os.sep, "/")
    return beside == PRIVATE


def source_files(root):
    for dirpath, dirnames, filenames in os.walk(root):
        rel_dir = os.path.relpath(dirpath, root)
        dirnames[:] = sorted(d for d in dirnames
                             if d not in SKIP_DIRS and not (rel_dir == "." and d.startswith("build")))
        for name in sorted(filenames):
            if name.endswith(SOURCE_ENDINGS):
                yield os.path.relpath(os.path.join(dirpath, name), root).replace(os.sep, "/")


def strays(root):
    found = []
    for rel in source_files(root):
        if allowed(rel):
            continue
        with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                m = INCLUDE.match(line)
                if m and names_private(root, rel, m.group(1)):
                    found.append(f"{rel}:{number}: includes {m.group(1)}")
    return found


def self_test():
    rows = [
        # (name, file, text, stray expected)
        ("backend includes it", "backends/sim/src/x.cpp", '#include "detector/state.hpp"\n', True),
        ("tool through a relative path", "tools/t/x.cpp", '#include "../../module/detector/state.hpp"\n', True),
        ("backend test", "tests/sim_test.cpp", '#include "detector/state.hpp"\n', True),
        ("kernel glue with spaces", "backends/linux_kernel/c.cpp", '# include <detector/state.hpp>\n', True),
        ("the module's own file", "module/detector/probe_cycle.cpp", '#include "detector/state.hpp"\n', False),
        ("module file beside it", "module/detector/x.cpp", '#include "state.hpp"\n', False),
        ("white-box test", "tests/probe_cycle_test.cpp", '#include "detector/state.hpp"\n', False),
        ("public header", "backends/sim/src/y.cpp", '#include "loopdetect.hpp"\n', False),
        ("another state.hpp", "tools/t/y.cpp", '#include "state.hpp"\n', False),
        ("test of a tool", "tests/loopsim/x_test.cpp", '#include "detector/state.hpp"\n', True),
        ("in a build tree", "build-x/gen.cpp", '#include "detector/state.hpp"\n', False),
    ]
    failed = 0
    for name, rel, text, want in rows:
        with tempfile.TemporaryDirectory() as root:
            path = os.path.join(root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)
            got = bool(strays(root))
        if got != want:
            failed += 1
            print(f"self-test FAILED: {name}: stray={got}, want {want}")
    print(f"private-include check self-test: {len(rows) - failed} of {len(rows)} rows as they must be")
    return 1 if failed else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=os.path.join(os.path.dirname(__file__), "..", ".."))
    parser.add_argument("--self-test", action="store_true")
    args = parser.parse_args()
    if args.self_test:
        return self_test()
    root = os.path.abspath(args.root)
    if not os.path.isfile(os.path.join(root, PRIVATE)):
        print(f"check.py: no {PRIVATE} under {root}", file=sys.stderr)
        return 2
    found = strays(root)
    for line in found:
        print(line)
    if found:
        print(f"{len(found)} include(s) of {PRIVATE} outside the module and its white-box code; "
              "include \"loopdetect.hpp\" instead")
        return 1
    print(f"no include of {PRIVATE} outside the module and its white-box code")
    return 0


if __name__ == "__main__":
    sys.exit(main())
