"""The registry of formats and telling a datagram's format for --game auto."""
import struct

import pytest

import parser_support  # noqa: F401  (puts the repository on sys.path)
from slif1dash import games
from slif1dash.games import FORMATS, Format, identify, synth


def test_registry():
    assert {name: (fmt.name, fmt.port) for name, fmt in FORMATS.items()} == {
        "outgauge": ("outgauge", 4444), "f1": ("f1", 20777), "forza": ("forza", 5400),
        "pcars2": ("pcars2", 5606), "codemasters": ("codemasters", 20777),
        "gt7": ("gt7", 33740), "ac-udp": ("ac-udp", 0), "wrc": ("wrc", 20777),
        "rbr": ("rbr", 6776),
        "ac": ("ac", None), "acc": ("acc", None), "iracing": ("iracing", None),
        "rf2": ("rf2", None), "lmu": ("lmu", None), "r3e": ("r3e", None)}
    # A game with no port is read from shared memory, and only such a game.
    assert all((fmt.port is None) == (fmt.shared is not None) for fmt in FORMATS.values())
    assert all(fmt.title and callable(fmt.parse) for fmt in FORMATS.values())
    # A game that sends datagrams can be recognised among others.
    assert all(callable(fmt.matches) for fmt in FORMATS.values() if fmt.port is not None)


def test_a_game_without_datagrams_is_never_identified(monkeypatch):
    polled = Format("polled", "A game read from shared memory", lambda datagram, t: {})
    monkeypatch.setattr(games, "FORMATS", dict(FORMATS, polled=polled))
    assert polled.port is None and polled.matches is None
    assert identify(synth.outgauge(), 4444) == "outgauge"
    assert identify(bytes(50), 4444) is None


NAN_EXTRADATA = struct.pack("<66f", *([float("nan")] * 66))

IDENTIFIED = [
    (synth.outgauge(), 4444, "outgauge"),
    (synth.outgauge(id=5), 30000, "outgauge"),
    (synth.f1_car_telemetry(2023), 20777, "f1"),
    (synth.f1_lap_data(2024), 20777, "f1"),
    (synth.f1_packet(2025, 15), 20777, "f1"),  # 1131 bytes, like 2023 lap data
    (synth.f1_packet(2025, 3), 9999, "f1"),
    (synth.codemasters(max_rpm=700.0), 20777, "codemasters"),
    (synth.codemasters(), 5606, "codemasters"),
    (synth.forza(232), 5400, "forza"),
    (synth.forza(311), 5300, "forza"),
    (synth.forza(324), 1, "forza"),
    (synth.forza(331), 5400, "forza"),
    (bytes(324), 5400, "forza"),                  # IsRaceOn 0: the menus
    # IsRaceOn (s32 at 0) neither 0 nor 1: noise of Forza's size, on any port.
    (b"\x02\x00\x00\x00" + bytes(228), 5400, None),
    (b"\x01\x00\x00\x80" + bytes(307), 5400, None),
    (b"\x00\x01\x00\x00" + bytes(327), 20777, None),
    (synth.pcars2_telemetry(538), 5606, "pcars2"),
    (synth.pcars2_timings(1059), 5606, "pcars2"),
    (synth.pcars2_game_state(), 5606, "pcars2"),
    (synth.pcars2_packet(8, 1452), 5606, "pcars2"),
    (b"", 4444, None),
    (bytes(64), 4444, None),  # LFS OutSim
    (bytes(68), 4444, None),
    (b"BNG1" + bytes(84), 4444, None),  # BeamNG MotionSim
    (NAN_EXTRADATA, 20777, None),
    (struct.pack("<H", 2022) + synth.f1_car_telemetry()[2:], 20777, None),
    (synth.f1_car_telemetry()[:-1], 20777, None),
    (bytes(1500), 20777, None),
]


@pytest.mark.parametrize("datagram, port, name", IDENTIFIED,
                         ids=["%d-%d" % (len(d), p) for d, p, _ in IDENTIFIED])
def test_identify(datagram, port, name):
    assert identify(datagram, port) == name
