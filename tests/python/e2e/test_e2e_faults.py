"""Faults of the boards and their nodes: unplugged while streaming, a node this
user may not open, two boards in one process, a crowd of other HID devices."""
import fcntl
import json
import os
import struct
import subprocess
import sys
import termios
import time

import pytest

from e2e_support import BLANK, write_syscalls
from support import UDEV_HINT, child_environment, init_report, limit, module_key, not_opened
from tools.vslif1 import device

from kvslif1_lite import kvengine


def identity(serial):
    return "KVE100221%s964" % serial


def frame(engine, n):
    engine.set_gear(n % 10)
    engine.set_rpm_led(n % 15 + 1, 1)
    engine.set_left_panel("%04d" % (n % 10000))
    engine.show_me()


def test_unplugged_while_streaming_then_back(bed, capfd):
    spec = device.SliF1(serial="A1B2", node=0)
    board = bed.add(spec)
    engine = kvengine()
    assert engine.init() is True
    for n in range(200):
        frame(engine, n)
    assert len(board.settled()) == 201

    board.reader.close()  # unplugged mid-stream
    before = write_syscalls()
    started = time.monotonic()
    frame(engine, 200)  # this write fails and marks the board gone
    after_first = write_syscalls()
    for n in range(201, 2201):
        frame(engine, n)
    elapsed = time.monotonic() - started
    # One failed write, then none at all: nothing blocks, nothing is retried.
    assert (after_first - before, write_syscalls() - after_first) == (1, 0)
    assert elapsed < limit(2)
    assert engine.init() is True  # the object still counts as initialised
    assert capfd.readouterr().out == ""

    # Back again, as the kernel brings it back: a new sysfs entry and node.
    device.remove_device(bed.testbed, spec)
    back = bed.add(device.SliF1(serial="A1B2", node=1))
    again = kvengine()
    assert again.init() is True
    frame(again, 7)
    del engine  # the old engine knows its board is gone: it sends nothing more
    seventh = bytearray(BLANK)
    seventh[2], seventh[10], seventh[29:33] = 0x37, 1, b"0007"
    assert back.settled() == [BLANK, bytes(seventh)]
    assert capfd.readouterr().out == ""


# The report goes to standard output, the outcome to standard error.
DENIED = """
import json, sys, kvslif1_lite
engine = kvslif1_lite.kvengine()
found = engine.init()
sys.stderr.write(json.dumps([found, engine.get_device_info("device path")]))
"""


@pytest.mark.parametrize("later_board", [True, False], ids=["then-a-board", "alone"])
def test_node_this_user_may_not_open(bed, tmp_path, later_board):
    denied = bed.add(device.SliF1(serial="A1B2", node=0))
    good = bed.add(device.SliF1(serial="C3D4", node=1)) if later_board else None
    node = os.path.join(bed.testbed.get_root_dir(), "dev", "hidraw0")
    os.chmod(node, 0)
    command = [sys.executable, "-c", DENIED]
    if os.geteuid() == 0:
        # root opens any node: without these capabilities it cannot.
        command = ["setpriv", "--bounding-set=-dac_override,-dac_read_search"] + command
    runtime = tmp_path / "runtime"
    runtime.mkdir()
    done = subprocess.run(command, env=child_environment(testbed=True,
                                                         XDG_RUNTIME_DIR=str(runtime)),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True, timeout=limit(60))
    assert done.returncode == 0, done.stderr
    found, path = json.loads(done.stderr)
    report = done.stdout
    assert denied.settled() == []
    if later_board:
        assert (found, path, report) == (True, "/dev/hidraw1", "")
        assert good.settled() == [BLANK, BLANK]  # taken, then let go
    else:
        assert found is False
        assert report == init_report(not_opened("Permission denied", UDEV_HINT))


def test_two_engines_two_boards_each_its_own(bed, capfd):
    first, second = bed.add(device.SliF1(serial="A1B2", node=0),
                            device.SliF1(serial="C3D4", node=1))
    engines = {"first": kvengine(identity("C3D4")), "second": kvengine(identity("A1B2"))}
    assert engines["first"].init() is True and engines["second"].init() is True
    assert engines["first"].get_device_info("device path") == "/dev/hidraw1"
    assert engines["second"].get_device_info("device path") == "/dev/hidraw0"
    for n in range(50):
        engines["first"].set_gear(1)
        engines["first"].show_me()
        engines["second"].set_gear(2)
        engines["second"].show_me()
    del engines["first"]
    gear_of = {report[2] for report in first.settled()[1:]}
    assert gear_of == {0x32}
    reports = second.settled()
    assert len(reports) == 52 and {r[2] for r in reports[1:-1]} == {0x31}
    assert reports[-1] == BLANK  # the first engine let go of its board only
    assert capfd.readouterr().out == ""


def unread_bytes(testbed, path):
    """What was written to a node and not yet read from its other end."""
    pending = fcntl.ioctl(testbed.get_dev_fd(path), termios.FIONREAD, struct.pack("i", 0))
    return struct.unpack("i", pending)[0]


def test_fifty_other_devices_before_the_board(bed, capfd):
    others = [device.SliF1.unrelated(node=n, serial="K%04d" % n) for n in range(25)] + \
             [device.SliF1.decoy(node=n, serial="D%04d" % n) for n in range(25, 50)]
    device.add_devices(bed.testbed, others)
    board = bed.add(device.SliF1(serial="A1B2", node=50))
    engine = kvengine()
    assert engine.init() is True
    assert engine.get_device_info("device path") == "/dev/hidraw50"
    assert module_key(engine).steps == 51
    engine.show_me()
    assert board.settled() == [BLANK, BLANK]
    # The module writes synchronously: anything sent elsewhere is waiting there now.
    assert [unread_bytes(bed.testbed, other.path) for other in others] == [0] * 50
    assert capfd.readouterr().out == ""
