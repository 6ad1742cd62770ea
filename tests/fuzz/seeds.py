#!/usr/bin/env python3
"""Writes the fuzzer's seed corpus: every report descriptor the tests use.

    tests/fuzz/seeds.py OUTPUT_DIR
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path[:0] = [os.path.join(ROOT, "tests", "oracle"), os.path.join(ROOT, "tools", "vslif1")]

import gen_corpus  # noqa: E402


def descriptors():
    # device.py needs umockdev's bindings only to build testbeds; its
    # descriptors are plain bytes, read here without importing it.
    namespace = {}
    with open(os.path.join(ROOT, "tools", "vslif1", "device.py")) as source:
        text = source.read()
    for name in ("SLIF1_DESCRIPTOR", "OTHER_DESCRIPTOR"):
        start = text.index(name + " = bytes([")
        end = text.index("])", start) + 2
        exec(text[start:end], namespace)
        yield namespace[name]
    yield from gen_corpus.REAL_WORLD
    yield from gen_corpus.malformed()
    odd = namespace["SLIF1_DESCRIPTOR"]
    yield from (odd + bytes(5000), odd[:-9], odd[:6] + odd[-17:], b"\xff" * 64,
                b"\xfe\xff\x00" + bytes(8), b"\xa1\x01" * 2000,
                b"\x05\x09\x19\x01\x2a\xff\xff\x75\x01\x96\xff\xff\x81\x02")


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for index, descriptor in enumerate(descriptors()):
        with open(os.path.join(out, "seed-%03d" % index), "wb") as f:
            f.write(descriptor)


if __name__ == "__main__":
    main()
