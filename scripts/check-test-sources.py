#!/usr/bin/env python3
"""Every C++ source under tests/ that git tracks must end up in a program that CTest runs.

    python3 scripts/check-test-sources.py build      # a configured Ninja build folder

The programs are what `ctest --show-only=json-v1` names (the command itself, one of its
arguments or a program its environment names) and the peer programs that tests start (named to them by a compile definition that
holds a program's path in the build folder); a source counts when its object is linked into one
of them, directly or through a static library. Sources of the Windows build
(tests/platform/windows/, *_win.cpp) and of the Linux-side peers that only its tests start
(tests/wine/host-peers) are tested there, under wine, and fuzz entries
(LLVMFuzzerTestOneInput) are built by fuzzing builds, which replay their corpora through the
entries of the plain tests: both are only listed. Prints each source that no test program
carries and exits 1 when there is one.
"""
import json
import os
import re
import subprocess
import sys


def wine_host_peer_sources(root: str) -> set:
    """The sources of the Linux-side peers that only the wine tests start (tests/wine/host-peers)."""
    folder = os.path.join(root, "tests", "wine", "host-peers")
    try:
        text = open(os.path.join(folder, "CMakeLists.txt"), encoding="utf-8").read()
    except OSError:
        return set()
    names = {"CMAKE_CURRENT_SOURCE_DIR": folder}
    for name, value in re.findall(r"set\((\w+)\s+\$\{CMAKE_CURRENT_SOURCE_DIR\}/(\S+)\)", text):
        names[name] = os.path.join(folder, value)
    found = set()
    for name, rel in re.findall(r"\$\{(\w+)\}/([\w./-]+\.cpp)", text):
        if name in names:
            found.add(os.path.realpath(os.path.join(names[name], rel)))
    return found


def main() -> int:
    if len(sys.argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    build = os.path.abspath(sys.argv[1])
    ninja_file = os.path.join(build, "build.ninja")
    if not os.path.isfile(ninja_file):
        print(f"{ninja_file} is missing: configure the folder with -G Ninja first", file=sys.stderr)
        return 2

    shown = subprocess.run(["ctest", "--show-only=json-v1"], cwd=build, check=True, capture_output=True, text=True)
    run = set()
    for test in json.loads(shown.stdout).get("tests", []):
        for arg in test.get("command", []):
            if os.path.isfile(arg):
                run.add(os.path.realpath(arg))
        # Helper programs handed to a test through its environment (NAME=<program>).
        for prop in test.get("properties", []):
            if prop.get("name") == "ENVIRONMENT":
                for item in prop.get("value", []):
                    value = item.split("=", 1)[-1]
                    if os.path.isfile(value):
                        run.add(os.path.realpath(value))

    # Outputs of the build with their inputs (explicit and implicit), from the Ninja file.
    inputs = {}
    sources = {}  # object file -> source file
    text = open(ninja_file, encoding="utf-8").read().replace("$\n", " ")
    for line in text.splitlines():
        m = re.match(r"build (.+?): (\S+)(.*)$", line)
        if not m:
            continue
        outs = [o for o in m.group(1).split("|")[0].split() if o]
        rest = m.group(3).split("||")[0].replace("|", " ").split()
        rule = m.group(2)
        for out in outs:
            path = os.path.realpath(os.path.join(build, out.replace("$:", ":").replace("$ ", " ")))
            deps = [os.path.realpath(os.path.join(build, d)) for d in rest]
            inputs[path] = deps
            if rule.startswith("CXX_COMPILER") and deps:
                sources[path] = deps[0]

    # Peer programs that tests start, by the path a compile definition gives them.
    for path in re.findall(r'-D\w+=\\?"([^"\\]+)\\?"', text):
        path = os.path.realpath(path)
        if path in inputs and path.startswith(build + os.sep):
            run.add(path)

    carried = set()
    seen = set()
    stack = list(run)
    while stack:
        node = stack.pop()
        if node in seen:
            continue
        seen.add(node)
        if node in sources:
            carried.add(sources[node])
            continue
        for dep in inputs.get(node, []):
            if dep.endswith((".o", ".obj", ".a")):
                stack.append(dep)

    wine_peers = wine_host_peer_sources(root)
    tracked = subprocess.run(["git", "ls-files", "tests/*.cpp"], cwd=root, check=True, capture_output=True,
                             text=True).stdout.split()
    missing, windows, fuzz = [], [], []
    for rel in tracked:
        path = os.path.realpath(os.path.join(root, rel))
        if path in carried:
            continue
        if "/windows/" in rel or rel.endswith("_win.cpp") or path in wine_peers:
            windows.append(rel)
        elif "LLVMFuzzerTestOneInput" in open(path, encoding="utf-8", errors="replace").read():
            fuzz.append(rel)
        else:
            missing.append(rel)
    for rel in windows:
        print(f"windows build only: {rel}")
    for rel in fuzz:
        print(f"fuzzing build only: {rel}")
    for rel in missing:
        print(f"in no test program that ctest runs: {rel}")
    print(f"{len(tracked) - len(missing) - len(windows) - len(fuzz)} of {len(tracked)} test sources are in programs "
          "that ctest runs")
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main())
