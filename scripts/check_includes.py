#!/usr/bin/env python3
"""Include graph of the driver folders, and a check that it has no circle.

The driver's folders must depend on one another one way only: a folder that includes a header
of another folder may not be included back by it, directly or through a third folder, and no
header may include itself through others. The serial records (the port, the open handle, the
comm records) are a layer of their own below uart/: the UART layer works on the port record
without seeing the rest of serial/, and the records include nothing of the driver but the
platform. The check reads the #include "..." lines of every source and header under the driver
folders; paths are taken from the repository root, as the build's include path does, or else
from the including file's own folder.

    check_includes.py [--root DIR] [--graph]   # exit status 1 on a circle
    check_includes.py --self-test              # the check finds circles it must find
"""

import argparse
import os
import re
import sys
import tempfile

DRIVER_FOLDERS = ("platform", "card", "uart", "serial", "parallel", "library")
RECORDS = "serial records"
RECORD_HEADERS = ("serial/comm_records.h", "serial/serial_records.h")
UNITS = ("platform", "card", RECORDS, "uart", "serial", "parallel", "library")
SOURCE_SUFFIXES = (".h", ".cpp")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.MULTILINE)


def driver_files(root):
    files = []
    for folder in DRIVER_FOLDERS:
        base = os.path.join(root, folder)
        for directory, _, names in os.walk(base):
            for name in names:
                if name.endswith(SOURCE_SUFFIXES):
                    path = os.path.join(directory, name)
                    files.append(os.path.relpath(path, root).replace(os.sep, "/"))
    return sorted(files)


def resolve(root, including, target):
    """The repository path of an included file, or None when it lies outside the tree."""
    for candidate in (target, os.path.join(os.path.dirname(including), target)):
        normal = os.path.normpath(candidate).replace(os.sep, "/")
        if os.path.isfile(os.path.join(root, normal)):
            return normal
    return None


def unit_of(path):
    """The folder a file belongs to, or the records layer for the record headers."""
    if path in RECORD_HEADERS:
        return RECORDS
    return path.split("/", 1)[0]


def file_graph(root):
    graph = {}
    for path in driver_files(root):
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            text = f.read()
        targets = set()
        for target in INCLUDE.findall(text):
            resolved = resolve(root, path, target)
            if resolved is not None:
                targets.add(resolved)
        graph[path] = targets
    return graph


def unit_graph(files):
    """Unit -> {unit: [(including file, included file), ...]} between the driver's units."""
    units = {unit: {} for unit in UNITS}
    for path, targets in files.items():
        source = unit_of(path)
        for target in targets:
            destination = unit_of(target)
            if destination != source and destination in units:
                units[source].setdefault(destination, []).append((path, target))
    return units


def circles(graph):
    """Strongly connected components with more than one node, or a node that reaches itself."""
    index = {}
    low = {}
    stack = []
    on_stack = set()
    found = []
    counter = [0]

    def visit(node):
        # Iterative Tarjan: a deep include chain must not hit Python's recursion limit.
        work = [(node, iter(sorted(graph.get(node, ()))))]
        index[node] = low[node] = counter[0]
        counter[0] += 1
        stack.append(node)
        on_stack.add(node)
        while work:
            current, successors = work[-1]
            advanced = False
            for successor in successors:
                if successor not in index:
                    index[successor] = low[successor] = counter[0]
                    counter[0] += 1
                    stack.append(successor)
                    on_stack.add(successor)
                    work.append((successor, iter(sorted(graph.get(successor, ())))))
                    advanced = True
                    break
                if successor in on_stack:
                    low[current] = min(low[current], index[successor])
            if advanced:
                continue
            work.pop()
            if work:
                parent = work[-1][0]
                low[parent] = min(low[parent], low[current])
            if low[current] == index[current]:
                component = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    component.append(member)
                    if member == current:
                        break
                if len(component) > 1 or current in graph.get(current, ()):
                    found.append(sorted(component))

    for node in sorted(graph):
        if node not in index:
            visit(node)
    return found


def report(root, show_graph, out):
    files = file_graph(root)
    units = unit_graph(files)
    if show_graph:
        out.write("Include graph of the driver folders (folder -> folders it includes, with the "
                  "number of #include lines):\n")
        for unit in UNITS:
            targets = units[unit]
            listed = ", ".join(
                "%s (%d)" % (target, len(targets[target])) for target in sorted(targets))
            out.write("  %-14s -> %s\n" % (unit, listed if listed else "-"))
    problems = []
    unit_edges = {unit: set(targets) for unit, targets in units.items()}
    for component in circles(unit_edges):
        lines = ["folders include each other: " + " <-> ".join(component)]
        for unit in component:
            for target in sorted(units[unit]):
                if target in component:
                    for including, included in sorted(units[unit][target]):
                        lines.append("    %s includes %s" % (including, included))
        problems.append("\n".join(lines))
    for target in sorted(units[RECORDS]):
        if target != "platform":
            for including, included in sorted(units[RECORDS][target]):
                problems.append("the serial records include more than the platform: "
                                "%s includes %s" % (including, included))
    for component in circles(files):
        problems.append("files include each other: " + " <-> ".join(component))
    for problem in problems:
        out.write("include circle: %s\n" % problem)
    if not problems:
        out.write("No include circle between the driver folders.\n")
    return 1 if problems else 0


def self_test():
    """The check must see a folder circle, a file circle, and accept a one-way tree."""
    trees = {
        "one-way": ({"card/a.h": ['"platform/p.h"'], "serial/s.h": ['"card/a.h"'],
                     "platform/p.h": []}, 0),
        "folder circle": ({"card/a.h": ['"platform/p.h"'], "card/b.cpp": ['"serial/s.h"'],
                           "serial/s.h": ['"card/a.h"'], "platform/p.h": []}, 1),
        "folder circle through a third": ({"card/a.h": ['"uart/u.h"'], "uart/u.h": ['"serial/s.h"'],
                                           "serial/s.h": ['"card/c.h"'], "card/c.h": []}, 1),
        "file circle": ({"serial/x.h": ['"serial/y.h"'], "serial/y.h": ['"x.h"']}, 1),
        "uart on the records": ({"serial/serial_records.h": ['"platform/p.h"'],
                                 "uart/u.h": ['"serial/serial_records.h"'],
                                 "serial/s.cpp": ['"uart/u.h"'], "platform/p.h": []}, 0),
        "uart on more of serial": ({"serial/serial_records.h": [], "serial/s.h": [],
                                    "uart/u.cpp": ['"serial/s.h"'],
                                    "serial/s.cpp": ['"uart/u.h"'], "uart/u.h": []}, 1),
        "records above the platform": ({"serial/serial_records.h": ['"uart/u.h"'],
                                        "uart/u.h": []}, 1),
    }
    failures = 0
    for name, (tree, expected) in trees.items():
        with tempfile.TemporaryDirectory() as root:
            for path, includes in tree.items():
                os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
                with open(os.path.join(root, path), "w", encoding="utf-8") as f:
                    for include in includes:
                        f.write("#include %s\n" % include)
            with open(os.devnull, "w") as sink:
                result = report(root, False, sink)
        if result != expected:
            sys.stderr.write("self-test '%s': gave %d, expected %d\n" % (name, result, expected))
            failures += 1
    if failures == 0:
        print("self-test passed")
    return 1 if failures else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=os.path.join(os.path.dirname(__file__), ".."))
    parser.add_argument("--graph", action="store_true", help="print the folder graph")
    parser.add_argument("--self-test", action="store_true")
    args = parser.parse_args()
    if args.self_test:
        return self_test()
    return report(os.path.abspath(args.root), args.graph, sys.stdout)


if __name__ == "__main__":
    sys.exit(main())
