"""The shared-memory games as a program: files in a temporary shm folder,
written as a Linux bridge program would, and the reports a virtual SLI-F1
receives."""
import os
import struct

import pytest

from bridge_support import (boards, displays, limit, start_bridge,  # noqa: F401
                            wait_for_display)
from shm_images import (AC_NAMES, RF2_NAMES, acc_pages, bridge_file, iracing_image,
                        iracing_values, lmu_data, rf2_maps)

pytestmark = pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")

IRACING_FILE = "IRSDKMemMapFileName"
# The games driven end to end here.
SHM_END_TO_END = ("ac", "acc", "iracing", "rf2", "lmu")


def ready(bridge, board):
    assert len(board.wait_for(1, timeout=limit(10))) >= 1, "the bridge never took the board"
    return bridge


def put(folder, name, data):
    """Writes the file in place, as the game does through its mapping."""
    path = os.path.join(str(folder), name)
    mode = "r+b" if os.path.exists(path) else "wb"
    with open(path, mode) as f:
        f.write(data)


def put_acc(folder, **values):
    for name, page in zip(AC_NAMES, acc_pages(**values)):
        put(folder, name, bridge_file(page))


def lit(count):
    return (True,) * count + (False,) * (15 - count)


def test_acc_from_zeroed_files_to_driving_pause_and_removal(boards, start_bridge, tmp_path):
    shm = tmp_path / "shm"
    shm.mkdir()
    for name in AC_NAMES:                 # a bridge's files before the game runs
        put(shm, name, bytes(2048))
    board = boards.plug()
    bridge = ready(start_bridge("--game", "acc", "--shm-dir", str(shm), listen=False), board)

    put_acc(shm, packet=100, rpm=7000)
    shown = wait_for_display(board, lambda d: d.gear.char == "3")
    assert all(d.blank for d in displays(board)[:displays(board).index(shown)])
    shown = wait_for_display(board, lambda d: d.gear.char == "3" and d.right_text.strip())
    assert (shown.left_text, shown.right_text) == (" 180", "1.23.4")
    # ACC's max rpm (8000): LED 1 at 75%, all 15 at 97%.
    assert shown.rpm == lit(8)
    assert shown.warning == (True, True, False, False, True, False)   # limiter, TC, flag

    put_acc(shm, packet=101, rpm=7800)    # past the shift point: all lit, flashing
    wait_for_display(board, lambda d: d.rpm == lit(15) and d.gear.point)

    since = len(board.reports())
    put_acc(shm, packet=102, status=3)    # paused
    wait_for_display(board, lambda d: d.blank, since=since)

    put_acc(shm, packet=103, gear=6)
    wait_for_display(board, lambda d: d.gear.char == "5")
    since = len(board.reports())
    os.unlink(os.path.join(str(shm), AC_NAMES[1]))
    wait_for_display(board, lambda d: d.blank, since=since)
    code, err = bridge.stop()
    assert code == 0, err


def test_ac_files_are_not_shown_as_acc(boards, start_bridge, tmp_path):
    from shm_images import ac_pages
    shm = tmp_path / "shm"
    shm.mkdir()
    board = boards.plug()
    bridge = ready(start_bridge("--game", "auto", "--shm-dir", str(shm), listen=False), board)
    for name, page in zip(AC_NAMES, ac_pages(gear=3, speed_kmh=90.0)):
        put(shm, name, bridge_file(page))
    shown = wait_for_display(board, lambda d: d.gear.char == "2")
    assert shown.left_text == "  90"
    code, err = bridge.stop()
    assert code == 0, err


def test_iracing_appears_later_drives_the_board_and_blanks_in_the_garage(
        boards, start_bridge, tmp_path):
    shm = tmp_path / "shm"
    shm.mkdir()
    board = boards.plug()
    bridge = ready(start_bridge("--game", "iracing", "--shm-dir", str(shm), listen=False), board)

    image = iracing_image([iracing_values()] * 3)
    put(shm, IRACING_FILE, image)         # the sim starts after the bridge
    shown = wait_for_display(board, lambda d: d.gear.char == "3" and d.right_text.strip())
    assert (shown.left_text, shown.right_text) == (" 144", "1.15.5")
    assert shown.rpm == lit(10)           # the car's own lights: 6200 between shift and last
    assert shown.warning == (True, False, True, False, False, False)   # limiter, ABS

    image = iracing_image([iracing_values(RPM=7100.0)] * 3, ticks=(13, 14, 15))
    put(shm, IRACING_FILE, image)         # past the blink rpm: all flash
    wait_for_display(board, lambda d: d.rpm == lit(15) and d.gear.point)

    since = len(board.reports())
    image = iracing_image([iracing_values(IsInGarage=True)] * 3, ticks=(16, 17, 18))
    put(shm, IRACING_FILE, image)
    wait_for_display(board, lambda d: d.blank, since=since)

    image = iracing_image([iracing_values(Gear=5)] * 3, ticks=(19, 20, 21))
    put(shm, IRACING_FILE, image)
    wait_for_display(board, lambda d: d.gear.char == "5")
    since = len(board.reports())
    struct.pack_into("<i", image, 4, 0)   # the sim closes: status not connected
    put(shm, IRACING_FILE, image)
    wait_for_display(board, lambda d: d.blank, since=since)
    code, err = bridge.stop()
    assert code == 0, err


def put_rf2(folder, **values):
    for name, data in zip(RF2_NAMES, rf2_maps(**values)):
        put(folder, name, data)


def test_rf2_torn_write_not_shown_pause_blanks_and_removal_blanks(boards, start_bridge,
                                                                   tmp_path):
    shm = tmp_path / "shm"
    shm.mkdir()
    put_rf2(shm, version=1)
    board = boards.plug()
    bridge = ready(start_bridge("--game", "rf2", "--shm-dir", str(shm), listen=False), board)
    shown = wait_for_display(board, lambda d: d.gear.char == "4" and d.right_text.strip())
    assert (shown.left_text, shown.right_text) == (" 144", "1.09.5")
    assert shown.rpm == lit(11)           # 8200 of a 9000 rpm limit

    put_rf2(shm, version=2, torn=True, telemetry={"gear": 2})   # a write in progress
    put_rf2(shm, version=3, telemetry={"gear": 3, "limiter": 1})
    shown = wait_for_display(board, lambda d: d.gear.char == "3")
    assert shown.warning[0]               # the pit limiter
    assert not any(d.gear.char == "2" for d in displays(board))

    since = len(board.reports())
    put_rf2(shm, version=4, phase=9)      # paused
    wait_for_display(board, lambda d: d.blank, since=since)
    put_rf2(shm, version=5, telemetry={"gear": 5})
    wait_for_display(board, lambda d: d.gear.char == "5")
    since = len(board.reports())
    os.unlink(os.path.join(str(shm), RF2_NAMES[0]))
    wait_for_display(board, lambda d: d.blank, since=since)
    code, err = bridge.stop()
    assert code == 0, err


def test_lmu_zeroed_then_driving_then_menu_then_gone(boards, start_bridge, tmp_path):
    shm = tmp_path / "shm"
    shm.mkdir()
    put(shm, "LMU_Data", bytes(505000))   # the bridge program's file, no game yet
    board = boards.plug()
    bridge = ready(start_bridge("--game", "lmu", "--shm-dir", str(shm), listen=False), board)
    put(shm, "LMU_Data", lmu_data(telemetry={"limiter": 1, "gear": 2}))
    shown = wait_for_display(board, lambda d: d.gear.char == "2")
    assert all(d.blank for d in displays(board)[:displays(board).index(shown)])
    shown = wait_for_display(board, lambda d: d.gear.char == "2" and d.warning[0])

    since = len(board.reports())
    put(shm, "LMU_Data", lmu_data(realtime=0, telemetry={"elapsed": 1001.0}))   # the monitor
    wait_for_display(board, lambda d: d.blank, since=since)
    put(shm, "LMU_Data", lmu_data(telemetry={"elapsed": 1002.0, "gear": 6}))
    wait_for_display(board, lambda d: d.gear.char == "6")
    since = len(board.reports())
    os.unlink(os.path.join(str(shm), "LMU_Data"))
    wait_for_display(board, lambda d: d.blank, since=since)
    code, err = bridge.stop()
    assert code == 0, err
