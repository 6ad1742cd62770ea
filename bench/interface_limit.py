# mypy: allow-untyped-calls
"""The hot path against the interface's own limit: one frame of 24 setters
and show_me, beside the same 24 calls to setters that parse the same
arguments and do nothing (bench/empty_calls.cpp) followed by os.write of a
54-byte report to the same node. Their ratio is what the module adds.

Run under umockdev-wrapper with the built module on PYTHONPATH:

    PYTHONPATH=build/site umockdev-wrapper /usr/bin/python3 bench/interface_limit.py \\
        [--empty PATH_TO_kv_empty_calls.abi3.so] [--frames N] [--limit 1.12]

Without --empty the empty setters are compiled here with g++. Prints the
best-of-rounds microseconds per frame of each and their ratio; with --limit,
exits 1 when the ratio is over it.
"""
import argparse
import functools
import importlib.machinery
import importlib.util
import os
import subprocess
import sys
import sysconfig
import tempfile
import timeit
from types import ModuleType
from typing import Any, Callable, List, Optional

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))

import kvslif1_lite  # noqa: E402
from tools.vslif1 import device  # noqa: E402

ROUNDS = 15


def load_empty(path: Optional[str]) -> ModuleType:
    if path is None:
        folder = tempfile.mkdtemp()
        path = os.path.join(folder, "kv_empty_calls.abi3.so")
        subprocess.run(["g++", "-shared", "-fPIC", "-O2", "-DPy_LIMITED_API=0x03070000",
                        "-I" + sysconfig.get_paths()["include"], "-o", path,
                        os.path.join(HERE, "empty_calls.cpp")], check=True)
    loader = importlib.machinery.ExtensionFileLoader("kv_empty_calls", path)
    spec = importlib.util.spec_from_file_location("kv_empty_calls", path, loader=loader)
    assert spec is not None
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


def frame(board: Any, send: Callable[[], object], i: List[int] = [0]) -> None:
    i[0] += 1
    on = i[0] % 16
    for led in range(1, 16):
        board.set_rpm_led(led, 1 if led <= on else 0)
    for led in range(1, 7):
        board.set_warning_led(led, i[0] & 1)
    board.set_gear(on % 6 + 1)
    board.set_left_panel("12.3")
    board.set_right_panel("1:23")
    send()


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--empty")
    parser.add_argument("--frames", type=int, default=2000)
    parser.add_argument("--limit", type=float)
    options = parser.parse_args()

    bed = device.make_testbed([device.SliF1(serial="A1B2")])
    # A helper process keeps the node's pty drained: a full one would block
    # the writer, which holds the interpreter's lock.
    reader = device.ReportReader(bed, device.node_path(0))
    engine = kvslif1_lite.kvengine()
    assert engine.init() is True, "no emulated board"
    node = os.open(device.node_path(0), os.O_WRONLY)
    empty = load_empty(options.empty).empty()
    write = functools.partial(os.write, node, bytes(54))

    def seconds(board: Any, send: Callable[[], object]) -> float:
        return timeit.timeit(lambda: frame(board, send), number=options.frames)

    # Short rounds taken in turn, the best of each kept: a change of load
    # falls on both, and a round that met it loses to one that did not.
    module = floor = float("inf")
    for _ in range(ROUNDS):
        module = min(module, seconds(engine, engine.show_me))
        floor = min(floor, seconds(empty, write))
    module *= 1e6 / options.frames
    floor *= 1e6 / options.frames
    ratio = module / floor
    reader.close()
    print("frame of 24 setters and show_me: %.2f us; empty setters and the write: %.2f us; "
          "ratio %.3f (%s)" % (module, floor, ratio, os.uname().machine), flush=True)
    if options.limit is not None and ratio > options.limit:
        print("over the limit of %.2fx" % options.limit)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
