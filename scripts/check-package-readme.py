#!/usr/bin/env python3
"""Checks companion/README.md against the build: every package library has its
line, and the line's "Uses" names exactly the packages the library links.

usage: check-package-readme.py [project root]
"""
import os
import re
import sys

root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
readme_path = os.path.join(root, "companion", "README.md")

# Libraries only tests link: listed as a group under "Beside the packages".
TEST_SUPPORT = {"testkit", "testkit_freedmemory", "base_testing", "continuous_testing",
                "cspcompanionruntime_testing"}


def packages():
    found = {}
    for top in ("base", "companion", "mediaworker", "testkit"):
        for dirpath, dirnames, filenames in os.walk(os.path.join(root, top)):
            dirnames[:] = [d for d in dirnames if d not in ("testdata", "node_modules")]
            if "CMakeLists.txt" not in filenames:
                continue
            text = re.sub(r"#.*", "", open(os.path.join(dirpath, "CMakeLists.txt")).read())
            for m in re.finditer(r"qs_package\((\w+)(.*?)\)", text, re.S):
                name, body = m.group(1), m.group(2)
                deps = re.search(r"\bDEPS\b(.*?)(?:\bTEST_DEPS\b|$)", body, re.S).group(1).split()
                found[name] = (os.path.relpath(dirpath, os.path.join(root, "companion")),
                               {d[3:] for d in deps if d.startswith("qs_")})
    return found


def readme_lines():
    lines = {}
    for line in open(readme_path):
        m = re.match(r"- `([^`]+)/`(?: \(`(\w+)`\))?: (.*)", line.rstrip("\n"))
        if m:
            lines[m.group(1)] = (m.group(2), m.group(3))
    return lines


def uses(text):
    if text.endswith("Uses nothing of ours."):
        return set()
    m = re.search(r"\. Uses (.*?)(?:\.|;)(?: |$)", text)
    return None if m is None else {u.strip() for u in m.group(1).split(",")}


def main():
    problems = []
    lines = readme_lines()
    for name, (reldir, deps) in sorted(packages().items()):
        if name in TEST_SUPPORT:
            continue
        entry = lines.get(reldir)
        if entry is None:
            problems.append(f"{name}: no line for `{reldir}/`")
            continue
        library, text = entry
        if (library or os.path.basename(reldir)) != name:
            problems.append(f"{name}: the line for `{reldir}/` names library {library or os.path.basename(reldir)}")
        listed = uses(text)
        if listed is None:
            problems.append(f"{name}: its line has no \"Uses\"")
        elif listed != deps:
            missing = ", ".join(sorted(deps - listed)) or "-"
            extra = ", ".join(sorted(listed - deps)) or "-"
            problems.append(f"{name}: links but does not list: {missing}; lists but does not link: {extra}")
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
