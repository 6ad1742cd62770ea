"""The shared-memory games as a program: files in a temporary shm folder,
written as a Linux bridge program would, and the reports a virtual SLI-F1
receives."""
import os
import struct
import time

import pytest

from bridge_support import (boards, displays, limit, start_bridge,  # noqa: F401
                            wait_for_display)
from shm_images import (AC_NAMES, RF2_NAMES, acc_pages, bridge_file, ibt_file, iracing_image,
                        iracing_values, lmu_data, r3e_image, rf2_maps)

pytestmark = pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")

IRACING_FILE = "IRSDKMemMapFileName"
# The games driven end to end here.
SHM_END_TO_END = ("ac", "acc", "iracing", "rf2", "lmu", "r3e")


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


def only_shared_memory(tmp_path):
    """A config enabling the shared-memory games alone: auto mode binds no
    UDP port another program on this machine may hold."""
    path = tmp_path / "shm-only.toml"
    path.write_text('[games]\nenabled = %s\n' % list(SHM_END_TO_END).__repr__().replace("'", '"'))
    return str(path)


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
    bridge = ready(start_bridge("--game", "auto", "--shm-dir", str(shm), "--config",
                                only_shared_memory(tmp_path), listen=False), board)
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


def test_r3e_drives_the_board_refuses_an_unknown_version_and_blanks_when_removed(
        boards, start_bridge, tmp_path):
    shm = tmp_path / "shm"
    shm.mkdir()
    board = boards.plug()
    bridge = ready(start_bridge("--game", "r3e", "--shm-dir", str(shm), listen=False), board)
    put(shm, "$R3E", r3e_image((3, 5)))
    shown = wait_for_display(board, lambda d: d.gear.char == "3")
    assert shown.left_text == " 180"
    assert shown.rpm == lit(6)                            # 6000 of an upshift at 7000
    assert shown.warning == (True, False, True, False, False, False)   # limiter, ABS acting
    put(shm, "$R3E", r3e_image((3, 5), rpm=7050.0))       # the game's shift point
    wait_for_display(board, lambda d: d.rpm == lit(15) and d.gear.point)

    since = len(board.reports())
    put(shm, "$R3E", r3e_image((3, 5), menus=1))
    wait_for_display(board, lambda d: d.blank, since=since)
    put(shm, "$R3E", r3e_image((3, 9), gear=5))           # a layout from the future
    put(shm, "$R3E", r3e_image((2, 16), gear=4))          # and an old one, known
    wait_for_display(board, lambda d: d.gear.char == "4")
    assert not any(d.gear.char == "5" for d in displays(board))

    since = len(board.reports())
    os.unlink(os.path.join(str(shm), "$R3E"))
    wait_for_display(board, lambda d: d.blank, since=since)
    code, err = bridge.stop()
    assert code == 0, err


def test_r3e_unknown_version_is_named(boards, start_bridge, tmp_path):
    shm = tmp_path / "shm"
    shm.mkdir()
    put(shm, "$R3E", r3e_image((3, 9)))
    board = boards.plug()
    bridge = ready(start_bridge("--game", "r3e", "--shm-dir", str(shm), listen=False), board)
    bridge.wait_for_line("RaceRoom shared memory version 3.9 is not one this bridge knows")
    put(shm, "$R3E", r3e_image((3, 4), gear=2))
    wait_for_display(board, lambda d: d.gear.char == "2")
    assert all(d.blank for d in displays(board) if d.gear.char != "2")
    code, err = bridge.stop()
    assert code == 0, err
    assert err.count("version 3.9") == 1, err


def test_shared_memory_recorded_as_snapshots_replays_onto_the_board(boards, start_bridge,
                                                                    tmp_path):
    shm = tmp_path / "shm"
    shm.mkdir()
    recording = str(tmp_path / "acc.rec")
    board = boards.plug()
    bridge = ready(start_bridge("--game", "auto", "--shm-dir", str(shm), "--record", recording,
                                "--config", only_shared_memory(tmp_path), listen=False), board)
    put_acc(shm, packet=100, gear=4)
    wait_for_display(board, lambda d: d.gear.char == "3")
    put_acc(shm, packet=101, gear=6, speed_kmh=250.0)
    wait_for_display(board, lambda d: d.gear.char == "5")
    code, err = bridge.stop()
    assert code == 0, err

    with open(recording, "rb") as f:
        head = f.read(16)
    assert head == b"SLF1DREC" + struct.pack("<HH", 2, 4) + b"auto"
    before = len(board.reports())
    bridge = start_bridge("--replay", recording, "--config", only_shared_memory(tmp_path),
                          listen=False)
    code, err = bridge.wait()
    assert code == 0, err
    board.sync(timeout=limit(5))
    shown = [d for d in displays(board)[before:] if not d.blank]
    assert [d.gear.char for d in shown][:1] == ["3"] and shown[-1].gear.char == "5"
    assert shown[-1].left_text == " 250"


def test_an_ibt_file_plays_at_its_own_tick_rate(boards, start_bridge, tmp_path):
    # 90 records at 60 a second: 1.5 s of second gear, then third, then
    # fourth past the blink rpm.
    rows = [iracing_values(Gear=2, RPM=5500.0)] * 30 + [iracing_values(Gear=3)] * 30 \
        + [iracing_values(Gear=4, RPM=7100.0)] * 30
    path = tmp_path / "session.ibt"
    path.write_bytes(ibt_file(rows))
    board = boards.plug()
    started = time.monotonic()
    code, err = start_bridge("--replay", str(path), listen=False).wait()
    took = time.monotonic() - started
    assert code == 0, err
    assert took >= 89 / 60
    board.sync(timeout=limit(5))
    shown = [d for d in displays(board) if not d.blank]
    gears = [d.gear.char for d in shown]
    assert gears[0] == "2" and "3" in gears and gears[-1] == "4"
    assert any(d.rpm == lit(15) for d in shown if d.gear.char == "4")
    assert shown[0].left_text == " 144"


@pytest.mark.parametrize("odd", ["missing", "a-file"])
def test_a_shm_dir_that_is_no_folder_is_said_and_still_looked_for(boards, start_bridge,
                                                                    tmp_path, odd):
    shm = tmp_path / "shm"
    if odd == "a-file":
        shm.write_bytes(b"not a folder")
    board = boards.plug()
    bridge = ready(start_bridge("--game", "acc", "--shm-dir", str(shm), listen=False), board)
    bridge.wait_for_line("--shm-dir %s is not a folder" % shm)
    if odd == "a-file":
        shm.unlink()
    shm.mkdir()                           # the bridge program starts late
    put_acc(shm, packet=100, rpm=7000)
    wait_for_display(board, lambda d: d.gear.char == "3")
    code, err = bridge.stop()
    assert code == 0, err


def _live(game):
    """(file name, live content) pairs of each game, as its bridge program
    writes them; the pit limiter on in each."""
    from shm_images import ac_pages
    if game in ("ac", "acc"):
        pages = ac_pages(gear=3, speed_kmh=90.0) if game == "ac" else acc_pages()
        struct.pack_into("<i", pages[0], 248, 1)          # physics pitLimiterOn
        return [(name, bridge_file(page)) for name, page in zip(AC_NAMES, pages)]
    if game == "iracing":
        return [(IRACING_FILE, iracing_image([iracing_values()] * 3))]
    if game == "rf2":
        return list(zip(RF2_NAMES, rf2_maps(telemetry={"limiter": 1})))
    if game == "lmu":
        return [("LMU_Data", lmu_data(telemetry={"limiter": 1}))]
    return [("$R3E", r3e_image((3, 5)))]


# Gear, speed, the current lap time and the shift lights lit, from each
# game's image: ACC from its max rpm, iRacing from the car's own points,
# RaceRoom from its upshift rpm, the others from the rpm limit they state.
SHOWN = {"ac": ("2", "  90", "1.01.0", 8), "acc": ("3", " 180", "1.23.4", 8),
         "iracing": ("3", " 144", "1.15.5", 10), "rf2": ("4", " 144", "1.09.5", 11),
         "lmu": ("4", " 144", "1.09.5", 11), "r3e": ("3", " 180", "0.42.2", 6)}


@pytest.mark.parametrize("game", SHM_END_TO_END)
def test_each_game_from_no_file_to_zeroed_to_driving_to_removed(boards, start_bridge, tmp_path,
                                                                 game):
    shm = tmp_path / "shm"
    shm.mkdir()
    # Silence would blank the board only after a minute: a removed file must
    # blank it by itself.
    settings = tmp_path / "slow-blank.toml"
    settings.write_text("[display]\nblank_after = 60.0\n")
    board = boards.plug()
    bridge = ready(start_bridge("--game", game, "--shm-dir", str(shm), "--config", str(settings),
                                listen=False), board)
    files = _live(game)
    for name, data in files:              # the bridge program starts: zeroed files
        put(shm, name, bytes(len(data)))
    bridge.wait_for_line("shared memory found")
    for name, data in files:
        put(shm, name, data)
    gear, left, right, leds = SHOWN[game]
    # The zeroed files lit nothing: the first thing shown is the game's.
    assert wait_for_display(board, lambda d: not d.blank).gear.char == gear
    shown = wait_for_display(board, lambda d: d.gear.char == gear and d.right_text.strip())
    assert (shown.left_text, shown.right_text, shown.rpm) == (left, right, lit(leds))
    assert shown.warning[0]                                # the pit limiter

    since = len(board.reports())
    os.unlink(os.path.join(str(shm), files[0][0]))
    wait_for_display(board, lambda d: d.blank, since=since)
    code, err = bridge.stop()
    assert code == 0, err
