"""What a long session costs: resident memory and the arguments' reference
counts over a million setter calls, descriptors over a thousand engines."""
import gc
import json
import os
import subprocess
import sys

from e2e_support import BLANK
from support import child_environment, limit

from kvslif1_lite import kvengine

PAGE = os.sysconf("SC_PAGE_SIZE")


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * PAGE


def test_a_million_setter_calls_leave_memory_and_references_as_they_were(one_board):
    engine = kvengine()
    assert engine.init() is True
    # Objects made here, so that no other code holds them and their counts
    # tell what the module keeps.
    left, right, gear = "".join(["12", ".34"]), "".join(["1:", "23"]), "".join(["r", "1"])
    number = int("1133")  # beyond the small integers Python shares
    arguments = (left, right, gear, number)

    def calls(rounds):
        for n in range(rounds):
            engine.set_gear(gear)
            engine.set_rpm_led(n % 15 + 1, n & 1)
            engine.set_warning_led(n % 6 + 1, n & 1)
            engine.set_left_panel(left)
            engine.set_right_panel(right)
            engine.set_gear(number, number)
            engine.set_rpm_led(number, number)
            engine.set_warning_led(number, number)
            engine.set_left_panel(left)
            engine.set_right_panel(right)
            engine.show_me()

    calls(1000)  # warm up: caches and the allocator settle
    counts = [sys.getrefcount(a) for a in arguments]
    gc.collect()
    before = resident_bytes()
    calls(100000)  # a million setter calls, 100,000 sends
    gc.collect()
    grown = resident_bytes() - before
    assert [sys.getrefcount(a) for a in arguments] == counts
    # One byte kept per call would be a megabyte; the allocator's smallest
    # block would be 32.
    assert grown < 512 * 1024, "resident memory grew by %d bytes" % grown
    reports = one_board.settled()
    assert len(reports) == 1 + 101000 and reports[0] == BLANK


# Every init that opens a board waits 100 ms by design, with the interpreter
# lock held: the thousand cycles run in processes side by side.
CYCLES = """
import gc, json, os, sys, kvslif1_lite
def descriptors():
    return sorted(os.listdir("/proc/self/fd"))
gc.collect()
before = descriptors()
for _ in range(int(sys.argv[1])):
    engine = kvslif1_lite.kvengine()
    assert engine.init() is True
    engine.show_me()
    del engine
gc.collect()
sys.stderr.write(json.dumps([before, descriptors()]))
"""


def test_a_thousand_engines_leave_no_descriptor_open(one_board, tmp_path):
    processes, cycles = 5, 200
    children = []
    for n in range(processes):
        runtime = tmp_path / ("runtime%d" % n)
        runtime.mkdir()
        environment = child_environment(testbed=True, XDG_RUNTIME_DIR=str(runtime))
        children.append(subprocess.Popen(
            [sys.executable, "-c", CYCLES, str(cycles)], env=environment,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True))
    for child in children:
        out, err = child.communicate(timeout=limit(120))
        assert (child.returncode, out) == (0, ""), err
        before, after = json.loads(err)
        assert after == before
    # Each cycle took the board, sent once and blanked it on the way out,
    # every report whole whichever process wrote it.
    reports = one_board.settled()
    assert len(reports) == 3 * processes * cycles
    assert set(reports) == {BLANK}
