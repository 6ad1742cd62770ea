"""Gran Turismo 7: packets written from the layout, encrypted here, then read."""
import random
import struct

import pytest

from parser_support import insane_fields
from slif1dash import model as m
from slif1dash.games import FORMATS, _salsa20, identify

# Written out from the layout document, not taken from the parser.
KEY = b"Simulator Interface Packet GT7 v"
CONSTANTS = {0x128: 0xDEADBEAF, 0x13C: 0xDEADBEEF, 0x158: 0x55FABB4F}
MAGIC = b"\x30\x53\x37\x47"


def plain(size=0x128, *, rpm=0.0, gas=0.0, capacity=0.0, speed=0.0, packet_id=1, laps=0,
          best=-1, last=-1, grid=-1, low=0, high=0, flags=0x0001, gears=0x0F, car=1234):
    packet = bytearray(size)
    packet[0:4] = MAGIC
    struct.pack_into("<f", packet, 0x3C, rpm)
    struct.pack_into("<f", packet, 0x44, gas)
    struct.pack_into("<f", packet, 0x48, capacity)
    struct.pack_into("<f", packet, 0x4C, speed)
    struct.pack_into("<i", packet, 0x70, packet_id)
    struct.pack_into("<h", packet, 0x74, laps)
    struct.pack_into("<i", packet, 0x78, best)
    struct.pack_into("<i", packet, 0x7C, last)
    struct.pack_into("<h", packet, 0x84, grid)
    struct.pack_into("<H", packet, 0x88, low)
    struct.pack_into("<H", packet, 0x8A, high)
    struct.pack_into("<H", packet, 0x8E, flags)
    packet[0x90] = gears
    struct.pack_into("<i", packet, 0x124, car)
    return packet


def encrypt(packet, seed=0x12345678, constant=None):
    """What the console sends: the packet XOR the Salsa20 stream, the seed in clear at 0x40."""
    constant = CONSTANTS[len(packet)] if constant is None else constant
    nonce = struct.pack("<II", seed ^ constant, seed)
    stream = _salsa20.pure_keystream(KEY, nonce, range(6))
    out = bytearray(a ^ b for a, b in zip(packet, stream))
    struct.pack_into("<I", out, 0x40, seed)
    return bytes(out)


def gt7(**values):
    return encrypt(plain(**values))


def parse(datagram, telemetry=m.Telemetry()):
    update = FORMATS["gt7"].parse(datagram, telemetry)
    assert insane_fields(update) == []
    return update


def skip_reason(datagram, telemetry=m.Telemetry()):
    with pytest.raises(m.Skip) as caught:
        FORMATS["gt7"].parse(datagram, telemetry)
    return str(caught.value)


def test_every_field_the_display_uses():
    update = parse(gt7(rpm=6500.0, gas=30.0, capacity=60.0, speed=50.0, packet_id=1000, laps=3,
                       best=95123, last=96000, grid=-1, low=5000, high=7500,
                       flags=0x0001 | 0x0800, gears=0x43, car=3280))
    assert update == {
        "state": m.RUNNING, "sequence": 1000.0, "rpm": 6500.0, "redline": 7500.0,
        "rev_lights": (1 << 9) - 1, "gear": 3, "speed": 50.0, "lap_number": 3,
        "lap_time_current": 0.0, "lap_time_last": 96.0, "lap_time_best": 95.123,
        "position": None, "fuel": 30.0, "fuel_fraction": 0.5, "tc_active": True,
        "car_id": "3280"}


@pytest.mark.parametrize("size", sorted(CONSTANTS))
@pytest.mark.parametrize("seed", [0, 0xDEADBEEF, 0xFFFFFFFF, 0x00C0FFEE])
def test_each_variant_decrypts_with_its_own_constant(size, seed):
    assert parse(encrypt(plain(size, rpm=4321.0), seed))["rpm"] == 4321.0


@pytest.mark.parametrize("size, constant", [(0x128, 0xDEADBEEF), (0x13C, 0xDEADBEAF),
                                            (0x158, 0xDEADBEEF), (0x13C, 0x55FABB4F)])
def test_the_wrong_constant_gives_garbage_that_is_dropped(size, constant):
    assert skip_reason(encrypt(plain(size), constant=constant)) == "not GT7 after decryption"


def test_a_wrong_key_is_dropped():
    packet = plain(rpm=5000.0)
    nonce = struct.pack("<II", 7 ^ 0xDEADBEAF, 7)
    stream = _salsa20.pure_keystream(b"Simulator Interface Packet GT6 v", nonce, range(5))
    datagram = bytearray(a ^ b for a, b in zip(packet, stream))
    struct.pack_into("<I", datagram, 0x40, 7)
    assert skip_reason(bytes(datagram)) == "not GT7 after decryption"


@pytest.mark.parametrize("datagram, reason", [
    (b"", "truncated"),
    (gt7()[:-1], "truncated"),
    (gt7() + b"\0", "wrong size"),
    (encrypt(plain(0x13C)) + bytes(4), "wrong size"),
    (bytes(0x158 + 24), "wrong size"),  # the unconfirmed 368-byte variant
    (bytes(0x128), "not GT7 after decryption"),
    (random.Random(18).randbytes(0x13C), "not GT7 after decryption"),
])
def test_hostile_datagrams_are_dropped(datagram, reason):
    assert skip_reason(datagram) == reason


@pytest.mark.parametrize("flags, state", [
    (0x0000, m.MENU), (0x0001, m.RUNNING), (0x0003, m.PAUSED), (0x0005, m.MENU),
    (0x0002, m.MENU), (0x0001 | 0x0010 | 0x0040 | 0x0400, m.RUNNING),
])
def test_state_from_the_flags(flags, state):
    assert parse(gt7(flags=flags))["state"] == state


@pytest.mark.parametrize("gears, gear", [(0x01, 1), (0xF3, 3), (0x08, 8), (0x00, -1),
                                         (0x0F, 0), (0x09, None), (0x0E, None)])
def test_gear_is_the_low_nibble(gears, gear):
    assert parse(gt7(gears=gears))["gear"] == gear


@pytest.mark.parametrize("rpm, low, high, flags, lights", [
    (4999.0, 5000, 7500, 0x01, 0),
    (5000.0, 5000, 7500, 0x01, 0b1),
    (6249.9, 5000, 7500, 0x01, (1 << 7) - 1),
    (6250.0, 5000, 7500, 0x01, (1 << 8) - 1),
    (7500.0, 5000, 7500, 0x01, 0x7FFF),
    (9000.0, 5000, 7500, 0x01, 0x7FFF),
    (3000.0, 5000, 7500, 0x21, 0x7FFF),   # the game blinks its limiter alert
    (6000.0, 0, 0, 0x01, None),           # no alert range: the policy's own scale
    (6000.0, 7500, 5000, 0x01, None),
])
def test_rev_lights_follow_the_games_alert_range(rpm, low, high, flags, lights):
    assert parse(gt7(rpm=rpm, low=low, high=high, flags=flags))["rev_lights"] == lights


def test_current_lap_is_counted_from_the_packets():
    t = m.Telemetry(game="gt7")
    seen = []
    for packet_id, laps, flags in [(100, 0, 1), (160, 1, 1), (220, 1, 1), (340, 1, 3),
                                   (400, 1, 1), (460, 2, 1), (490, 2, 1)]:
        t = t.apply(parse(gt7(packet_id=packet_id, laps=laps, flags=flags), t))
        seen.append(t.lap_time_current)
    # Before the start none; paused, the clock stands.
    assert seen == [None, 0.0, 1.0, 1.0, 2.0, 0.0, 0.5]


def test_joining_mid_lap_shows_no_lap_time_until_the_next():
    t = m.Telemetry(game="gt7", lap_number=4, sequence=50.0)
    assert parse(gt7(packet_id=60, laps=4), t)["lap_time_current"] is None
    assert parse(gt7(packet_id=60, laps=5), t)["lap_time_current"] == 0.0


@pytest.mark.parametrize("last_id, packet_id, taken", [
    (1000.0, 1001, True), (1000.0, 1000, False), (1000.0, 999, False),
    (1000.0, 2, True),  # the console restarted its count
    (None, 0, True),
])
def test_packets_not_newer_than_the_last_are_dropped(last_id, packet_id, taken):
    t = m.Telemetry(sequence=last_id)
    datagram = gt7(packet_id=packet_id)
    if taken:
        assert parse(datagram, t)["sequence"] == packet_id
    else:
        assert skip_reason(datagram, t) == "not newer than the last"


@pytest.mark.parametrize("values, expected", [
    (dict(gas=2.5, capacity=5.0), (2.5, 0.5)),       # a kart
    (dict(gas=40.0, capacity=0.0), (None, None)),    # electric: no tank
    (dict(gas=-3.0, capacity=100.0), (None, None)),
    (dict(gas=float("nan"), capacity=100.0), (None, None)),
    (dict(gas=120.0, capacity=100.0), (120.0, 1.0)),
])
def test_fuel_against_the_tank(values, expected):
    update = parse(gt7(**values))
    assert (update["fuel"], update["fuel_fraction"]) == expected


@pytest.mark.parametrize("grid, position", [(5, 5), (-1, None), (0, None)])
def test_position_only_before_the_start(grid, position):
    assert parse(gt7(grid=grid))["position"] == position


@pytest.mark.parametrize("best, last, expected", [(-1, -1, (None, None)), (0, 0, (None, None)),
                                                  (61000, 62500, (61.0, 62.5))])
def test_lap_times_in_milliseconds(best, last, expected):
    update = parse(gt7(best=best, last=last))
    assert (update["lap_time_best"], update["lap_time_last"]) == expected


@pytest.mark.parametrize("port", [33740, 20777, 4444])
def test_identified_by_decrypting(port):
    assert identify(gt7(), port) == "gt7"
    assert identify(encrypt(plain(0x158)), port) == "gt7"
    assert identify(bytes(0x128), port) is None
