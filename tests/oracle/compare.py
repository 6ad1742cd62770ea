#!/usr/bin/env python3
"""Compares the records of oracle_wine and oracle_native, descriptor by
descriptor. Exit 1 and a diff per descriptor on any mismatch.

A malformed (M) descriptor that our parser refuses is no mismatch: Wine
accepts much that a device should not send.
"""
import difflib
import sys


def read_tags(path):
    tags = []
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line and not line.startswith("#"):
                tags.append((line[0], line[2:]))
    return tags


def read_blocks(path):
    blocks = {}
    current = None
    with open(path, newline=None) as f:
        for line in f:
            line = line.rstrip("\r\n")
            if line.startswith("why "):
                continue  # Wine's failure code; ours has none
            if line.startswith("desc "):
                current = int(line.split()[1])
                blocks[current] = []
            if current is None:
                raise SystemExit("%s: record before any descriptor: %r" % (path, line))
            blocks[current].append(line)
    return blocks


def main():
    corpus, wine_path, ours_path = sys.argv[1:4]
    tags = read_tags(corpus)
    wine = read_blocks(wine_path)
    ours = read_blocks(ours_path)
    mismatches = 0
    refused = 0
    for index, (tag, hex_bytes) in enumerate(tags):
        a = wine.get(index)
        b = ours.get(index)
        if a is None or b is None:
            print("descriptor %d: missing from %s" % (index, "wine" if a is None else "ours"))
            mismatches += 1
            continue
        if a == b:
            continue
        if tag == "M" and b[0].endswith(" fail"):
            refused += 1
            continue
        mismatches += 1
        print("=== descriptor %d (%s): %s" % (index, tag, hex_bytes))
        for line in difflib.unified_diff(a, b, "wine", "ours", n=1, lineterm=""):
            print(line)
    agreed = len(tags) - mismatches - refused
    print("oracle: %d descriptors, %d agree, %d malformed ones refused by ours only, "
          "%d differ" % (len(tags), agreed, refused, mismatches))
    return 1 if mismatches else 0


if __name__ == "__main__":
    sys.exit(main())
