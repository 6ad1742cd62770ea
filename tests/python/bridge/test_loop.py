"""The loop without a board: which game drives the display, what is
skipped and counted, what is learned, and what a refusing target costs."""
import io
import socket
import time
from dataclasses import replace

import pytest

from bridge_support import FakeBoard, free_port, limit, needs_module
from slif1dash import board as board_module
from slif1dash import config, record
from slif1dash.games import synth
from slif1dash.loop import (LONGEST_SLEEP, UNKNOWN, Bridge, Forwarder, ReplaySource, Source,
                            Stop, replay, serve)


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


def three_gears():
    stream = io.BytesIO()
    writer = record.Writer(stream, "outgauge")
    for n, gear in enumerate([1, 2, 3]):
        writer.write(100.0 + n * 0.2, 4444, og(gear))
    stream.seek(0)
    return record.read(stream)


def test_replay_keeps_the_recorded_clock_not_the_gaps():
    _, entries = three_gears()
    source = ReplaySource(entries, speed=2.0)
    source.start(10.0)
    given = []

    def deliver(game, datagram, now, port):
        given.append((now, datagram))

    assert source.due() == pytest.approx(10.0)
    source.poll(lambda: 10.08, deliver)            # the first, 80 ms late
    assert given == [(10.08, og(1))]
    assert source.due() == pytest.approx(10.1)      # the second keeps its time
    source.poll(lambda: 10.09, deliver)
    assert len(given) == 1                          # and is never early
    source.poll(lambda: 10.35, deliver)             # a late turn: what is due goes at once
    assert given[1:] == [(10.35, og(2)), (10.35, og(3))]
    assert source.finished and source.due() is None


def test_replay_wakes_for_each_entry(tmp_path):
    game, entries = three_gears()
    bridge, board = make_bridge(tmp_path, games=(game,))
    arrivals = []
    bridge.receive = lambda datagram, port, now, game=None: arrivals.append(now)
    bridge.clock = time.monotonic
    replay(bridge, entries, Stop(), speed=2.0)
    offsets = [a - arrivals[0] for a in arrivals]
    # Never early; late only by what a loaded machine costs, far below the
    # half second the loop would sleep without waking for the entry.
    assert all(n * 0.1 - 1e-3 <= offset < n * 0.1 + limit(0.25)
               for n, offset in enumerate(offsets)), offsets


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


# -- when the loop wakes ------------------------------------------------------

class WaitingBoard(FakeBoard):
    def __init__(self, due=None, scan=1e9):
        super().__init__()
        self._due, self._scan = due, scan

    def due(self):
        return self._due

    def next_scan(self):
        return self._scan


@pytest.mark.parametrize("case, settings, board, seen, now, wake", [
    # Nothing heard: the longest sleep.
    ("idle", {}, {}, None, 10.0, 10.0 + LONGEST_SLEEP),
    # The moment the silent board blanks, however near.
    ("blanking", {"flash_shift": 0.0}, {}, 10.0, 11.7, 12.0),
    ("blanking soon", {"flash_shift": 0.0}, {}, 10.0, 11.999, 12.0),
    # The next edge of each flash rate: 4 Hz turns every 0.125 s.
    ("shift flash", {"flash_shift": 4.0}, {}, 10.0, 10.01, 10.125),
    ("shift flash on an edge", {"flash_shift": 4.0}, {}, 10.0, 10.125, 10.25),
    ("warning flash", {"flash_shift": 0.0, "flash_warning": {"pit_limiter": 1.0}}, {},
     10.0, 10.3, 10.5),
    ("the faster of two", {"flash_shift": 1.0, "flash_warning": {"abs": 5.0}}, {},
     10.0, 10.05, 10.1),
    # An image the report rate holds back, and the next look for the board.
    ("report due", {}, {"due": 10.004}, 10.0, 10.001, 10.004),
    ("scan due", {"flash_shift": 0.0}, {"scan": 10.2}, 10.0, 10.1, 10.2),
    # Blanked already: no flashing, no blanking to wait for.
    ("silent", {"flash_shift": 4.0}, {}, 10.0, 12.5, 12.5 + LONGEST_SLEEP),
])
def test_the_loop_wakes_for_each_change_it_must_show(case, settings, board, seen, now, wake):
    bridge = Bridge(replace(config.defaults(), **settings), ("outgauge",), WaitingBoard(**board),
                    clock=lambda: 0.0)
    if seen is not None:
        bridge.receive(og(3), 4444, seen)
    assert bridge.wake_at(now) == pytest.approx(wake, abs=1e-9)


def test_the_loop_wakes_at_the_blanking_moment_after_a_datagram_it_could_not_use(tmp_path):
    bridge = Bridge(replace(config.defaults(), flash_shift=0.0), ("outgauge",), FakeBoard(),
                    clock=lambda: 0.0)
    bridge.receive(og(3), 4444, 10.0)
    bridge.receive(b"\xff" * 91, 4444, 11.0)    # the game still sends, but nothing to show
    assert bridge.wake_at(11.9) == pytest.approx(12.0)


def test_the_loop_wakes_when_a_game_waiting_for_the_board_falls_silent(tmp_path):
    bridge, board = make_bridge(tmp_path, flash_shift=0.0)
    bridge.receive(og(3), 4444, 10.0)
    bridge.receive(forza(4), 5400, 10.5)       # waits: OutGauge has the board
    assert bridge.wake_at(11.9) == pytest.approx(12.0)
    assert bridge.wake_at(12.1) == pytest.approx(12.5)


# -- forwarding ---------------------------------------------------------------

def test_a_refused_target_is_counted_said_once_and_kept(caplog):
    caplog.set_level("INFO", "slif1dash")
    port = free_port()
    target = "127.0.0.1:%d" % port
    forwarder = Forwarder([("127.0.0.1", port)])
    try:
        for n in range(10):
            forwarder.send(b"early %d" % n)
        # The refusals come back on later sends of the connected socket.
        assert forwarder.refusals[target] >= 1
        warned = [r for r in caplog.records if getattr(r, "event", None) == "forward_refused"]
        assert len(warned) == 1 and target in warned[0].getMessage()
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as listener:
            listener.bind(("127.0.0.1", port))   # the other program starts
            listener.settimeout(5)
            later = [b"later %d" % n for n in range(5)]
            for datagram in later:
                forwarder.send(datagram)
            assert [listener.recv(100) for _ in later] == later
    finally:
        forwarder.close()


def test_a_target_whose_sends_fail_is_counted_said_once_and_kept(caplog):
    caplog.set_level("INFO", "slif1dash")
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as listener:
        listener.bind(("127.0.0.1", 0))
        listener.settimeout(5)
        target = "127.0.0.1:%d" % listener.getsockname()[1]
        forwarder = Forwarder([listener.getsockname()])
        try:
            # Larger than UDP carries: the system refuses each (EMSGSIZE).
            for _ in range(3):
                forwarder.send(bytes(70000))
            assert forwarder.failures[target] == 3
            warned = [r.getMessage() for r in caplog.records if "fails" in r.getMessage()]
            assert len(warned) == 1 and target in warned[0], warned
            later = [b"later %d" % n for n in range(5)]
            for datagram in later:
                forwarder.send(datagram)
            assert [listener.recv(100) for _ in later] == later
        finally:
            forwarder.close()


def test_the_summary_counts_what_could_not_be_forwarded(tmp_path, caplog):
    caplog.set_level("INFO", "slif1dash")
    port = free_port()
    forwarder = Forwarder([("127.0.0.1", port)])
    bridge = Bridge(config.defaults(), ("outgauge",), FakeBoard(), forwarder=forwarder,
                    clock=lambda: 0.0)
    for n in range(5):
        bridge.receive(og(3), 4444, 1.0 + n / 60)
    bridge.close()
    forwarder.close()
    count = forwarder.refusals["127.0.0.1:%d" % port]
    assert count >= 1
    assert "%d datagrams could not be forwarded to 127.0.0.1:%d" % (count, port) in caplog.text


class Sent(list):
    def send(self, datagram):
        self.append(datagram)


@pytest.mark.parametrize("games", [("outgauge", "f1", "forza"), ("outgauge",)],
                         ids=["auto", "one game"])
def test_every_datagram_is_forwarded_whether_a_game_claims_it_or_not(tmp_path, games):
    sent = Sent()
    bridge = Bridge(config.defaults(), games, FakeBoard(), forwarder=sent, clock=lambda: 0.0)
    datagrams = [og(3), b"", b"\xff" * 91, bytes(range(200)), og(4)]
    for n, datagram in enumerate(datagrams):
        bridge.receive(datagram, 4444, 1.0 + n / 60)
    assert sent == datagrams
    assert sum(bridge.skipped.values()) == 3


# -- recording ----------------------------------------------------------------

def test_a_recording_reaches_the_disk_every_flush_interval(tmp_path):
    path = tmp_path / "lap.rec"
    now = [0.0]
    with open(str(path), "wb", buffering=1 << 20) as stream:
        bridge = Bridge(config.defaults(), ("outgauge",), FakeBoard(),
                        recorder=record.Writer(stream, "outgauge"), clock=lambda: now[0])
        bridge.receive(og(3), 4444, 0.1)
        bridge.tick(0.5)
        assert path.stat().st_size == 0            # still in the buffer
        bridge.tick(1.0)
        assert on_disk(path) == [og(3)]            # read while the bridge runs
        bridge.receive(og(4), 4444, 1.2)
        bridge.tick(1.5)
        assert on_disk(path) == [og(3)]
        bridge.tick(2.0)                           # and again at each interval
        assert on_disk(path) == [og(3), og(4)]


def on_disk(path):
    with open(str(path), "rb") as stream:
        game, entries = record.read(stream)
        assert game == "outgauge"
        return [entry.datagram for entry in entries]


# -- the end of a replay ----------------------------------------------------------

class Engine:
    def __init__(self, identity=""):
        self.gears = []

    def init(self):
        return True

    def get_device_info(self, key):
        return {"device path": "/dev/hidraw0", "serial number": "KVE100221A1B2964"}[key]

    def set_gear(self, gear, point):
        self.gears.append(gear)

    def __getattr__(self, name):
        return lambda *args: None


@pytest.mark.parametrize("spacing", [0.001, 0.005, 0.02])
def test_the_last_frame_of_a_replay_is_shown_before_the_end(tmp_path, spacing):
    needs_module()
    stream = io.BytesIO()
    writer = record.Writer(stream, "outgauge")
    for n, gear in enumerate([1, 2, 3, 4]):
        writer.write(n * spacing, 4444, og(gear))
    stream.seek(0)
    game, entries = record.read(stream)
    board = board_module.Board(sysfs=False, udev=False, max_rate=100.0, locks=str(tmp_path))
    board._kvengine = Engine
    bridge = Bridge(config.defaults(), (game,), board, clock=time.monotonic)
    replay(bridge, entries, Stop())
    assert board.shown.gear == "4"           # before the board is blanked at close
    bridge.close()


# -- sources --------------------------------------------------------------------

class Timed(Source):
    """Polled at its own rate: a payload each period; the first poll fails."""

    name = "timed"

    def __init__(self, payloads, period=0.005):
        self.payloads = list(payloads)
        self.period = period
        self.next = None
        self.polls = 0

    def start(self, now):
        self.next = now

    def due(self):
        return self.next

    def poll(self, clock, deliver):
        self.polls += 1
        self.next = clock() + self.period
        if self.polls == 1:
            raise RuntimeError("map not there yet")
        deliver("outgauge", self.payloads.pop(0), clock(), 0)
        self.finished = not self.payloads


class Socketed(Source):
    """Selectable: a socket that is closed and opened anew after each datagram
    (as a source that reconnects would); what comes next comes on the new one."""

    name = "socketed"

    def __init__(self, payloads):
        self.payloads = list(payloads)
        self.sock, self.peer = socket.socketpair(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.peer.send(self.payloads.pop(0))

    def fileno(self):
        return self.sock.fileno()

    def poll(self, clock, deliver):
        deliver(None, self.sock.recv(2048), clock(), 5400)
        self.sock.close()
        self.peer.close()
        self.sock, self.peer = socket.socketpair(socket.AF_UNIX, socket.SOCK_DGRAM)
        if self.payloads:
            self.peer.send(self.payloads.pop(0))
        else:
            self.finished = True

    def close(self):
        self.sock.close()
        self.peer.close()


def test_serve_takes_timed_and_selectable_sources_and_survives_a_failing_poll(caplog):
    caplog.set_level("INFO", "slif1dash")
    board = FakeBoard()
    bridge = Bridge(replace(config.defaults(), flash_shift=0.0), ("outgauge", "forza"), board,
                    clock=time.monotonic)
    timed = Timed([og(2), og(3), og(4)])
    socketed = Socketed([forza(5), forza(6)])
    serve(bridge, [timed, socketed], Stop())
    socketed.close()
    assert bridge.received == 5
    assert bridge.active == "forza"             # the first to send keeps the board
    assert [i.gear for i in board.images if i.gear != " "][-2:] == ["5", "6"]
    bridge.close()
    assert bridge.state.games[0].received == 3  # outgauge, waiting all along
    warned = [m for m in caplog.messages if "map not there yet" in m]
    assert warned == ["timed: map not there yet (RuntimeError); trying on"]
    assert "listening on timed" in caplog.messages and "listening on socketed" in caplog.messages


# -- what a status line or a page reads ------------------------------------------

def test_events_and_the_state_follow_a_game_from_its_start_to_its_silence(caplog):
    caplog.set_level("INFO", "slif1dash")
    now = [100.0]
    bridge = Bridge(config.defaults(), ("outgauge", "forza"), FakeBoard(), clock=lambda: now[0])
    for n in range(61):                       # 60 a second for a second
        now[0] = 100.0 + n / 60
        bridge.receive(og(3), 4444, now[0])
        bridge.receive(b"\xff" * 7, 4444, now[0])
        bridge.tick(now[0], compose=False)
    state = bridge.state
    assert state.active == "outgauge" and state.received == 122
    outgauge = state.games[0]
    assert outgauge.sending and outgauge.rate == pytest.approx(60, abs=1) and outgauge.received == 61
    assert not state.games[1].sending and state.games[1].rate is None
    assert state.skipped == ((UNKNOWN, 61),)
    now[0] = 101.0 + config.defaults().blank_after
    bridge.tick(now[0])
    assert not bridge.state.games[0].sending
    marked = [(r.event, getattr(r, "game", None)) for r in caplog.records if hasattr(r, "event")]
    assert marked == [("sending", "outgauge"), ("has_board", "outgauge"), ("rate", "outgauge"),
                      ("silent", "outgauge")]
    rate = [r for r in caplog.records if getattr(r, "event", None) == "rate"][0]
    assert rate.rate == pytest.approx(60, abs=1)
    assert "OutGauge (Live for Speed, BeamNG.drive, Rigs of Rods) stopped sending " \
           "(60 datagrams a second); the board blanks" in caplog.messages


class StoppingBoard(WaitingBoard):
    """Asks the loop to stop at its third look for the board."""

    def __init__(self, stop):
        super().__init__(scan=0.0)        # a look due at every turn
        self.stop, self.looks = stop, 0

    def poll(self, now):
        self.looks += 1
        if self.looks == 3:
            self.stop()


def test_without_sources_the_loop_runs_until_it_is_stopped():
    stop = Stop()
    board = StoppingBoard(stop)
    serve(Bridge(config.defaults(), ("outgauge",), board, clock=time.monotonic), [], stop)
    assert board.looks == 3
