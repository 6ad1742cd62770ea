"""Assetto Corsa's remote telemetry, EA SPORTS WRC and Richard Burns Rally:
packets written from the layout document with literal offsets."""
import random
import struct

import pytest

from parser_support import insane_fields
from slif1dash import model as m
from slif1dash.games import FORMATS, identify, synth


def parse(game, datagram, telemetry=m.Telemetry()):
    update = FORMATS[game].parse(datagram, telemetry)
    assert insane_fields(update) == []
    return update


def skip_reason(game, datagram):
    with pytest.raises(m.Skip) as caught:
        FORMATS[game].parse(datagram, m.Telemetry())
    return str(caught.value)


# -- Assetto Corsa remote telemetry -----------------------------------------

def ac_response(car="ks_mazda_mx5_cup", driver="Racer", identifier=4242):
    packet = bytearray(408)
    packet[0:100] = car.encode("utf-16-le").ljust(100, b"\0")[:100]
    packet[100:200] = driver.encode("utf-16-le").ljust(100, b"\0")[:100]
    struct.pack_into("<i", packet, 200, identifier)
    struct.pack_into("<i", packet, 204, 1)
    packet[208:308] = "monza".encode("utf-16-le").ljust(100, b"\0")
    return bytes(packet)


def ac_car(*, kmh=0.0, ms=0.0, abs_on=0, abs_acting=0, tc_acting=0, tc_on=0, in_pit=0,
           limiter=0, lap_time=0, last=0, best=0, laps=0, rpm=0.0, gear=1):
    packet = bytearray(328)
    packet[0:1] = b"a"
    struct.pack_into("<i", packet, 4, 328)
    struct.pack_into("<f", packet, 8, kmh)
    struct.pack_into("<f", packet, 12, kmh / 1.609344)
    struct.pack_into("<f", packet, 16, ms)
    packet[20:26] = bytes([abs_on, abs_acting, tc_acting, tc_on, in_pit, limiter])
    struct.pack_into("<i", packet, 40, lap_time)
    struct.pack_into("<i", packet, 44, last)
    struct.pack_into("<i", packet, 48, best)
    struct.pack_into("<i", packet, 52, laps)
    struct.pack_into("<f", packet, 56, 1.0)  # gas
    struct.pack_into("<f", packet, 68, rpm)
    struct.pack_into("<i", packet, 76, gear)
    return bytes(packet)


def test_ac_car_record():
    update = parse("ac-udp", ac_car(kmh=180.0, ms=50.0, abs_on=1, abs_acting=1, tc_on=1,
                                    lap_time=61234, last=90500, best=89750, laps=2,
                                    rpm=7100.0, gear=5))
    assert update == {
        "state": m.RUNNING, "rpm": 7100.0, "gear": 4, "speed": 50.0, "abs_active": True,
        "tc_active": False, "in_pit": False, "pit_limiter": False, "lap_number": 3,
        "lap_time_current": 61.234, "lap_time_last": 90.5, "lap_time_best": 89.75}


@pytest.mark.parametrize("flags, expected", [
    (dict(abs_acting=1), (True, False, False, False)),
    (dict(tc_acting=1), (False, True, False, False)),
    (dict(in_pit=1), (False, False, True, False)),
    (dict(limiter=1), (False, False, False, True)),
    (dict(abs_on=1, tc_on=1), (False, False, False, False)),  # fitted, not acting
])
def test_ac_each_flag_in_its_byte(flags, expected):
    update = parse("ac-udp", ac_car(**flags))
    assert (update["abs_active"], update["tc_active"], update["in_pit"],
            update["pit_limiter"]) == expected


@pytest.mark.parametrize("raw, gear", [(0, -1), (1, 0), (2, 1), (8, 7)])
def test_ac_gear_counts_reverse_as_0(raw, gear):
    assert parse("ac-udp", ac_car(gear=raw))["gear"] == gear


def test_ac_handshake_answer_names_the_car():
    assert parse("ac-udp", ac_response("ks_ferrari_488_gt3")) == {"car_id": "ks_ferrari_488_gt3"}
    assert parse("ac-udp", ac_response("\x07\x1b[31m")) == {"car_id": "[31m"}
    assert parse("ac-udp", ac_response("")) == {"car_id": None}


@pytest.mark.parametrize("datagram, reason", [
    (ac_car()[:-1], "truncated"),
    (ac_car() + b"\0", "not a car record"),
    (b"b" + ac_car()[1:], "not a car record"),
    (ac_car()[:4] + struct.pack("<i", 327) + ac_car()[8:], "not a car record"),
    (ac_response(identifier=4243), "not a car record"),
    (bytes(212), "lap event"),
    (ac_car(gear=40), "implausible values"),
    (ac_car(laps=-1), "implausible values"),
    (ac_car()[:21] + b"\x07" + ac_car()[22:], "implausible values"),
    (b"a\0\0\0" + struct.pack("<i", 328) + b"\xff" * 320, "implausible values"),
])
def test_ac_hostile_datagrams(datagram, reason):
    assert skip_reason("ac-udp", datagram) == reason


# -- EA SPORTS WRC -----------------------------------------------------------

def wrc(*, uid=1, fraction=0.0, gear=1, neutral=0, reverse=10, top=6, speed=0.0,
        rpm_max=7500.0, rpm_idle=900.0, rpm=0.0, stage_time=0.0):
    packet = bytearray(237)
    struct.pack_into("<Q", packet, 0, uid)
    struct.pack_into("<f", packet, 8, 12.5)     # game_total_time
    struct.pack_into("<f", packet, 12, 1 / 60)  # game_delta_time
    struct.pack_into("<f", packet, 24, fraction)
    struct.pack_into("<f", packet, 28, 5000.0)
    struct.pack_into("<f", packet, 32, 7200.0)
    packet[36] = 1
    packet[37:41] = bytes([gear, neutral, reverse, top])
    struct.pack_into("<f", packet, 41, speed)
    struct.pack_into("<f", packet, 185, rpm_max)
    struct.pack_into("<f", packet, 189, rpm_idle)
    struct.pack_into("<f", packet, 193, rpm)
    struct.pack_into("<f", packet, 217, stage_time)
    struct.pack_into("<d", packet, 221, 1234.5)
    struct.pack_into("<d", packet, 229, 9876.5)
    return bytes(packet)


def test_wrc_session_update():
    update = parse("wrc", wrc(uid=77, fraction=0.5, gear=4, speed=30.0, rpm=6100.0,
                              stage_time=83.25))
    assert update == {
        "state": m.RUNNING, "sequence": 77.0, "rpm": 6100.0, "redline": 7500.0,
        "idle_rpm": 900.0, "rev_lights": 0x7F, "gear": 4, "gear_count": 6, "speed": 30.0,
        "lap_time_current": 83.25}


@pytest.mark.parametrize("gear, neutral, reverse, shown", [
    (10, 0, 10, -1), (0, 0, 10, 0), (1, 0, 10, 1), (6, 0, 10, 6), (7, 0, 10, None),
    (9, 9, 8, 0), (8, 9, 8, -1)])
def test_wrc_gear_against_the_neutral_and_reverse_indexes(gear, neutral, reverse, shown):
    assert parse("wrc", wrc(gear=gear, neutral=neutral, reverse=reverse))["gear"] == shown


@pytest.mark.parametrize("fraction, lights", [(0.0, 0), (1 / 15, 1), (0.5, 0x7F), (0.999, 0x3FFF),
                                              (1.0, 0x7FFF), (-0.5, None)])
def test_wrc_shift_light_fraction(fraction, lights):
    assert parse("wrc", wrc(fraction=fraction))["rev_lights"] == lights


@pytest.mark.parametrize("datagram, reason", [
    (wrc()[:-1], "truncated"), (wrc() + b"\0", "wrong size"),
    (random.Random(237).randbytes(237), "implausible values"),
    (wrc()[:40] + b"\x40" + wrc()[41:], "implausible values"),
])
def test_wrc_hostile_datagrams(datagram, reason):
    assert skip_reason("wrc", datagram) == reason


def test_wrc_and_f1_24_motion_ex_share_port_and_size():
    # F1 24's Motion Ex: format 2024 and packet id 13 in its header, 237 bytes.
    motion_ex = bytearray(237)
    struct.pack_into("<H", motion_ex, 0, 2024)
    motion_ex[2], motion_ex[6] = 24, 13
    assert identify(bytes(motion_ex), 20777) == "f1"
    assert identify(wrc(rpm=5000.0), 20777) == "wrc"
    assert identify(synth.codemasters(), 20777) == "codemasters"


# -- Richard Burns Rally (NGP) ----------------------------------------------

def rbr(*, steps=500, stage_time=0.0, gear=0, speed=0.0, rpm=0.0):
    packet = bytearray(664)
    struct.pack_into("<I", packet, 0, steps)
    struct.pack_into("<f", packet, 12, stage_time)
    struct.pack_into("<f", packet, 28, 0.8)  # throttle
    struct.pack_into("<i", packet, 44, gear)
    struct.pack_into("<f", packet, 60, speed)
    struct.pack_into("<f", packet, 136, rpm)
    return bytes(packet)


def test_rbr_telemetry():
    assert parse("rbr", rbr(steps=900, stage_time=42.5, gear=3, speed=108.0, rpm=6800.0)) == {
        "state": m.RUNNING, "sequence": 900.0, "rpm": 6800.0, "gear": 3, "speed": 30.0,
        "lap_time_current": 42.5}


@pytest.mark.parametrize("raw, gear", [(-1, -1), (0, 0), (1, 1), (6, 6)])
def test_rbr_gear(raw, gear):
    assert parse("rbr", rbr(gear=raw))["gear"] == gear


@pytest.mark.parametrize("datagram, reason", [
    (rbr()[:-1], "truncated"), (rbr() + b"\0", "wrong size"),
    (rbr(gear=-2), "implausible values"), (rbr(gear=30), "implausible values"),
    (random.Random(664).randbytes(664), "implausible values"),
])
def test_rbr_hostile_datagrams(datagram, reason):
    assert skip_reason("rbr", datagram) == reason


@pytest.mark.parametrize("port", [6776, 20777])
def test_rbr_and_ac_identified(port):
    assert identify(rbr(rpm=3000.0), port) == "rbr"
    assert identify(ac_car(rpm=3000.0), port) == "ac-udp"
    assert identify(ac_response(), port) == "ac-udp"
