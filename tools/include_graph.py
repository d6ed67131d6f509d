#!/usr/bin/env python3
"""The include graph of the tree, by folder, and the rules it must keep.

Every `#include "name"` of a source folder is resolved to the folder that
holds `name` (its own folder first, as the compiler looks; a generated
header by the template it is made from, `name.in`), which gives an edge
from folder to folder. The check fails when

  - folders include each other, directly or round a longer loop: the
    layers run one way (docs/contributing.md draws them), or
  - packer/ includes anything of launcher/: molvex-pack shares with the
    launcher only what format/ and unpack/ hold; nor may unpack/, which
    both link, include anything of either.

Usage: tools/include_graph.py [--dot] [ROOT]. --dot prints the folder graph
for Graphviz instead of checking it; ROOT is the repository (default: the
one this script lies in).
"""

import os
import re
import sys

# The folders of the project's own code; below tests/ each folder is one
# node of its own.
SOURCE_FOLDERS = ["format", "unpack", "templates", "supervision", "launcher", "packer", "bench", "fuzz"]
TESTS = "tests"
SUFFIXES = (".cpp", ".hpp", ".h", ".c", ".S", ".in")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)
# Pairs (from, to) that must not occur whatever else holds.
FORBIDDEN = [("packer", "launcher"), ("unpack", "launcher"), ("unpack", "packer")]


def folders(root):
    found = [name for name in SOURCE_FOLDERS if os.path.isdir(os.path.join(root, name))]
    tests = os.path.join(root, TESTS)
    if os.path.isdir(tests):
        found += sorted(TESTS + "/" + name for name in os.listdir(tests) if os.path.isdir(os.path.join(tests, name)))
    return found


def files_of(root, folder):
    """The source files directly in folder (its subfolders are not its)."""
    path = os.path.join(root, folder)
    return sorted(name for name in os.listdir(path)
                  if name.endswith(SUFFIXES) and os.path.isfile(os.path.join(path, name)))


def build_graph(root):
    """{folder: {included folder: [(file, include)]}} and the includes that
    name no file of the tree (system headers are written with <>)."""
    names = {}
    for folder in folders(root):
        for name in files_of(root, folder):
            names.setdefault(name, []).append(folder)
            if name.endswith(".in"):
                names.setdefault(name[:-3], []).append(folder)
    graph = {folder: {} for folder in folders(root)}
    problems = []
    for folder in graph:
        for name in files_of(root, folder):
            with open(os.path.join(root, folder, name), encoding="utf-8", errors="replace") as source:
                text = source.read()
            for included in INCLUDE.findall(text):
                base = os.path.basename(included)
                owners = names.get(base, [])
                if folder in owners:
                    continue
                if not owners:
                    problems.append(f"{folder}/{name}: includes \"{included}\", which no folder of the tree holds")
                    continue
                if len(owners) > 1:
                    problems.append(f"{folder}/{name}: includes \"{included}\", which {', '.join(owners)} all hold")
                    continue
                graph[folder].setdefault(owners[0], []).append((name, included))
    return graph, problems


def cycles(graph):
    """The strongly connected components of more than one folder (Tarjan)."""
    index, low, on_stack, stack, found = {}, {}, set(), [], []

    def visit(node):
        index[node] = low[node] = len(index)
        stack.append(node)
        on_stack.add(node)
        for target in sorted(graph[node]):
            if target not in index:
                visit(target)
                low[node] = min(low[node], low[target])
            elif target in on_stack:
                low[node] = min(low[node], index[target])
        if low[node] == index[node]:
            component = []
            while True:
                member = stack.pop()
                on_stack.discard(member)
                component.append(member)
                if member == node:
                    break
            if len(component) > 1:
                found.append(sorted(component))

    for node in sorted(graph):
        if node not in index:
            visit(node)
    return found


def main(argv):
    dot = "--dot" in argv
    rest = [arg for arg in argv if arg != "--dot"]
    root = rest[0] if rest else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    graph, problems = build_graph(root)
    if dot:
        print("digraph includes {")
        for folder in sorted(graph):
            for target in sorted(graph[folder]):
                print(f'  "{folder}" -> "{target}";')
        print("}")
        return 0
    for component in cycles(graph):
        members = set(component)
        problems.append("folders that include each other: " + ", ".join(component))
        for folder in component:
            for target, uses in sorted(graph[folder].items()):
                if target in members:
                    shown = ", ".join(f"{name} ({included})" for name, included in uses[:4])
                    more = f" and {len(uses) - 4} more" if len(uses) > 4 else ""
                    problems.append(f"  {folder} -> {target}: {shown}{more}")
    for source, target in FORBIDDEN:
        for name, included in graph.get(source, {}).get(target, []):
            problems.append(f"{source}/{name}: includes \"{included}\" of {target}/")
    for problem in problems:
        print(problem, file=sys.stderr)
    if problems:
        print("include graph: the layers must run one way (docs/contributing.md)", file=sys.stderr)
        return 1
    print(f"include graph: {len(graph)} folders, no cycle between them, nothing of launcher/ in packer/ or unpack/")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
