# mypy: allow-untyped-calls
"""Per-call cost of the module's hot path on a virtual SLI-F1, beside hidapi.

Run under umockdev-wrapper with the built module on PYTHONPATH:

    PYTHONPATH=build/site umockdev-wrapper /usr/bin/python3 bench/python_show_me.py

Each figure is the best of several rounds, in microseconds per call. The
device is a pty, so a write costs a system call and a copy into the pty; the
last row writes the same 54 bytes to the same node with os.write, the floor
for any Python binding. (python3-hid's open of a umockdev node fails here,
so it cannot stand beside us on the virtual board.)
"""
import os
import sys
import timeit
from typing import Callable, List

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

import kvslif1_lite  # noqa: E402
from tools.vslif1 import device  # noqa: E402

ROUNDS = 5
CALLS = 20000


def best_microseconds(statement: Callable[[], object]) -> float:
    timings = timeit.repeat(statement, number=CALLS, repeat=ROUNDS)
    return min(timings) / CALLS * 1e6


def frame(board: kvslif1_lite.kvengine, i: List[int] = [0]) -> None:
    i[0] += 1
    for led in range(1, 16):
        board.set_rpm_led(led, 1 if led <= i[0] % 16 else 0)
    board.set_warning_led(1, i[0] & 1)
    board.set_gear(i[0] % 6 + 1)
    board.set_left_panel("123")
    board.set_right_panel("1:23.4")
    board.show_me()


def main() -> None:
    if not device.in_mock_environment():
        sys.exit("run me under umockdev-wrapper")
    bed = device.make_testbed([device.SliF1()])
    with device.ReportReader(bed, device.node_path(0)):
        board = kvslif1_lite.kvengine()
        if not board.init():
            sys.exit("the virtual SLI-F1 was not taken")
        rows = [
            ("set_rpm_led", best_microseconds(lambda: board.set_rpm_led(3, 1))),
            ("set_gear", best_microseconds(lambda: board.set_gear(5))),
            ("set_left_panel", best_microseconds(lambda: board.set_left_panel("12.34"))),
            ("show_me", best_microseconds(board.show_me)),
            ("frame (21 setters + show_me)", best_microseconds(lambda: frame(board))),
        ]
        # The floor: the same 54 bytes written from Python straight to the node.
        report = bytes([0, 1]) + bytes(52)
        fd = os.open(device.node_path(0), os.O_WRONLY)
        rows.append(("os.write, same 54 bytes", best_microseconds(lambda: os.write(fd, report))))
        os.close(fd)
        del board
    for name, micro in rows:
        print("%-32s %8.2f us" % (name, micro))


if __name__ == "__main__":
    main()
