"""The bridge as a program: datagrams over loopback UDP, reports read back
from a virtual SLI-F1."""
import socket
import threading
import time

import pytest

from bridge_support import (ready, boards, displays, free_port, limit, start_bridge,  # noqa: F401
                            wait_for_display)
from slif1dash import record
from slif1dash.games import outgauge, synth

pytestmark = pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")

LIT = (True,) * 15
DARK = (False,) * 15


def f1_lap(pit_limiter=0, rev_lights=0x7, gear=4, speed=187, current_lap_ms=83456):
    return [
        synth.f1_session(speed_units=1),
        synth.f1_car_status(pit_limiter=pit_limiter, max_rpm=13000, idle_rpm=4000,
                            fuel_remaining_laps=10.0, fuel_in_tank=30.0, fuel_capacity=110.0),
        synth.f1_lap_data(current_lap_ms=current_lap_ms, last_lap_ms=90000, position=3),
        synth.f1_car_telemetry(speed=speed, gear=gear, rpm=9000, rev_lights=rev_lights),
    ]


BLANK_AFTER = 0.5   # the silence that blanks the board, in tests that wait for it


def short_blanking(tmp_path, extra=""):
    settings = tmp_path / "blanking.toml"
    settings.write_text("[display]\nblank_after = %s\n%s" % (BLANK_AFTER, extra))
    return ["--config", str(settings)]


def test_f1_telemetry_reaches_the_board_then_blanks_and_exits(boards, start_bridge, tmp_path):
    board = boards.plug()
    bridge = ready(start_bridge("--game", "f1", *short_blanking(tmp_path)), board)

    # The silence starts when the last datagram arrives, which is after this;
    # on a loaded machine the blanking may come before the checks below end.
    last_sent_before = time.monotonic()
    before = len(board.reports())
    bridge.send(*f1_lap(pit_limiter=1, rev_lights=0b111))
    shown = wait_for_display(board, lambda d: d.gear.char == "4", since=before)
    shown = wait_for_display(board, lambda d: d.right_text.strip(), since=before)
    assert shown.left_text == " 187"
    assert shown.right_text == "1.23.4"         # 1:23.4, the colon lights a point
    assert shown.rpm == (True,) * 3 + (False,) * 12
    assert shown.warning == (True, False, False, False, False, False)

    # The silence blanks the board, and not before its time.
    lit = next(n for n, d in enumerate(displays(board)) if n >= before and not d.blank)
    wait_for_display(board, lambda d: d.blank, timeout=4, since=lit + 1)
    assert time.monotonic() - last_sent_before >= BLANK_AFTER

    code, err = bridge.stop()
    assert code == 0, err
    board.sync(timeout=limit(5))                # the last report may still be on its way
    assert displays(board)[-1].blank
    assert "4 datagrams received, 0 skipped" in err


def test_shift_point_flashes_and_lights_the_gear_point(boards, start_bridge, tmp_path):
    settings = tmp_path / "settings.toml"
    settings.write_text('[cars.XRT]\nshift_rpm = 6000\n')
    board = boards.plug()
    bridge = ready(start_bridge("--game", "outgauge", "--config", str(settings)), board)

    stop = threading.Event()

    def drive():
        while not stop.is_set():
            bridge.send(synth.outgauge(rpm=6100.0, gear=4, speed=30.0, car="XRT"))
            time.sleep(1 / 60)

    sender = threading.Thread(target=drive)
    sender.start()
    try:
        wait_for_display(board, lambda d: d.rpm == LIT)
        time.sleep(1.0)
    finally:
        stop.set()
        sender.join()
    states = [d.rpm for d in displays(board) if d.gear.char == "3"]
    flips = sum(1 for a, b in zip(states, states[1:]) if a != b)
    assert set(states) == {LIT, DARK}
    assert 5 <= flips <= 12          # 4 Hz: 8 changes a second
    assert all(d.gear.point for d in displays(board) if d.gear.char == "3")
    assert bridge.stop()[0] == 0


def test_garbage_is_counted_and_never_stops_the_bridge(boards, start_bridge):
    board = boards.plug()
    bridge = ready(start_bridge("--game", "outgauge", "--verbose"), board)
    bridge.send(b"", b"\xff" * 91, b"\x00" * 97, bytes(range(256)) * 4,
                synth.outgauge(gear=0, speed=5.0))
    shown = wait_for_display(board, lambda d: d.gear.char == "r")
    assert shown.left_text == "  18"
    code, err = bridge.stop(sig=__import__("signal").SIGINT)
    assert code == 0, err
    assert "outgauge: truncated 2" in err and "outgauge: wrong size 2" in err
    assert err.count("skipped a ") == 4      # each reported as it came


def test_pit_limiter_and_warnings_from_outgauge(boards, start_bridge):
    board = boards.plug()
    bridge = ready(start_bridge("--game", "outgauge"), board)
    lights = outgauge.DL_PITSPEED | outgauge.DL_ABS
    bridge.send(synth.outgauge(gear=2, speed=16.0, dash_lights=lights, show_lights=lights,
                               fuel=0.05))
    shown = wait_for_display(board, lambda d: any(d.warning))
    assert shown.warning == (True, False, True, True, False, False)
    assert (shown.gear.char, shown.left_text) == ("1", "  58")
    assert bridge.stop()[0] == 0


def test_unplug_and_replug_mid_session(boards, start_bridge):
    first = boards.plug()
    bridge = ready(start_bridge("--game", "outgauge"), first)
    stop = threading.Event()

    def drive():
        while not stop.is_set():
            bridge.send(synth.outgauge(gear=6, speed=50.0))
            time.sleep(1 / 60)

    sender = threading.Thread(target=drive)
    sender.start()
    try:
        wait_for_display(first, lambda d: d.gear.char == "5")
        boards.unplug(first)
        bridge.wait_for_line("board unplugged")
        assert bridge.process.poll() is None    # the bridge goes on without a board
        plugged = time.monotonic()
        second = boards.plug(serial="C3D4")
        wait_for_display(second, lambda d: d.gear.char == "5", timeout=5)
        assert time.monotonic() - plugged <= limit(2.0)    # the scan finds it in 0.5 s
    finally:
        stop.set()
        sender.join()
    code, err = bridge.stop()
    assert code == 0, err
    assert "board unplugged" in err and "KVE100221C3D4964" in err


def test_no_board_yet_then_plugged_in(boards, start_bridge):
    bridge = start_bridge("--game", "outgauge")
    bridge.wait_for_line("listening on")
    bridge.send(synth.outgauge(gear=3, speed=10.0))
    bridge.wait_for_line("has the board")
    board = boards.plug()
    plugged = time.monotonic()
    while time.monotonic() - plugged < limit(3) \
            and not any(d.gear.char == "2" for d in displays(board)):
        bridge.send(synth.outgauge(gear=3, speed=10.0))
        time.sleep(0.05)
    assert time.monotonic() - plugged <= limit(2.0)
    assert bridge.stop()[0] == 0


def test_port_in_use_is_refused_with_a_way_out(boards, start_bridge):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as holder:
        holder.bind(("127.0.0.1", 0))
        port = holder.getsockname()[1]
        bridge = start_bridge("--game", "f1", port=port)
        code, err = bridge.wait()
    assert code == 1
    assert "UDP port %d is already in use" % port in err
    assert "--listen HOST:PORT" in err


def test_record_then_replay_shows_the_same(boards, start_bridge, tmp_path):
    recording = tmp_path / "lap.slf1rec"
    board = boards.plug()
    bridge = ready(start_bridge("--game", "f1", "--record", str(recording)), board)
    for datagram in f1_lap(gear=2, speed=95, current_lap_ms=61234):
        bridge.send(datagram)
        time.sleep(0.05)
    wait_for_display(board, lambda d: d.gear.char == "2" and d.left_text == "  95")
    assert bridge.stop()[0] == 0
    live = [d for d in displays(board) if not d.blank][-1]

    before = len(board.reports())
    replayed = start_bridge("--replay", str(recording), "--speed", "2", listen=False)
    code, err = replayed.wait()
    assert code == 0, err
    board.sync(timeout=limit(5))
    again = displays(board)[before:]
    shown = [d for d in again if not d.blank]
    assert shown and shown[-1] == live
    assert again[-1].blank          # the end of a replay blanks the board

    size = recording.stat().st_size
    onto_itself = start_bridge("--replay", str(recording), "--record", str(recording),
                               listen=False)
    code, err = onto_itself.wait()
    assert code == 1 and "would overwrite the recording being replayed" in err
    assert recording.stat().st_size == size


@pytest.mark.parametrize("game", [["--game", "outgauge"], []], ids=["one game", "auto"])
def test_forward_sends_every_datagram_on_and_survives_refusal(boards, start_bridge, game):
    board = boards.plug()
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as listener:
        listener.bind(("127.0.0.1", 0))
        listener.settimeout(5)
        target = "127.0.0.1:%d" % listener.getsockname()[1]
        refusing = "127.0.0.1:%d" % free_port()   # nobody listens there
        bridge = ready(start_bridge(*game, "--forward", refusing, "--forward", target), board)
        # In auto mode no game claims the junk: it goes on all the same.
        sent = [synth.outgauge(gear=g, speed=float(g)) for g in range(2, 7)] + [b"junk"]
        received = []
        for datagram in sent:
            bridge.send(datagram)
            received.append(listener.recv(2048))   # one at a time, in order
    assert received == sent
    wait_for_display(board, lambda d: d.gear.char == "5")
    assert bridge.process.poll() is None
    code, err = bridge.stop()
    assert code == 0, err
    assert "forwarding to %s: refused" % refusing in err
    assert "datagrams could not be forwarded to %s" % refusing in err
    assert target not in err


# Where the bridge listens, and a --forward that names that same place.
BACK_TO_ITSELF = [
    ("127.0.0.1", "127.0.0.1"),
    ("0.0.0.0", "127.0.0.1"),
    ("0.0.0.0", "127.0.0.2"),        # all of 127/8 is this machine
    ("0.0.0.0", "localhost"),
]


@pytest.mark.parametrize("listen, forward", BACK_TO_ITSELF)
def test_forwarding_to_where_the_bridge_listens_is_refused(start_bridge, listen, forward):
    port = free_port()
    bridge = start_bridge("--game", "outgauge", "--listen", "%s:%d" % (listen, port),
                          "--forward", "%s:%d" % (forward, port), listen=False)
    code, err = bridge.wait()
    assert code == 1, err
    assert "--forward %s:%d is where the bridge listens" % (forward, port) in err
    assert "Traceback" not in err


def test_the_last_frame_of_a_quick_replay_is_shown(boards, start_bridge, tmp_path):
    recording = tmp_path / "quick.rec"
    with open(str(recording), "wb") as stream:
        writer = record.Writer(stream, "outgauge")
        for n, gear in enumerate([1, 2, 3, 4]):      # 5 ms apart: within one report's time
            writer.write(n * 0.005, 4444, synth.outgauge(gear=gear + 1, speed=10.0))
    board = boards.plug()
    code, err = start_bridge("--replay", str(recording), listen=False).wait()
    assert code == 0, err
    board.sync(timeout=limit(5))
    shown = [d for d in displays(board) if not d.blank]
    assert shown and shown[-1].gear.char == "4"
    assert displays(board)[-1].blank


def test_print_config_round_trips(start_bridge, tmp_path):
    settings = tmp_path / "in.toml"
    settings.write_text('[display]\nspeed_unit = "mph"\n[cars."outgauge:XRT"]\n'
                        'gears = [6000, 6500]\n')
    first = start_bridge("--config", str(settings), "--print-config", listen=False)
    assert first.wait()[0] == 0
    printed = first.stdout
    assert 'speed_unit = "mph"' in printed and "gears = [6000.0, 6500.0]" in printed
    (tmp_path / "out.toml").write_text(printed)
    second = start_bridge("--config", str(tmp_path / "out.toml"), "--print-config", listen=False)
    assert second.wait()[0] == 0
    assert second.stdout == printed


def test_config_error_names_file_line_and_key(start_bridge, tmp_path):
    settings = tmp_path / "bad.toml"
    settings.write_text('# mine\n[display]\nspeed_unit = "kmh"\nleft_panel = "sped"\n')
    bridge = start_bridge("--config", str(settings), listen=False)
    code, err = bridge.wait()
    assert code == 1
    assert "%s, line 4, key display.left_panel" % settings in err
