#!/usr/bin/env python3
"""check_module_symbols.py - prove the freestanding module needs nothing but platform.hpp.

The allowed list is not written down anywhere: it is read out of platform.hpp
itself, after the cross compiler has preprocessed it with the module's own
freestanding flags, so every function and extern variable the header
declares (and nothing else) may be referenced.

Checks, on the module's objects linked together with `ld -r` as a loadable
module would be:
  - every undefined symbol is declared in platform.hpp;
  - no static constructors or destructors, no guard variables of locally
    initialised statics;
  - no constructor, TLS, exception, unwind or small-data sections.

Exit status 0 when clean, 1 with every finding listed, 2 on a usage or tool
error (a header it cannot parse is such an error, so the list cannot silently
go stale).
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile

# Sections a kernel module must not carry, with the reason shown on failure.
FORBIDDEN_SECTIONS = [
    (re.compile(r"^\.(init|fini|preinit)_array(\..*)?$"), "static constructor/destructor table"),
    (re.compile(r"^\.(ctors|dtors)(\..*)?$"), "static constructor/destructor table"),
    (re.compile(r"^\.(init|fini)$"), "process start-up code"),
    (re.compile(r"^\.text\.startup(\..*)?$"), "static initialisation code"),
    (re.compile(r"^\.t(data|bss)(\..*)?$"), "thread-local storage"),
    (re.compile(r"^\.gcc_except_table(\..*)?$"), "exception tables"),
    (re.compile(r"^\.eh_frame(_hdr)?$"), "unwind tables"),
    (re.compile(r"^\.(sdata|sbss|scommon|lit4|lit8)(\..*)?$"), "small data (build without -G 0)"),
]

# Defined symbols that betray dynamic initialisation.
FORBIDDEN_DEFINED = [
    (re.compile(r"^_GLOBAL__(sub_)?[ID]_"), "static constructor/destructor"),
    (re.compile(r"^_ZGV"), "guard variable of a dynamically initialised static"),
]

# Why an undefined symbol is there, for the message; first match wins.
UNDEFINED_KINDS = [
    (re.compile(r"^_Zn[wa]"), "operator new"),
    (re.compile(r"^_Zd[la]"), "operator delete"),
    (re.compile(r"^__cxa_guard_"), "thread-safe static guard"),
    (re.compile(r"^__cxa_atexit$|^atexit$|^__dso_handle$"), "static destructor registration"),
    (re.compile(r"^(__cxa_|__gxx_personality|_Unwind_|__cxxabiv1|_ZTI|_ZTS)"), "C++ runtime"),
    (re.compile(r"^_Z(N|NK)?St|^_ZSt"), "C++ standard library"),
    (re.compile(r"^__stack_chk_"), "stack protector runtime"),
    (re.compile(r"^_gp_disp$|^__gnu_local_gp$|^_GLOBAL_OFFSET_TABLE_$"), "position-independent code"),
    (re.compile(r"^__[a-z]+(di|si|sf|df|tf|ti)[0-9]?$"), "compiler runtime helper (libgcc)"),
]

IDENT = re.compile(r"[A-Za-z_]\w*")
C_KEYWORDS = {"auto", "bool", "char", "const", "double", "enum", "extern", "float", "inline",
              "int", "long", "register", "short", "signed", "static", "struct", "union",
              "unsigned", "void", "volatile"}


class ToolError(Exception):
    pass


def run(cmd):
    try:
        out = subprocess.run(cmd, check=True, capture_output=True, text=True)
    except FileNotFoundError:
        raise ToolError(f"cannot run {cmd[0]}: not installed?")
    except subprocess.CalledProcessError as e:
        raise ToolError(f"{' '.join(cmd)} failed:\n{e.stderr.strip()}")
    return out.stdout


def strip_attributes(text):
    """Drop __attribute__((...)) groups, which may nest parentheses."""
    while True:
        m = re.search(r"__attribute__\s*\(", text)
        if not m:
            return text
        depth, i = 0, m.end() - 1
        while i < len(text):
            if text[i] == "(":
                depth += 1
            elif text[i] == ")":
                depth -= 1
                if depth == 0:
                    break
            i += 1
        if depth:
            raise ToolError("unbalanced __attribute__ in platform.hpp")
        text = text[: m.start()] + " " + text[i + 1 :]


def top_level_statements(text):
    """Split preprocessed C/C++ into top-level declarations.

    `extern "C" { ... }` is opened up, aggregate bodies stay with their
    declaration, and a function body ends its statement (inline helpers)."""
    text = re.sub(r'extern\s*"C"\s*\{', " ", text)
    text = re.sub(r'extern\s*"C"', "extern", text)
    stmts, cur, depth, i = [], [], 0, 0
    while i < len(text):
        c = text[i]
        if c == "{":
            depth += 1
        elif c == "}":
            if depth == 0:  # the closing brace of an opened extern "C"
                i += 1
                continue
            depth -= 1
            if depth == 0:
                head = "".join(cur)
                if "(" in head and not re.match(r"\s*(typedef\s+)?(struct|union|enum)\b", head):
                    stmts.append((head + "}").strip())  # a function with a body
                    cur = []
                    i += 1
                    continue
        if c == ";" and depth == 0:
            stmts.append("".join(cur).strip())
            cur = []
        else:
            cur.append(c)
        i += 1
    if depth or "".join(cur).strip():
        raise ToolError("platform.hpp does not end on a complete declaration")
    return [s for s in stmts if s]


def declared_symbols(stmt):
    """Linker names this declaration makes available ([] for types)."""
    s = " ".join(strip_attributes(stmt).split())
    if s.startswith("typedef ") or s.startswith("static_assert"):
        return []
    if re.fullmatch(r"(struct|union|enum)( \w+)?( ?:[^{]*)? ?(\{.*\})?", s):
        return []  # a type declaration or definition
    if s.endswith("}"):
        return []  # an inline helper defined in the header: nothing to link against
    if s.startswith("static "):
        return []  # internal to each including file
    s = re.sub(r"\{.*\}", "", s)  # a struct body inside an object declaration
    s = s.split("=")[0].strip()  # initialiser
    fp = re.search(r"\(\s*\*\s*(\w+)\s*\)", s)
    if fp and s.index("(") == fp.start():
        return [fp.group(1)]  # an object of function-pointer type
    if "(" in s:
        # A function: its name is the identifier right before the first '('.
        m = re.search(r"(\w+)\s*$", s[: s.index("(")])
        if not m or m.group(1) in C_KEYWORDS:
            raise ToolError(f"cannot parse declaration in platform.hpp: {stmt!r}")
        return [m.group(1)]
    # Objects, possibly several declarators: `extern int a, b[4];`
    names = []
    for decl in s.split(","):
        decl = re.sub(r"\[[^\]]*\]", "", decl).strip()
        m = re.search(r"(\w+)\s*$", decl)
        if not m or not IDENT.fullmatch(m.group(1)) or m.group(1) in C_KEYWORDS:
            raise ToolError(f"cannot parse declaration in platform.hpp: {stmt!r}")
        names.append(m.group(1))
    return names


def allowed_symbols(header, cxx, cxxflags):
    pre = run([cxx, *cxxflags, "-E", "-P", "-x", "c++", header])
    names = set()
    for stmt in top_level_statements(pre):
        names.update(declared_symbols(stmt))
    if not names:
        raise ToolError(f"no declarations found in {header}")
    return names


def symbols(nm, obj):
    """(undefined, defined) symbol names of an object."""
    undefined, defined = set(), set()
    for line in run([nm, "-P", obj]).splitlines():
        parts = line.split()
        if len(parts) < 2:
            continue
        name, kind = parts[0], parts[1]
        if kind in ("U", "w", "v"):  # lower-case w/v: weak and undefined
            undefined.add(name)
        else:
            defined.add(name)
    return undefined, defined


def section_names(readelf, obj):
    names = []
    for line in run([readelf, "-S", "-W", obj]).splitlines():
        m = re.match(r"\s*\[\s*\d+\]\s+(\S+)", line)
        if m:
            names.append(m.group(1))
    return names


def kind_of_undefined(name):
    for rx, why in UNDEFINED_KINDS:
        if rx.search(name):
            return why
    return "not declared in platform.hpp"


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--header", required=True, help="path of platform.hpp")
    ap.add_argument("--cross", default="mipsel-linux-gnu-", help="binutils/compiler prefix")
    ap.add_argument("--cxxflag", action="append", default=[],
                    help="flag for preprocessing the header (repeat)")
    ap.add_argument("--list-allowed", action="store_true",
                    help="print the symbols read from the header and stop")
    ap.add_argument("objects", nargs="*", help="module object files")
    args = ap.parse_args()

    cxx, nm, readelf, ld = (args.cross + t for t in ("g++", "nm", "readelf", "ld"))
    try:
        if not os.path.isfile(args.header):
            raise ToolError(f"no such header: {args.header}")
        allowed = allowed_symbols(args.header, cxx, args.cxxflag)
        if args.list_allowed:
            print("\n".join(sorted(allowed)))
            return 0
        if not args.objects:
            raise ToolError("no object files given")
        for obj in args.objects:
            if not os.path.isfile(obj):
                raise ToolError(f"no such object: {obj}")

        findings = []
        with tempfile.TemporaryDirectory() as tmp:
            combined = os.path.join(tmp, "module.o")
            run([ld, "-r", "-o", combined, *args.objects])
            undefined, _ = symbols(nm, combined)

        per_object = {obj: symbols(nm, obj) for obj in args.objects}
        for name in sorted(undefined - allowed):
            users = [os.path.basename(o) for o, (u, _) in per_object.items() if name in u]
            findings.append(f"undefined symbol {name} ({kind_of_undefined(name)}) in {', '.join(users)}")
        for obj, (_, defined) in per_object.items():
            for name in sorted(defined):
                for rx, why in FORBIDDEN_DEFINED:
                    if rx.search(name):
                        findings.append(f"{why}: {name} in {os.path.basename(obj)}")
            for sec in section_names(readelf, obj):
                for rx, why in FORBIDDEN_SECTIONS:
                    if rx.search(sec):
                        findings.append(f"section {sec} ({why}) in {os.path.basename(obj)}")
    except ToolError as e:
        print(f"check_module_symbols: error: {e}", file=sys.stderr)
        return 2

    if findings:
        print("FAIL: the module needs more than platform.hpp provides:", file=sys.stderr)
        for f in findings:
            print(f"  {f}", file=sys.stderr)
        return 1
    print(f"symbol check: {len(args.objects)} objects, {len(undefined)} platform symbols used "
          f"of {len(allowed)} declared, nothing else referenced")
    return 0


if __name__ == "__main__":
    sys.exit(main())
