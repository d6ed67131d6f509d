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

With --files the same check runs between the files themselves, a source
and the header of its name (name.cpp, name.hpp) counted as one: a loop
there (a.cpp includes b.hpp, b.cpp includes a.hpp) ties two units together
as a loop between folders ties two layers.

Usage: tools/include_graph.py [--files] [--dot] [ROOT]. --dot prints the
graph for Graphviz instead of checking it; ROOT is the repository (default:
the one this script lies in).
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


def unit_of(folder, name):
    """The file's unit: its folder and its name without the suffixes, so
    that name.cpp, name.hpp and a generated name.hpp.in are one node."""
    stem = name[:-3] if name.endswith(".in") else name
    return folder + "/" + os.path.splitext(stem)[0]


def build_graph(root, by_file=False):
    """{node: {included node: [(file, include)]}}, a node being a folder
    (by_file: a unit, unit_of), and the includes that name no file of the
    tree (system headers are written with <>)."""
    names = {}
    for folder in folders(root):
        for name in files_of(root, folder):
            names.setdefault(name, []).append(folder)
            if name.endswith(".in"):
                names.setdefault(name[:-3], []).append(folder)
    node = unit_of if by_file else (lambda folder, name: folder)
    graph = {}
    for folder in folders(root):
        for name in files_of(root, folder):
            graph.setdefault(node(folder, name), {})
    problems = []
    for folder in folders(root):
        for name in files_of(root, folder):
            with open(os.path.join(root, folder, name), encoding="utf-8", errors="replace") as source:
                text = source.read()
            for included in INCLUDE.findall(text):
                base = os.path.basename(included)
                owners = names.get(base, [])
                if folder in owners:
                    if by_file and unit_of(folder, base) != unit_of(folder, name):
                        graph[unit_of(folder, name)].setdefault(unit_of(folder, base), []).append((name, included))
                    continue
                if not owners:
                    problems.append(f"{folder}/{name}: includes \"{included}\", which no folder of the tree holds")
                    continue
                if len(owners) > 1:
                    problems.append(f"{folder}/{name}: includes \"{included}\", which {', '.join(owners)} all hold")
                    continue
                graph[node(folder, name)].setdefault(node(owners[0], base), []).append((name, included))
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
    by_file = "--files" in argv
    rest = [arg for arg in argv if arg not in ("--dot", "--files")]
    root = rest[0] if rest else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    graph, problems = build_graph(root, by_file)
    kind = "files" if by_file else "folders"
    if dot:
        print("digraph includes {")
        for folder in sorted(graph):
            for target in sorted(graph[folder]):
                print(f'  "{folder}" -> "{target}";')
        print("}")
        return 0
    for component in cycles(graph):
        members = set(component)
        problems.append(f"{kind} that include each other: " + ", ".join(component))
        for folder in component:
            for target, uses in sorted(graph[folder].items()):
                if target in members:
                    shown = ", ".join(f"{name} ({included})" for name, included in uses[:4])
                    more = f" and {len(uses) - 4} more" if len(uses) > 4 else ""
                    problems.append(f"  {folder} -> {target}: {shown}{more}")
    for source, target in FORBIDDEN:
        for node, edges in graph.items():
            if node.split("/")[0] != source and node != source:
                continue
            for included_node, uses in edges.items():
                if included_node.split("/")[0] == target or included_node == target:
                    for name, included in uses:
                        problems.append(f"{source}/{name}: includes \"{included}\" of {target}/")
    for problem in problems:
        print(problem, file=sys.stderr)
    if problems:
        print("include graph: the layers must run one way (docs/contributing.md)", file=sys.stderr)
        return 1
    print(f"include graph: {len(graph)} {kind}, no cycle between them, nothing of launcher/ in packer/ or unpack/")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
