"""Which emulated device init takes, what it writes there, and what it reports."""
import gc
import os

import pytest

from e2e_support import BLANK
from support import (DEVICE_INIT_FAILED, NO_INTERFACE, filtered_out, init_report,
                     module_key, not_opened)
from tools.vslif1 import device

from kvslif1_lite import kvengine



def identity(serial):
    return "KVE100221%s964" % serial


def test_init_takes_the_board_and_blanks_it(one_board, capfd):
    engine = kvengine()
    assert engine.init() is True
    assert one_board.settled() == [BLANK]
    assert capfd.readouterr().out == ""
    info = {key: engine.get_device_info(key) for key in (
        "firmware", "serial number", "device path", "vendor id", "product id",
        "digital", "analog")}
    assert info == {"firmware": "1.00", "serial number": identity("A1B2"),
                    "device path": "/dev/hidraw0", "vendor id": 7634, "product id": 4368,
                    "digital": 32, "analog": 3}
    key = module_key(engine)
    assert (key.steps, key.found, key.identity) == (1, 1, identity("A1B2"))


SLIF1_A = dict(serial="A1B2")
SLIF1_B = dict(serial="C3D4")


# Devices in the testbed (kind, node, fields), the filter text, and which of
# them init must take (None: nothing) after how many enumeration steps.
@pytest.mark.parametrize("devices, filter_text, taken, steps", [
    ([("board", 0, SLIF1_A), ("board", 1, SLIF1_B)], "", 0, 1),
    ([("board", 0, SLIF1_A), ("board", 1, SLIF1_B)], identity("C3D4"), 1, 2),
    ([("board", 0, SLIF1_A), ("board", 1, SLIF1_B)], identity("A1B2"), 0, 1),
    # Node order is numeric: hidraw2 comes before hidraw10.
    ([("board", 10, SLIF1_A), ("board", 2, SLIF1_B)], "", 1, 1),
    ([("decoy", 0, {}), ("unrelated", 1, {}), ("board", 2, SLIF1_A)], "", 2, 3),
    ([("decoy", 0, SLIF1_A), ("unrelated", 1, SLIF1_A)], "", None, 3),
    ([("board", 0, SLIF1_A), ("board", 1, SLIF1_B)], "KVE100221c3d4964", None, 3),
    ([("board", 0, SLIF1_A)], identity("A1B2") + " ", None, 2),
], ids=["first-of-two", "filter-second", "filter-first", "node-number-order",
        "decoys-passed-over", "decoys-only", "filter-wrong-case", "filter-longer"])
def test_device_selection(bed, devices, filter_text, taken, steps, capfd):
    makers = {"board": device.SliF1, "decoy": device.SliF1.decoy,
              "unrelated": device.SliF1.unrelated}
    boards = bed.add(*[makers[kind](node=node, **fields) for kind, node, fields in devices])
    boards = boards if isinstance(boards, list) else [boards]
    engine = kvengine(filter_text)

    assert engine.init() is (taken is not None)
    for index, board in enumerate(boards):
        assert board.settled() == ([BLANK] if index == taken else []), board.path
    key = module_key(engine)
    assert (key.steps, key.found) == (steps, int(taken is not None))
    if taken is not None:
        assert capfd.readouterr().out == ""
        assert engine.get_device_info("device path") == boards[taken].path
        assert engine.get_device_info("serial number") == identity(boards[taken].spec.serial)
    else:
        seen = sum(kind == "board" for kind, _, _ in devices)
        message = filtered_out(seen) if seen else NO_INTERFACE
        assert capfd.readouterr().out == init_report(message)
        assert engine.get_device_info("serial number") == ""


# Serials of the boards present, the filter text, which board init must take
# (None: none) and what "serial number" then reports: every character cut to
# its low eight bits, in the filter as in the identity.
@pytest.mark.parametrize("serials, filter_text, taken, reported", [
    (["\u00e9Z"], identity("\u00e9Z"), 0, identity("\u00e9Z")),
    (["\u00c3\u00a9"], identity("\u00e9"), None, None),
    (["\u00c3\u00a9", "\u00e9"], identity("\u00e9"), 1, identity("\u00e9")),
    (["\u00c3\u00a9", "\u00e9"], identity("\u00c3\u00a9"), 0, identity("\u00c3\u00a9")),
    (["\u0141B"], identity("\u0141B"), 0, identity("AB")),
    (["A\u0100B"], "KVE100221A", None, None),
    (["A\u0100B"], identity("A\u0100B"), 0, identity("A\0B")),
], ids=["latin1", "utf8-bytes-are-not-latin1", "latin1-beside-its-utf8-bytes",
        "utf8-bytes-beside-latin1", "above-latin1", "cut-at-a-zero-low-byte",
        "zero-low-byte"])
def test_identity_filters_beyond_ascii(bed, serials, filter_text, taken, reported, capfd):
    boards = bed.add(*[device.SliF1(serial=s, node=n) for n, s in enumerate(serials)])
    boards = boards if isinstance(boards, list) else [boards]
    engine = kvengine(filter_text)
    assert engine.init() is (taken is not None)
    for index, board in enumerate(boards):
        assert board.settled() == ([BLANK] if index == taken else []), board.path
    if taken is None:
        assert capfd.readouterr().out == init_report(filtered_out(len(serials)))
        return
    assert engine.get_device_info("serial number") == reported
    if "\0" not in reported:
        # What the board reports selects it again.
        again = kvengine(reported)
        assert again.init() is True
        assert again.get_device_info("device path") == boards[taken].path


def unopenable(bed, board):
    """The board's node becomes a folder: found by its ids, but it will not open."""
    bed.unlink_node(board)
    os.mkdir(os.path.join(bed.testbed.get_root_dir(), board.path.lstrip("/")))


# What is present (boards by serial, with "!" for one that will not open;
# "decoy" for a device with other ids), the filter, and the message of init's report.
@pytest.mark.parametrize("present, filter_text, message", [
    ([], "", NO_INTERFACE),
    (["decoy"], "", NO_INTERFACE),
    (["A1B2"], identity("C3D4"), filtered_out(1)),
    (["A1B2", "C3D4"], identity("E5F6"), filtered_out(2)),
    (["!A1B2"], "", not_opened("Is a directory")),
    # The board that would not open may be the one wanted: that comes first.
    (["C3D4", "!A1B2"], identity("A1B2"), not_opened("Is a directory")),
], ids=["nothing", "other-ids-only", "filtered-out", "two-filtered-out", "not-opened",
        "not-opened-beside-filtered-out"])
def test_init_says_why(bed, present, filter_text, message, capfd):
    for node, what in enumerate(present):
        if what == "decoy":
            bed.add(device.SliF1.decoy(node=node))
            continue
        board = bed.add(device.SliF1(serial=what.lstrip("!"), node=node))
        if what.startswith("!"):
            unopenable(bed, board)
    engine = kvengine(filter_text)
    assert engine.init() is False
    assert capfd.readouterr().out == init_report(message)
    # Discovery's own results are as they always were.
    key = module_key(engine)
    assert (key.steps, key.found) == (len(present) + 1, 0)


def test_storage_unavailable_with_a_board(one_board, monkeypatch, capfd):
    # The board is taken and blanked all the same, and show_me reaches it.
    monkeypatch.delenv("HOME")
    engine = kvengine()
    assert engine.init() is False
    assert capfd.readouterr().out == ("Error: can't access the storage directory!"
                                      + init_report(DEVICE_INIT_FAILED))
    engine.set_gear(3)
    engine.show_me()
    assert [report[2] for report in one_board.settled()] == [0x20, 0x33]


def test_rejected_identity_leaves_its_traces(bed, capfd):
    # The filter turns the board down: its path and its identity stay on record.
    board = bed.add(device.SliF1(serial="A1B2", node=3))
    engine = kvengine("kve100221a1b2964")
    assert engine.init() is False
    assert engine.get_device_info("device path") == "/dev/hidraw3"
    assert engine.get_device_info("serial number") == ""
    assert module_key(engine).identity == identity("A1B2")
    assert board.settled() == []


def test_second_init_after_success_writes_nothing(one_board, capfd):
    engine = kvengine()
    assert engine.init() is True
    assert one_board.wait(1) == [BLANK]
    assert engine.init() is True
    assert one_board.settled() == [BLANK]
    assert capfd.readouterr().out == ""


def test_board_plugged_in_after_a_failed_init(bed, capfd):
    engine = kvengine()
    assert engine.init() is False
    assert capfd.readouterr().out == init_report(NO_INTERFACE)
    board = bed.add(device.SliF1(serial="A1B2"))
    assert engine.init() is True
    assert board.settled() == [BLANK]
    key = module_key(engine)
    assert (key.steps, key.found) == (1, 1)
    assert capfd.readouterr().out == ""


def test_destruction_blanks_once_and_lets_go(one_board, capfd):
    engine = kvengine()
    engine.init()
    engine.set_gear(3)
    engine.set_rpm_led(1, 1)
    engine.show_me()
    assert len(one_board.wait(2)) == 2
    del engine
    gc.collect()
    reports = one_board.settled()
    assert len(reports) == 3 and reports[2] == BLANK
    # The node is free again: a new engine takes the same board.
    again = kvengine()
    assert again.init() is True
    assert one_board.wait(4)[3] == BLANK
