#!/usr/bin/env python3
"""Reads valgrind's XML report: every invalid access counts, leaks and
uninitialised values only where a frame of the module is on the stack."""
import sys
import xml.etree.ElementTree as ET

MODULE = "kvslif1_lite"
ALWAYS = {"InvalidRead", "InvalidWrite", "InvalidFree", "MismatchedFree", "Overlap",
          "InvalidMemPool", "FishyValue"}
IF_OURS = {"Leak_DefinitelyLost", "UninitValue", "UninitCondition", "SyscallParam",
           "ClientCheck"}


def main():
    root = ET.parse(sys.argv[1]).getroot()
    found = []
    for error in root.iter("error"):
        kind = error.findtext("kind")
        objects = [frame.findtext("obj") or "" for frame in error.iter("frame")]
        ours = any(MODULE in obj for obj in objects)
        if kind in ALWAYS or (kind in IF_OURS and ours):
            text = error.findtext("what") or error.findtext("xwhat/text") or kind
            functions = [frame.findtext("fn") or "?" for frame in error.iter("frame")][:12]
            found.append("%s: %s\n    %s" % (kind, text, "\n    ".join(functions)))
    for entry in found:
        print(entry)
    print("memcheck: %d finding(s)" % len(found))
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
