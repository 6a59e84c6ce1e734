#!/usr/bin/env python3
"""Checks companion/README.md against the build, and every package's includes
against its declared DEPS:

  - every package library has its README line, and the line's "Uses" names
    exactly the packages the library links;
  - no production file (a package's .h, .c or .cpp that is not *_test, *_fuzz or
    *_testing, nor in testkit or a testing/ folder) includes test support: a
    *_testing.h, a testing/ folder's header, testkit, GoogleTest or Google
    Benchmark;
  - every project header a production file includes is its own package's or
    that of a package its package reaches through DEPS: a package's own DEPS,
    their DEPS, and so on (a package may include what it links, directly or
    through the packages it links);
  - no production file includes a package of a higher README layer (the
    "##" sections, lowest first) than its own;
  - every test, fuzz target, benchmark and test support header that includes
    another package's test support links it: its qs_<NAME>_testing is reached
    from what that program or test support library links (TEST_DEPS,
    TESTING_DEPS, a testing/ folder's DEPS, a benchmark's DEPS).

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

# The folders of the README's packages; the include checks look at every package.
README_TOPS = ("base", "companion", "mediaworker", "testkit")

# Production includes let across a layer, each (including file, included
# header) with a comment giving its reason; none are.
LAYER_ALLOWED: set = set()

SKIP_DIRS = {"testdata", "node_modules", ".git", "build", "CMakeFiles"}
KEYWORDS = ("DEPS", "TEST_DEPS", "TESTING_DEPS", "FILE_TEST_LOCKS", "SOURCES", "TESTS_PER_FILE")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]', re.M)
TEST_SOURCE = re.compile(r"_(test|fuzz|testing)\.(h|c|cpp)$")
SYSTEM_TEST_SUPPORT = re.compile(r"^(gtest|gmock|benchmark)/")


class Package:
    def __init__(self, name, directory, deps, test_deps=(), testing_deps=()):
        self.name = name
        self.dir = directory  # relative to the root
        self.deps = set(deps)
        self.test_deps = set(test_deps)
        self.testing_deps = set(testing_deps)

    @property
    def is_test_support(self):
        return self.name.startswith("testkit") or self.name.endswith("_testing")


def source_tree():
    """os.walk over the tree's sources, leaving out build trees (a folder below
    the root with a CMakeCache.txt, whatever its name) and test data."""
    for dirpath, dirnames, filenames in os.walk(root):
        if dirpath != root and "CMakeCache.txt" in filenames:
            dirnames[:] = []
            continue
        dirnames[:] = sorted(d for d in dirnames if d not in SKIP_DIRS)
        yield dirpath, filenames


def cmake_text(path):
    return re.sub(r"#.*", "", open(path).read())


def arguments(body):
    """The words after each keyword of a qs_package or qs_bench call."""
    found = {k: [] for k in KEYWORDS}
    current = None
    for word in body.split():
        if word in KEYWORDS:
            current = word
        elif current is not None:
            found[current].append(word)
    return found


def ours(words):
    return [w[3:] for w in words if w.startswith("qs_")]


def walk_cmake():
    """The packages by name, the benchmarks (their sources and DEPS) and the
    folders that hold a CMakeLists.txt making no package."""
    packages, benches, other_dirs = {}, [], set()
    for dirpath, filenames in source_tree():
        if "CMakeLists.txt" not in filenames:
            continue
        rel = os.path.relpath(dirpath, root)
        text = cmake_text(os.path.join(dirpath, "CMakeLists.txt"))
        made = False
        for m in re.finditer(r"qs_package\((\w+)(.*?)\)", text, re.S):
            a = arguments(m.group(2))
            packages[m.group(1)] = Package(m.group(1), rel, ours(a["DEPS"]), ours(a["TEST_DEPS"]),
                                           ours(a["TESTING_DEPS"]))
            made = True
        for m in re.finditer(r"qs_bench\((\w+)(.*?)\)", text, re.S):
            a = arguments(m.group(2))
            benches.append((m.group(1), [os.path.normpath(os.path.join(rel, s)) for s in a["SOURCES"]],
                            set(ours(a["DEPS"]))))
        # A library made by hand (a program's code, its tests beside it).
        for m in re.finditer(r"add_library\(qs_(\w+) STATIC", text):
            links = re.search(r"target_link_libraries\(qs_%s PUBLIC(.*?)\)" % m.group(1), text, re.S)
            packages[m.group(1)] = Package(m.group(1), rel, ours(links.group(1).split()) if links else [])
            made = True
        # Test programs linked further after their package made them.
        for name, package in packages.items():
            if package.dir == rel:
                for m in re.finditer(r"target_link_libraries\(%s_test PRIVATE(.*?)\)" % name, text, re.S):
                    package.test_deps |= set(ours(m.group(1).split()))
        if not made and rel not in (".",):
            other_dirs.add(rel)
    return packages, benches, other_dirs


class Owners:
    """The package a file belongs to: the package of its folder or of the
    nearest folder above that makes one, up to a folder whose CMakeLists.txt
    makes none (its files belong to no package)."""

    def __init__(self, packages, other_dirs):
        self.by_dir = {p.dir: p for p in packages.values()}
        self.other_dirs = other_dirs
        self.sources = []
        for dirpath, filenames in source_tree():
            rel = os.path.relpath(dirpath, root)
            self.sources += sorted(os.path.normpath(os.path.join(rel, f)) for f in filenames
                                   if f.endswith((".h", ".c", ".cpp")))

    def get(self, path):
        d = os.path.dirname(path)
        while d not in self.by_dir and d not in self.other_dirs and d not in ("", "."):
            d = os.path.dirname(d)
        return self.by_dir.get(d)

    def items(self):
        return [(path, self.get(path)) for path in self.sources]


def testing_target(path, owner):
    """The test support library `path` belongs to, or None for a file that is
    no test support of a package."""
    if owner is None or owner.name.startswith("testkit"):
        return None
    if owner.name.endswith("_testing"):
        return owner.name
    if re.search(r"_testing\.(h|cpp)$", path):
        return owner.name + "_testing"
    return None


def reach(packages, start):
    """Every library reached from `start` through DEPS and, for a package's
    test support, its package and TESTING_DEPS."""
    seen, todo = set(), list(start)
    while todo:
        name = todo.pop()
        if name in seen:
            continue
        seen.add(name)
        package = packages.get(name)
        if package is not None:
            todo.extend(package.deps)
        elif name.endswith("_testing") and name[:-len("_testing")] in packages:
            base = packages[name[:-len("_testing")]]
            todo.append(base.name)
            todo.extend(base.testing_deps)
    return seen


def readme_layers():
    layers, index = {}, -1
    for line in open(readme_path):
        if line.startswith("## "):
            index += 1
            continue
        m = re.match(r"- `([^`]+)/`(?: \(`(\w+)`\))?: ", line)
        if m and index >= 0:
            layers[m.group(2) or os.path.basename(m.group(1))] = index
    return layers


def includes(path):
    text = open(os.path.join(root, path), errors="replace").read()
    return [(m.group(1), m.group(2)) for m in INCLUDE.finditer(text)]


def check_includes(packages, benches, owners):
    problems = []
    tops = {p.split(os.sep)[0] for p in owners.sources}
    layers = readme_layers()
    reached = {name: reach(packages, [name]) for name in packages}

    def project_header(path, kind, included):
        """The project header `path` includes as `included`, relative to the
        root, or None: a "" include is looked for in the including file's
        folder first and then from the root, a <> include from the root."""
        candidates = [included]
        if kind == '"':
            candidates.insert(0, os.path.normpath(os.path.join(os.path.dirname(path), included)))
        for candidate in candidates:
            if candidate.split(os.sep)[0] in tops and os.path.isfile(os.path.join(root, candidate)):
                return candidate
        return None

    def test_support_header(included):
        owner = owners.get(included)
        return (included.startswith("testkit/") or testing_target(included, owner) is not None
                or re.search(r"_(test|fuzz)\.h$", included) is not None
                or (owner is not None and owner.is_test_support))

    # Production files.
    allowed_seen = set()
    for path, owner in sorted(owners.items()):
        if owner is None or owner.is_test_support or TEST_SOURCE.search(path):
            continue
        for kind, included in includes(path):
            if SYSTEM_TEST_SUPPORT.match(included):
                shown = f"<{included}>" if kind == "<" else f'"{included}"'
                problems.append(f"{path}: production code includes the test library {shown}")
                continue
            included = project_header(path, kind, included)
            if included is None:
                continue
            if test_support_header(included):
                problems.append(f"{path}: production code includes the test support {included}")
                continue
            target = owners.get(included)
            if target is None:
                problems.append(f"{path}: includes {included}, which belongs to no package")
                continue
            if target.name not in reached[owner.name]:
                problems.append(f"{path}: includes {included} of {target.name}, which {owner.name} "
                                f"does not reach through its DEPS")
                continue
            if target.name in layers and owner.name in layers and layers[target.name] > layers[owner.name]:
                if (path, included) in LAYER_ALLOWED:
                    allowed_seen.add((path, included))
                else:
                    problems.append(f"{path}: includes {included} of {target.name}, a layer above "
                                    f"{owner.name} in companion/README.md")
    for path, included in sorted(LAYER_ALLOWED - allowed_seen):
        problems.append(f"LAYER_ALLOWED lets {path} include {included}, which it no longer does "
                        f"across a layer: take the entry out")

    # Test support included by tests, fuzz targets, benchmarks and other test support.
    def check_links(path, links, what):
        for kind, included in includes(path):
            included = project_header(path, kind, included)
            if included is None:
                continue
            target = testing_target(included, owners.get(included))
            if target is not None and target not in links:
                problems.append(f"{path}: includes {included}: add qs_{target} to {what}")

    for path, owner in sorted(owners.items()):
        if owner is None or owner.name.startswith("testkit"):
            continue
        own = testing_target(path, owner)
        if own is not None:
            if own in packages:
                check_links(path, reached[own], f"the DEPS of {own}")
            else:
                check_links(path, reach(packages, [own]), f"the TESTING_DEPS of {owner.name}")
        elif re.search(r"_(test|fuzz)\.cpp$", path):
            start = [owner.name, owner.name + "_testing"] + sorted(owner.test_deps)
            check_links(path, reach(packages, start), f"the TEST_DEPS of {owner.name}")
    for name, sources, deps in benches:
        for path in sources:
            check_links(path, reach(packages, sorted(deps)), f"the DEPS of bench {name}")
    return problems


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


def check_readme(packages):
    problems = []
    lines = readme_lines()
    for name, package in sorted(packages.items()):
        if name in TEST_SUPPORT or package.dir.split(os.sep)[0] not in README_TOPS:
            continue
        reldir = os.path.relpath(os.path.join(root, package.dir), os.path.join(root, "companion"))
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
        elif listed != package.deps:
            missing = ", ".join(sorted(package.deps - listed)) or "-"
            extra = ", ".join(sorted(listed - package.deps)) or "-"
            problems.append(f"{name}: links but does not list: {missing}; lists but does not link: {extra}")
    return problems


def main():
    packages, benches, other_dirs = walk_cmake()
    if not packages:
        print(f"{root}: no CMakeLists.txt below makes a package")
        return 1
    owners = Owners(packages, other_dirs)
    problems = check_readme(packages) + check_includes(packages, benches, owners)
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
