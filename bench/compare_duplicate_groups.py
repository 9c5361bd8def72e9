#!/usr/bin/env python3
"""Reads each tool's output into a set of groups (sets of real paths) and compares them.

usage: compare_duplicate_groups.py EXPECTED.json KIND:FILE...
KIND is blank (groups separated by blank lines: ours, jdupes, fdupes), rdfind or rmlint.
"""
import json
import os
import sys


def blank_separated(path):
    groups, cur = [], []
    with open(path, encoding="utf-8", errors="surrogateescape") as f:
        for line in f:
            line = line.rstrip("\n")
            if line:
                cur.append(line)
            elif cur:
                groups.append(cur)
                cur = []
    if cur:
        groups.append(cur)
    return groups


def rdfind(path):
    by_id = {}
    with open(path, encoding="utf-8", errors="surrogateescape") as f:
        for line in f:
            if line.startswith("#") or not line.strip():
                continue
            parts = line.rstrip("\n").split(" ", 7)
            by_id.setdefault(abs(int(parts[1])), []).append(parts[7])
    return [g for g in by_id.values() if len(g) > 1]


def rmlint(path):
    with open(path) as f:
        data = json.load(f)
    by_digest = {}
    for e in data:
        if e.get("type") == "duplicate_file":
            key = e.get("digest") or e.get("checksum")
            by_digest.setdefault(key, []).append(e["path"])
    return [g for g in by_digest.values() if len(g) > 1]


def normalise(groups):
    return {frozenset(os.path.realpath(p) for p in g) for g in groups}


def main():
    with open(sys.argv[1]) as f:
        expected = normalise(json.load(f))
    ok = True
    for arg in sys.argv[2:]:
        kind, path = arg.split(":", 1)
        reader = {"blank": blank_separated, "rdfind": rdfind, "rmlint": rmlint}[kind]
        got = normalise(reader(path))
        same = got == expected
        ok &= same
        print(f"{os.path.basename(path)}: {len(got)} groups, {sum(len(g) for g in got)} files, "
              f"{'same groups as expected' if same else 'DIFFERENT: %d missing, %d extra' % (len(expected - got), len(got - expected))}")
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
