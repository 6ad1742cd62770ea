"""The loop without a board: which game drives the display, what is
skipped and counted, what is learned, and what a refusing target costs."""
import io
import socket
import time
from dataclasses import replace

import pytest

from bridge_support import free_port
from slif1dash import config, policy, record
from slif1dash.games import synth
from slif1dash.loop import UNKNOWN, Bridge, Forwarder, Stop, replay


class FakeBoard:
    def __init__(self):
        self.images = []
        self.closed = False

    def show(self, image, now):
        if self.images and self.images[-1] == image:
            return False
        self.images.append(image)
        return True

    def poll(self, now):
        pass

    def flush(self, now):
        return False

    def due(self):
        return None

    def next_scan(self):
        return 1e9

    def fileno(self):
        return None

    def close(self):
        self.closed = True
        self.images.append(policy.BLANK)


def make_bridge(tmp_path, games=("outgauge", "f1", "forza"), **settings):
    board = FakeBoard()
    redlines = config.Redlines(str(tmp_path / "redlines.json"))
    bridge = Bridge(replace(config.defaults(), **settings), games, board, redlines,
                    clock=lambda: 0.0)
    return bridge, board


def og(gear, rpm=3000.0, car="XRT"):
    return synth.outgauge(gear=gear + 1, rpm=rpm, speed=10.0, car=car)


def forza(gear):
    return synth.forza(gear=gear, speed=20.0, current_engine_rpm=4000.0, engine_max_rpm=8000.0)


def test_the_game_that_started_first_keeps_the_board(tmp_path):
    bridge, board = make_bridge(tmp_path)
    bridge.receive(og(3), 4444, 10.0)
    bridge.receive(forza(5), 5400, 10.1)
    bridge.receive(og(3), 4444, 11.0)
    bridge.receive(forza(5), 5400, 12.9)     # OutGauge spoke 1.9 s ago: still its board
    assert bridge.active == "outgauge" and board.images[-1].gear == "3"
    bridge.receive(forza(5), 5400, 13.0)     # 2 s of silence: Forza takes over
    assert bridge.active == "forza" and board.images[-1].gear == "5"
    bridge.receive(og(3), 4444, 13.5)
    assert board.images[-1].gear == "5"


def test_a_game_in_its_menus_lets_a_driving_game_have_the_board(tmp_path):
    bridge, board = make_bridge(tmp_path)
    bridge.receive(forza(4), 5400, 10.0)
    menu = synth.forza(is_race_on=0)
    for step in range(5):                    # Forza keeps sending from its menus
        bridge.receive(menu, 5400, 10.5 + step / 10)
        bridge.receive(og(3), 4444, 10.55 + step / 10)
    assert bridge.active == "outgauge" and board.images[-1].gear == "3"
    bridge.receive(forza(4), 5400, 11.1)     # back on track: OutGauge drives now
    assert bridge.active == "outgauge" and board.images[-1].gear == "3"


def test_shared_port_is_told_apart_by_size_and_header(tmp_path):
    bridge, board = make_bridge(tmp_path, games=("f1", "codemasters"))
    bridge.receive(synth.f1_car_telemetry(gear=6, speed=200, rpm=10000), 20777, 1.0)
    assert bridge.active == "f1" and board.images[-1].gear == "6"
    assert sum(bridge.skipped.values()) == 0


@pytest.mark.parametrize("datagram, reason", [
    (b"", UNKNOWN),
    (b"\x00" * 91, UNKNOWN),
    (b"\xff" * 5000, UNKNOWN),
])
def test_unknown_datagrams_are_counted_by_reason(tmp_path, datagram, reason):
    bridge, board = make_bridge(tmp_path)
    bridge.receive(datagram, 4444, 1.0)
    bridge.receive(datagram, 4444, 1.1)
    assert bridge.skipped == {reason: 2} and bridge.received == 2
    assert bridge.active is None


def test_a_parser_fault_is_counted_not_raised(tmp_path, monkeypatch, caplog):
    bridge, board = make_bridge(tmp_path, games=("outgauge",))

    def broken(datagram, telemetry):
        raise ZeroDivisionError("bug")

    monkeypatch.setitem(bridge._parsers, "outgauge", broken)
    bridge.receive(og(2), 4444, 1.0)
    monkeypatch.setitem(bridge._parsers, "outgauge", lambda d, t: {"no_such_field": 1})
    bridge.receive(og(2), 4444, 1.1)
    assert bridge.skipped == {"outgauge: unreadable (ZeroDivisionError)": 1,
                              "outgauge: unreadable (TypeError)": 1}
    caplog.set_level("INFO", "slif1dash")
    bridge.close()
    assert "2 datagrams received, 2 skipped" in caplog.records[-1].getMessage()


def test_redline_is_learned_from_a_peak_the_engine_came_down_from(tmp_path):
    bridge, board = make_bridge(tmp_path, games=("outgauge",))
    for step, rpm in enumerate([900, 920, 890, 905, 3000, 5000, 7000, 8000]):
        bridge.receive(og(1, rpm), 4444, 1.0 + step / 60)
        # At idle and while climbing nothing is known: no LED, no flashing
        # all the way up.
        assert sum(board.images[-1].rpm) == 0
    assert bridge.redlines.get("outgauge/XRT") is None
    bridge.receive(og(1, 7760), 4444, 1.1)     # 8000 was the top: 7760 is 97% of it
    assert bridge.redlines.get("outgauge/XRT") == 8000
    assert board.images[-1].gear_point
    bridge.receive(og(2, 6000), 4444, 1.2)     # 75%: LED 1
    assert sum(board.images[-1].rpm) == 1
    bridge.close()
    assert config.Redlines(str(tmp_path / "redlines.json")).get("outgauge/XRT") == 8000


def test_a_peak_still_climbing_at_exit_is_kept(tmp_path):
    bridge, board = make_bridge(tmp_path, games=("outgauge",))
    for step, rpm in enumerate([3000, 6000, 8200]):
        bridge.receive(og(1, rpm), 4444, 1.0 + step / 60)
    bridge.close()
    # The next session knows the car from its first datagram.
    again, board = make_bridge(tmp_path, games=("outgauge",))
    again.receive(og(1, 8200 * 0.97), 4444, 1.0)
    assert board.images[-1].gear_point


def test_a_learned_redline_replaces_the_tachometer_top(tmp_path):
    bridge, board = make_bridge(tmp_path, games=("forza",))

    def drive(rpm, at):
        bridge.receive(synth.forza(current_engine_rpm=rpm, engine_max_rpm=8000.0, car_ordinal=77,
                                   gear=3), 5400, at)

    drive(5000, 1.0)                  # a lift far below the top teaches nothing
    drive(4000, 1.1)
    assert bridge.redlines.get("forza/77") is None
    drive(7000, 1.2)                  # until then: 97% of the tachometer's top
    assert sum(board.images[-1].rpm) == 8
    drive(5500, 1.3)                  # the limiter, then a shift
    assert bridge.redlines.get("forza/77") == 7000
    drive(6790, 1.5)                  # 97% of the limiter: every LED, flashing
    assert board.images[-1].gear_point


def test_a_game_redline_is_never_overwritten_by_learning(tmp_path):
    bridge, board = make_bridge(tmp_path, games=("f1",))
    bridge.receive(synth.f1_car_status(max_rpm=12000), 20777, 1.0)
    for step, rpm in enumerate([11000, 9000]):
        bridge.receive(synth.f1_car_telemetry(rpm=rpm, gear=3), 20777, 1.1 + step)
    assert bridge.redlines.get("f1/") is None


def test_forwarding_to_a_refusing_target_keeps_going():
    refused = free_port()
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as listener:
        listener.bind(("127.0.0.1", 0))
        listener.settimeout(2)
        forwarder = Forwarder([("127.0.0.1", refused), listener.getsockname()])
        for n in range(20):
            forwarder.send(bytes([n]) * 10)
        received = [listener.recv(100) for _ in range(20)]
        forwarder.close()
    assert received == [bytes([n]) * 10 for n in range(20)]


def test_replay_keeps_the_recorded_pace(tmp_path):
    stream = io.BytesIO()
    writer = record.Writer(stream, "outgauge")
    for n, gear in enumerate([1, 2, 3]):
        writer.write(100.0 + n * 0.2, 4444, og(gear))
    stream.seek(0)
    game, entries = record.read(stream)
    bridge, board = make_bridge(tmp_path, games=(game,))
    arrivals = []
    bridge.receive = lambda datagram, port, now, game=None: arrivals.append(now)
    bridge.clock = time.monotonic
    replay(bridge, entries, Stop(), speed=2.0)
    # Kept to the recording's clock, not gap by gap: a late one does not delay the rest.
    offsets = [a - arrivals[0] for a in arrivals]
    assert all(abs(offset - n * 0.1) < 0.03 for n, offset in enumerate(offsets)), offsets


def test_a_car_limited_far_below_its_tachometer_top_gets_shift_lights(tmp_path):
    bridge, board = make_bridge(tmp_path, games=("forza",))

    def drive(rpm, gear, at):
        bridge.receive(synth.forza(current_engine_rpm=rpm, engine_max_rpm=9000.0, car_ordinal=5,
                                   gear=gear), 5400, at)

    # Limited at 7,000 under a 9,000 top: the limiter in second, then third.
    for n, (rpm, gear) in enumerate([(3000, 2), (7000, 2), (5000, 3), (7000, 3), (5200, 4)]):
        drive(rpm, gear, 1.0 + n / 10)
    assert bridge.redlines.get("forza/5") == 7000
    drive(6790, 4, 2.0)                      # 97% of the limiter
    assert board.images[-1].gear_point


def test_only_the_game_that_has_the_board_teaches(tmp_path):
    bridge, board = make_bridge(tmp_path, games=("outgauge", "forza"))
    bridge.receive(og(3, 3000), 4444, 1.0)
    for n, rpm in enumerate([3000, 8000, 5000]):
        bridge.receive(synth.forza(current_engine_rpm=rpm, engine_max_rpm=8000.0, car_ordinal=9,
                                   gear=3), 5400, 1.1 + n / 10)
    bridge.close()
    assert bridge.redlines.get("forza/9") is None
