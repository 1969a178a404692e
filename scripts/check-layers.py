#!/usr/bin/env python3
"""Checks that each module under src/ includes only its own headers and
those of the modules it declares in src/CMakeLists.txt (directly or through
them). The compiler cannot: every module's folder is on every include path.
Usage: scripts/check-layers.py [SRC_DIR]; exit 1 and one line per include
that goes against the declared dependencies."""
import os
import re
import sys

src = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "src")
cmake = open(os.path.join(src, "CMakeLists.txt")).read()

deps = {}
for m in re.finditer(r"tindrell_module\((\w+)((?:[^()]|\$\{[^}]*\})*)\)", cmake):
    words = re.findall(r"[\w:${}-]+", m.group(2))
    mod_deps = []
    if "DEPS" in words:
        for w in words[words.index("DEPS") + 1:]:
            if w == "SOURCES":
                break
            if w.startswith("tindrell_"):
                mod_deps.append(w[len("tindrell_"):])
    deps[m.group(1)] = mod_deps
if not deps:
    sys.exit("check-layers: no tindrell_module() in " + os.path.join(src, "CMakeLists.txt"))


def closure(mod, seen=None):
    seen = set() if seen is None else seen
    for d in deps.get(mod, []):
        if d not in seen:
            seen.add(d)
            closure(d, seen)
    return seen


bad = 0
include = re.compile(r'^\s*#\s*include\s+"([^"/]+)/')
for mod in sorted(deps):
    allowed = closure(mod) | {mod}
    for dirpath, _, files in os.walk(os.path.join(src, mod)):
        for f in sorted(files):
            if not f.endswith((".cpp", ".hpp", ".h")):
                continue
            path = os.path.join(dirpath, f)
            for n, line in enumerate(open(path, errors="replace"), 1):
                m = include.match(line)
                if m and m.group(1) in deps and m.group(1) not in allowed:
                    print(f"{os.path.relpath(path, src)}:{n}: {mod} includes {m.group(1)}, "
                          f"which it does not depend on ({', '.join(sorted(allowed - {mod})) or 'nothing'})")
                    bad += 1
sys.exit(1 if bad else 0)
