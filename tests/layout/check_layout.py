#!/usr/bin/env python3
"""Checks the shape of the source tree: no include cycle between modules (folders under
internal/) or between units (a .h with its .cc), no source file under internal/ past 600 lines,
nothing outside internal/db/ asking which database backend runs, no behaviour decided on an
error's message text, and no path literal in the HTTP transport (it reads the endpoint rows).

Usage: check_layout.py REPOSITORY_ROOT. Prints each finding and exits 1 when there is one."""

import os
import re
import sys

MAX_LINES = 600
INCLUDE = re.compile(r'^\s*#\s*include\s+"(internal/[^"]+)"')
MESSAGE_TEST = re.compile(r"\.message\s*(==|!=)|\.message\.(starts_with|ends_with|find|rfind|contains)\(")
PATH_LITERAL = re.compile(r'"/')
TRANSPORT = {"internal/api/http.cc", "internal/api/connections.cc", "internal/api/dispatch.cc",
             "internal/api/server.h"}


def sources(root):
    for folder, _, files in os.walk(os.path.join(root, "internal")):
        for name in sorted(files):
            if name.endswith((".cc", ".h")):
                path = os.path.join(folder, name)
                yield os.path.relpath(path, root)


def includes(root, path):
    with open(os.path.join(root, path), encoding="utf-8") as f:
        for line in f:
            m = INCLUDE.match(line)
            if m:
                yield m.group(1)


def module(path):  # internal/<module>/...
    return path.split("/")[1]


def unit(path):  # the header and its body are one unit
    return os.path.splitext(path)[0]


def cycles(graph):
    """Every strongly connected component of more than one node (Tarjan's algorithm)."""
    index, low, stack, on_stack, found = {}, {}, [], set(), []
    counter = [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on_stack.add(v)
        for w in sorted(graph.get(v, ())):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            component = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                component.append(w)
                if w == v:
                    break
            if len(component) > 1:
                found.append(sorted(component))

    for v in sorted(graph):
        if v not in index:
            visit(v)
    return found


def main():
    root = sys.argv[1]
    findings = []
    modules, units = {}, {}
    for path in sources(root):
        test = path.endswith("_test.cc") or "/testdata/" in path
        with open(os.path.join(root, path), encoding="utf-8") as f:
            lines = sum(1 for _ in f)
        if lines > MAX_LINES:
            findings.append(f"{path}: {lines} lines (at most {MAX_LINES})")
        if test:
            continue
        for inc in includes(root, path):
            if module(inc) != module(path):
                modules.setdefault(module(path), set()).add(module(inc))
            if unit(inc) != unit(path):
                units.setdefault(unit(path), set()).add(unit(inc))
        with open(os.path.join(root, path), encoding="utf-8") as f:
            for number, line in enumerate(f, 1):
                code = line.split("//", 1)[0]
                if module(path) != "db" and re.search(r"\bpostgres\(\)|OnPostgres\(", code):
                    findings.append(f"{path}:{number}: asks which backend runs")
                if MESSAGE_TEST.search(code):
                    findings.append(f"{path}:{number}: decides on an error's message text")
                if path in TRANSPORT and PATH_LITERAL.search(code):
                    findings.append(f"{path}:{number}: a path literal in the transport")
    for component in cycles(modules):
        findings.append("module cycle: " + " <-> ".join(component))
    for component in cycles(units):
        findings.append("file cycle: " + " <-> ".join(component))
    for finding in findings:
        print(finding)
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main())
