"""Golden datagrams: written byte by byte from the layout documents, with
what the bridge must read from each and what the board must show for them.

Nothing here comes from the parsers' own layouts: a field read one byte off
reads a neighbour, and every neighbour of a field the bridge uses holds a
value of its own. Other cars' records beside the player's hold decoys.
"""
import math
import struct
from dataclasses import replace
from typing import Dict, List, NamedTuple

import pytest

import parser_support  # noqa: F401  (puts the repository on sys.path)
from slif1dash import config, model as m
from slif1dash.games import FORMATS, identify
from slif1dash.policy import compose

RAD_PER_S = math.pi / 30.0  # one rpm in rad/s


def packet(size, *fields):
    """size zero bytes with each (offset, struct format, values...) written in."""
    buf = bytearray(size)
    for offset, fmt, *values in fields:
        struct.pack_into("<" + fmt, buf, offset, *values)
    return bytes(buf)


class Golden(NamedTuple):
    variant: str
    datagram: bytes
    expected: Dict[str, object]
    # What earlier packets told (the viewed car's slot, the gear count).
    before: Dict[str, object] = {}


# -- EA F1 -------------------------------------------------------------------

PLAYER = 5


def f1_header(year, packet_id, player=PLAYER):
    return [(0, "H", year), (2, "B", year % 100), (3, "B", 1), (4, "B", 17), (5, "B", 1),
            (6, "B", packet_id), (7, "Q", 0x0123456789ABCDEF), (15, "f", 694.5),
            (19, "I", 41000), (23, "I", 41000), (27, "B", player), (28, "B", 255)]


def f1_telemetry(year, speed=287, gear=7, rpm=11250, rev_lights=0x83FF):
    """Car telemetry: 60-byte records at 29; 1352 bytes."""
    fields = f1_header(year, 6)
    for car in (PLAYER - 1, PLAYER + 1):  # decoys on both sides
        at = 29 + car * 60
        fields += [(at, "H", 100), (at + 15, "b", 2), (at + 16, "H", 5000), (at + 20, "H", 0x7FFF)]
    at = 29 + PLAYER * 60
    fields += [(at + 0, "H", speed), (at + 2, "f", 0.75), (at + 6, "f", -0.5), (at + 10, "f", 0.25),
               (at + 14, "B", 40), (at + 15, "b", gear), (at + 16, "H", rpm), (at + 18, "B", 1),
               (at + 19, "B", 88), (at + 20, "H", rev_lights), (at + 22, "4H", 500, 510, 520, 530),
               (1349, "B", 255), (1350, "B", 255), (1351, "b", 8)]
    return packet(1352, *fields)


def f1_status(year, limiter=1, fuel=41.25, capacity=110.0, laps=12.5, flag=3):
    """Car status: 55-byte records at 29; 1239 bytes."""
    fields = f1_header(year, 7)
    for car in (PLAYER - 1, PLAYER + 1):
        at = 29 + car * 55
        fields += [(at + 4, "B", 0), (at + 5, "3f", 5.0, 100.0, 1.0), (at + 17, "2H", 9000, 3000),
                   (at + 21, "B", 6), (at + 28, "b", 2 if flag == 3 else 3)]
    at = 29 + PLAYER * 55
    fields += [(at + 0, "4B", 2, 1, 3, 56), (at + 4, "B", limiter), (at + 5, "f", fuel),
               (at + 9, "f", capacity), (at + 13, "f", laps), (at + 17, "H", 13000),
               (at + 19, "H", 4000), (at + 21, "B", 8), (at + 22, "B", 1), (at + 23, "H", 250),
               (at + 25, "3B", 18, 17, 4), (at + 28, "b", flag), (at + 29, "f", 560000.0),
               (at + 33, "f", 120000.0), (at + 37, "f", 3.5e6), (at + 41, "B", 2),
               (at + 54, "B", 0)]
    return packet(1239, *fields)


def f1_lap_data(year, pit_status=2, position=3, lap=12):
    """Lap data: 50-byte records (2023) or 57 (2024, 2025) at 29."""
    size, record, numbers = (1131, 50, 30) if year == 2023 else (1285, 57, 32)
    fields = f1_header(year, 2)
    for car in (PLAYER - 1, PLAYER + 1):
        at = 29 + car * record
        fields += [(at, "2I", 1000, 2000), (at + numbers, "3B", 20, 1, 0)]
    at = 29 + PLAYER * record
    fields += [(at + 0, "I", 83456), (at + 4, "I", 61234), (at + 8, "HBHB", 25000, 0, 31000, 0),
               (at + numbers - 4, "f", 2.5),  # the safety-car delta, just before
               (at + numbers, "B", position), (at + numbers + 1, "B", lap),
               (at + numbers + 2, "B", pit_status), (at + numbers + 3, "B", 1),
               (at + numbers + 4, "B", 2), (size - 2, "2B", 255, 255)]
    return packet(size, *fields)


def f1_session(year, mph=True, paused=0, spectating=0, spectated=255):
    """Session: the speed unit at 637 (2023) or 701 (2024, 2025)."""
    size, units = (644, 637) if year == 2023 else (753, 701)
    return packet(size, *f1_header(year, 1),
                  (29, "B", 1), (30, "bb", 38, 25), (32, "B", 5), (33, "H", 5890),
                  (42, "B", 80), (43, "B", paused), (44, "B", spectating), (45, "B", spectated),
                  (46, "B", 1), (47, "B", 14), (units - 1, "B", 7), (units, "B", 0 if mph else 1),
                  (units + 1, "B", 1), (units + 2, "B", 1 if mph else 0))


def f1_history(year, car=PLAYER):
    """Session history of one car: laps of 14 bytes from 36; best on lap 3."""
    laps = (92000, 88750, 87125, 90500, 0)
    fields = f1_header(year, 11) + [(29, "B", car), (30, "B", len(laps)), (31, "B", 1),
                                    (32, "B", 3), (33, "3B", 2, 3, 4)]
    for n, ms in enumerate(laps):
        fields += [(36 + 14 * n, "I", ms), (36 + 14 * n + 13, "B", 0x0F)]
    return packet(1460, *fields, (1436, "3B", 255, 17, 16))


def f1_cases(year):
    return [
        Golden("%d telemetry" % year, f1_telemetry(year),
               dict(speed=287 / 3.6, gear=7, rpm=11250.0, rev_lights=0x03FF, sequence=694.5)),
        Golden("%d telemetry, reverse" % year, f1_telemetry(year, speed=12, gear=-1, rpm=6000),
               dict(speed=12 / 3.6, gear=-1, rpm=6000.0)),
        Golden("%d status, yellow" % year, f1_status(year),
               dict(pit_limiter=True, fuel=41.25, fuel_fraction=0.375, fuel_laps=12.5,
                    redline=13000.0, idle_rpm=4000.0, gear_count=8, race_flag=m.FLAG_YELLOW)),
        Golden("%d status, blue" % year, f1_status(year, limiter=0, flag=2),
               dict(pit_limiter=False, race_flag=m.FLAG_BLUE)),
        Golden("%d status, restricted" % year, f1_status(year, fuel=0.0, capacity=0.0, laps=0.0),
               dict(fuel=None, fuel_fraction=None, fuel_laps=None, redline=13000.0)),
        Golden("%d lap data" % year, f1_lap_data(year),
               dict(lap_time_last=83.456, lap_time_current=61.234, position=3, lap_number=12,
                    in_pit=True)),
        Golden("%d session" % year, f1_session(year),
               dict(state=m.RUNNING, speed_unit=m.MPH, player_index=None)),
        Golden("%d session, spectating" % year, f1_session(year, mph=False, spectating=1,
                                                           spectated=9),
               dict(speed_unit=m.KMH, player_index=9)),
        Golden("%d session history" % year, f1_history(year), dict(lap_time_best=87.125)),
    ]


# -- Forza Data Out ------------------------------------------------------------

def forza_sled(size, **more):
    """The Sled block every format starts with (0-231)."""
    return [(0, "i", 1), (4, "I", 123456), (8, "3f", 8500.0, 850.0, 6250.0),
            (20, "3f", 0.5, -0.25, 3.0), (32, "3f", 1.5, 2.0, 6.0), (44, "3f", 0.1, 0.2, 0.3),
            (56, "3f", 1.0, 0.01, -0.02), (68, "4f", 0.4, 0.4, 0.5, 0.5),
            (100, "4f", 60.0, 60.0, 61.0, 61.0), (116, "4i", 0, 1, 0, 0),
            (212, "5i", 3021, 5, 742, 1, 8)]


def forza_dash(at, **values):
    """The Dash block from at: 232 (FM7, FM 2023) or 244 (Horizon)."""
    v = dict(speed=52.25, fuel=0.5, best=81.5, last=82.25, current=13.5, laps=4, position=2,
             gear=5)
    v.update(values)
    return [(at, "3f", 100.0, 5.0, -300.0), (at + 12, "f", v["speed"]), (at + 16, "2f", 2.5e5, 400.0),
            (at + 24, "4f", 180.0, 181.0, 182.0, 183.0), (at + 40, "f", 12.0),
            (at + 44, "f", v["fuel"]), (at + 48, "f", 35000.0), (at + 52, "f", v["best"]),
            (at + 56, "f", v["last"]), (at + 60, "f", v["current"]), (at + 64, "f", 300.0),
            (at + 68, "H", v["laps"]), (at + 70, "B", v["position"]), (at + 71, "4B", 255, 0, 3, 0),
            (at + 75, "B", v["gear"]), (at + 76, "3b", -10, 4, -2)]


DASH = dict(speed=52.25, fuel_fraction=0.5, lap_time_best=81.5, lap_time_last=82.25,
            lap_time_current=13.5, lap_number=5, position=2, gear=5)
SLED = dict(state=m.RUNNING, rpm=6250.0, redline_hint=8500.0, idle_rpm=850.0, car_id="3021",
            sequence=123.456)
FORZA = [
    Golden("Sled", packet(232, *forza_sled(232)),
           {**SLED, **dict.fromkeys(DASH), "speed": 6.5}),
    Golden("FM7 Dash", packet(311, *forza_sled(311), *forza_dash(232)), dict(SLED, **DASH)),
    Golden("FH4/FH5 Dash", packet(324, *forza_sled(324), (232, "I", 7), (236, "2f", 1.5, 1200.0),
                                  *forza_dash(244), (323, "B", 0x5A)), dict(SLED, **DASH)),
    Golden("FH4/FH5 free roam", packet(324, *forza_sled(324), (232, "I", 7),
                                       *forza_dash(244, best=0.0, last=0.0, current=0.0, laps=0,
                                                    position=0, gear=11)),
           dict(lap_time_current=None, lap_time_last=None, lap_time_best=None, position=None,
                gear=0)),
    Golden("FM 2023 Dash", packet(331, *forza_sled(331), *forza_dash(232),
                                  (311, "4f", 0.1, 0.2, 0.3, 0.4), (327, "i", 860)),
           dict(SLED, **DASH)),
    Golden("FM 2023 Dash, reverse", packet(331, *forza_sled(331), *forza_dash(232, gear=0)),
           dict(gear=-1)),
    Golden("race off", packet(331, *forza_sled(331), (0, "i", 0), *forza_dash(232)),
           dict(state=m.MENU)),
]


# -- OutGauge --------------------------------------------------------------------

OG_KM, OG_TURBO, OG_BAR = 0x4000, 0x2000, 0x8000
DL_SHIFT, DL_FULLBEAM, DL_HANDBRAKE, DL_PITSPEED, DL_TC = 0x1, 0x2, 0x4, 0x8, 0x10
DL_OILWARN, DL_BATTERY, DL_ABS, DL_ENGINE, DL_FUELWARN = 0x100, 0x200, 0x400, 0x800, 0x8000


def outgauge(car=b"XRT", flags=OG_KM | OG_TURBO, gear=4, speed=41.5, rpm=6123.5, fuel=0.25,
             available=DL_SHIFT | DL_PITSPEED | DL_TC | DL_OILWARN | DL_BATTERY | DL_ABS
             | DL_ENGINE | DL_FUELWARN, lit=DL_PITSPEED | DL_ABS, display1=b"12.5 L",
             display2=b"", id=None):
    fields = [(0, "I", 12345), (4, "4s", car), (8, "H", flags), (10, "B", gear), (11, "B", 7),
              (12, "f", speed), (16, "f", rpm), (20, "f", 0.8), (24, "f", 90.0), (28, "f", fuel),
              (32, "f", 4.0), (36, "f", 100.0), (40, "I", available), (44, "I", lit),
              (48, "3f", 1.0, 0.0, 0.0), (60, "16s", display1), (76, "16s", display2)]
    if id is None:
        return packet(92, *fields)
    return packet(96, *fields, (92, "i", id))


OUTGAUGE = [
    Golden("Live for Speed, 92 bytes", outgauge(),
           dict(state=m.RUNNING, rpm=6123.5, gear=3, speed=41.5, speed_unit=m.KMH,
                fuel_fraction=0.25, shift_light=False, pit_limiter=True, tc_active=False,
                abs_active=True, low_fuel=False, engine_warning=False, car_id="XRT")),
    Golden("Live for Speed, 96 bytes, miles", outgauge(flags=0, lit=DL_SHIFT | DL_TC | DL_FUELWARN,
                                                       gear=2, id=3),
           dict(speed_unit=m.MPH, gear=1, shift_light=True, pit_limiter=False, tc_active=True,
                abs_active=False, low_fuel=True)),
    Golden("Live for Speed, engine damage", outgauge(lit=DL_ENGINE | 0x10000000),
           dict(engine_warning=True)),
    Golden("BeamNG.drive, reverse", outgauge(
        car=b"beam", flags=OG_KM | OG_BAR, gear=0, speed=3.0, rpm=1500.0, fuel=0.8,
        available=DL_SHIFT | DL_FULLBEAM | DL_HANDBRAKE | DL_TC | DL_OILWARN | DL_BATTERY | DL_ABS,
        lit=DL_TC | DL_HANDBRAKE | DL_BATTERY, display1=b"", id=0),
           dict(car_id="beam", gear=-1, speed=3.0, rpm=1500.0, fuel_fraction=0.8, tc_active=True,
                abs_active=False, shift_light=False, pit_limiter=None, low_fuel=None,
                engine_warning=False)),
    Golden("Rigs of Rods, neutral", outgauge(
        car=b"RoR", flags=OG_KM, gear=1, speed=0.0, rpm=800.0, fuel=0.0,
        available=DL_HANDBRAKE | DL_BATTERY | DL_TC, lit=DL_FULLBEAM | DL_HANDBRAKE,
        display1=b"Gavril H-Series", display2=b"", id=1),
           dict(car_id="RoR Gavril H-Series", gear=0, fuel_fraction=None, tc_active=False)),
]


# -- Project CARS 2 / Automobilista 2 ---------------------------------------------

VIEWED = 6
CAR_ENGINE_ACTIVE, CAR_ENGINE_WARNING, CAR_SPEED_LIMITER = 0x02, 0x04, 0x08
CAR_ABS, CAR_TCS = 0x10, 0x40


def pc2_base(packet_type):
    return [(0, "2I", 1000, 900), (8, "2B", 0, 1), (10, "B", packet_type), (11, "B", 1)]


def pc2_telemetry(size, flags=CAR_ENGINE_ACTIVE | CAR_ABS | CAR_SPEED_LIMITER, gears=0x64,
                  aero=0, engine=0, joypad=0):
    fields = pc2_base(0) + [
        (12, "b", VIEWED), (13, "BBbB", 255, 0, 3, 0), (17, "B", flags), (18, "hHhHH", 95, 400, 85,
                                                                           120, 300),
        (28, "B", 80), (29, "3B", 0, 255, 0), (32, "f", 0.25), (36, "f", 45.5), (40, "H", 7450),
        (42, "H", 8200), (44, "b", -5), (45, "B", gears), (46, "2B", 0, 0), (48, "f", 1234.5),
        (52, "3f", 0.1, 0.0, 0.0), (64, "3f", 0.0, 0.0, 45.5), (160, "4f", 20.0, 20.0, 20.0, 20.0),
        (360, "2f", 780.0, 300.0), (368, "3B", 5, 7, 0), (371, "B", aero), (372, "B", engine),
        (373, "I", joypad), (377, "B", 0), (378, "40s", b"Soft")]
    if size >= 556:  # patch 5: boost, full position, brake bias; tick count at 555 (559 only)
        fields += [(538, "f", 101325.0), (542, "3f", 1.0, 2.0, 3.0), (554, "B", 140)]
    if size == 559:
        fields += [(555, "I", 777)]
    return packet(size, *fields)


PC2_TELEMETRY = dict(player_index=VIEWED, rpm=7450.0, redline=8200.0, gear=4, gear_count=6,
                     speed=45.5, fuel_fraction=0.25, fuel=20.0, pit_limiter=True,
                     abs_active=True, tc_active=False, engine_warning=False)


def pc2_timings(size):
    record = 30 if size == 993 else 32
    fields = pc2_base(3) + [(12, "b", 12), (13, "I", 55), (17, "4f", -1.0, 1.2, 0.8, 30.0)]
    for index in (VIEWED - 1, VIEWED + 1):
        at = 33 + index * record
        fields += [(at + 14, "B", 0x80 | 9), (at + 17, "B", 0), (at + 18, "H", 12),
                   (at + 21, "B", 1), (at + 22, "f", 1.0)]
    at = 33 + VIEWED * record
    fields += [(at, "3h", 100, 0, -50), (at + 6, "3h", 1000, 0, 0), (at + 12, "H", 1500),
               (at + 14, "B", 0x80 | 4), (at + 15, "B", 2), (at + 16, "B", 0),
               (at + 17, "B", 2), (at + 18, "H", 0x8000 | 321), (at + 20, "B", 2),
               (at + 21, "B", 7), (at + 22, "f", 47.25), (at + 26, "f", 12.0)]
    if size > 993:
        fields += [(at + 30, "H", VIEWED), (1057, "H", VIEWED)]
    if size == 1063:
        fields += [(1059, "I", 777)]
    return packet(size, *fields)


def pc2_time_stats(size):
    record = 24 if size == 784 else 32
    fields = pc2_base(7) + [(12, "I", 55)]
    for index in (VIEWED - 1, VIEWED + 1):
        fields += [(16 + index * record, "2f", 1.0, 2.0)]
    at = 16 + VIEWED * record
    return packet(size, *fields, (at, "6f", 79.5, 80.25, 25.0, 26.0, 27.0, 28.0))


PCARS2 = [
    Golden("Project CARS 2 telemetry, 538", pc2_telemetry(538), PC2_TELEMETRY),
    Golden("Automobilista 2 telemetry, 556", pc2_telemetry(556), PC2_TELEMETRY),
    Golden("patch 5 telemetry, 559", pc2_telemetry(559), PC2_TELEMETRY),
    Golden("traction control, reverse", pc2_telemetry(559, flags=CAR_ENGINE_ACTIVE | CAR_TCS,
                                                      gears=0x6F),
           dict(gear=-1, tc_active=True, abs_active=False, pit_limiter=False)),
    Golden("engine warning", pc2_telemetry(559, flags=CAR_ENGINE_WARNING),
           dict(engine_warning=True, pit_limiter=False, abs_active=False)),
    Golden("engine damage", pc2_telemetry(538, engine=200), dict(engine_warning=True)),
    # Aero damage and the joypad beside it are no engine damage.
    Golden("aero damage, buttons", pc2_telemetry(538, aero=255, joypad=0xFFFFFFFF),
           dict(engine_warning=False)),
    Golden("timings, 993", pc2_timings(993),
           dict(position=4, in_pit=True, car_id="321", lap_number=7, lap_time_current=47.25),
           before=dict(player_index=VIEWED)),
    Golden("timings, 1059", pc2_timings(1059),
           dict(position=4, in_pit=True, car_id="321", lap_number=7, lap_time_current=47.25),
           before=dict(player_index=VIEWED)),
    Golden("timings, 1063", pc2_timings(1063),
           dict(position=4, in_pit=True, car_id="321", lap_number=7, lap_time_current=47.25),
           before=dict(player_index=VIEWED)),
    Golden("time stats, 784", pc2_time_stats(784),
           dict(lap_time_best=79.5, lap_time_last=80.25), before=dict(player_index=VIEWED)),
    Golden("time stats, 1040", pc2_time_stats(1040),
           dict(lap_time_best=79.5, lap_time_last=80.25), before=dict(player_index=VIEWED)),
    Golden("game state, playing", packet(24, *pc2_base(4), (12, "H", 1234), (14, "B", 2 | 5 << 3),
                                         (15, "b", 20)), dict(state=m.RUNNING)),
    Golden("game state, paused", packet(24, *pc2_base(4), (12, "H", 1234), (14, "B", 3 | 5 << 3),
                                        (15, "b", 20)), dict(state=m.PAUSED)),
]


# -- Codemasters extradata 3 -------------------------------------------------------

def extradata(**values):
    """66 floats; the offsets are 4 times the field's index."""
    v = dict(gear=3.0, lap=0.0, position=1.0, fuel=0.0, capacity=0.0, in_pit=0.0, last=0.0)
    v.update(values)
    return packet(264, (0, "f", 229.25), (4, "f", 42.25), (8, "2f", 800.0, 0.15),
                  (16, "3f", 10.0, 2.0, -30.0), (28, "f", 27.5), (32, "3f", 20.0, 0.0, 18.0),
                  (68, "8f", 1.0, 1.0, 1.0, 1.0, 0.1, 0.1, 0.1, 0.1),
                  (100, "4f", 27.0, 27.0, 27.5, 27.5), (116, "4f", 1.0, 0.1, 0.0, 0.0),
                  (132, "f", v["gear"]), (136, "2f", 0.3, -0.2), (144, "f", v["lap"]),
                  (148, "f", 5500 * RAD_PER_S), (152, "f", 0.0), (156, "f", v["position"]),
                  (180, "f", v["fuel"]), (184, "f", v["capacity"]), (188, "f", v["in_pit"]),
                  (192, "3f", 1.0, 30.5, 0.0), (204, "4f", 300.0, 300.0, 350.0, 350.0),
                  (236, "3f", 0.0, 1.0, 5236.9), (248, "f", v["last"]),
                  (252, "f", 8000 * RAD_PER_S), (256, "f", 1450 * RAD_PER_S), (260, "f", 5.0))


CODEMASTERS = [
    Golden("DiRT Rally 2.0 stage", extradata(),
           dict(state=m.RUNNING, sequence=229.25, rpm=5500.0, redline=8000.0, idle_rpm=1450.0,
                car_id="8000-1450-5", gear=3, gear_count=5, speed=27.5, lap_time_current=42.25,
                lap_time_last=None, lap_number=1, position=1, fuel=None, fuel_fraction=None,
                in_pit=None)),
    Golden("DiRT Rally 2.0 reverse", extradata(gear=-1.0), dict(gear=-1)),
    Golden("DiRT Rally reverse", extradata(gear=10.0), dict(gear=-1)),
    Golden("GRID circuit", extradata(lap=2.0, position=4.0, fuel=30.0, capacity=120.0, in_pit=1.0,
                                     last=95.5),
           dict(lap_number=3, position=4, fuel=30.0, fuel_fraction=0.25, in_pit=True,
                lap_time_last=95.5)),
]


# -- Gran Turismo 7 ----------------------------------------------------------------

GT7_KEY = b"Simulator Interface Packet GT7 ver 0.0"[:32]
GT7_CONSTANTS = {0x128: 0xDEADBEAF, 0x13C: 0xDEADBEEF, 0x158: 0x55FABB4F}
WORD = 0xFFFFFFFF


def salsa20_block(key, nonce, counter):
    """One 64-byte block of the Salsa20/20 stream, straight from its definition."""
    def rotl(value, bits):
        return ((value << bits) & WORD) | (value >> (32 - bits))

    k, n = struct.unpack("<8I", key), struct.unpack("<2I", nonce)
    c = struct.unpack("<4I", b"expand 32-byte k")
    start = [c[0], k[0], k[1], k[2], k[3], c[1], n[0], n[1], counter & WORD, counter >> 32,
             c[2], k[4], k[5], k[6], k[7], c[3]]
    x = list(start)

    def quarter(a, b, c, d):
        x[b] ^= rotl((x[a] + x[d]) & WORD, 7)
        x[c] ^= rotl((x[b] + x[a]) & WORD, 9)
        x[d] ^= rotl((x[c] + x[b]) & WORD, 13)
        x[a] ^= rotl((x[d] + x[c]) & WORD, 18)

    for _ in range(10):
        quarter(0, 4, 8, 12), quarter(5, 9, 13, 1), quarter(10, 14, 2, 6), quarter(15, 3, 7, 11)
        quarter(0, 1, 2, 3), quarter(5, 6, 7, 4), quarter(10, 11, 8, 9), quarter(15, 12, 13, 14)
    return struct.pack("<16I", *((x[i] + start[i]) & WORD for i in range(16)))


def gt7(size=0x128, seed=0x00C0FFEE, flags=0x0001 | 0x0010 | 0x0800, grid=-1, capacity=60.0,
        gears=0x43):
    """A plain packet written at the layout's offsets, then encrypted as the console does."""
    plain = packet(size, (0x00, "I", 0x47375330), (0x04, "3f", 10.0, 2.0, -300.0),
                   (0x10, "3f", 40.0, 0.0, 30.0), (0x1C, "4f", 0.0, 0.7, 0.0, 0.7),
                   (0x2C, "3f", 0.0, 0.1, 0.0), (0x38, "f", 0.08), (0x3C, "f", 6500.0),
                   (0x44, "f", 30.0), (0x48, "f", capacity), (0x4C, "f", 50.0),
                   (0x50, "3f", 1.2, 4.5, 85.0), (0x5C, "f", 110.0),
                   (0x60, "4f", 80.0, 80.0, 78.0, 78.0), (0x70, "i", 1000), (0x74, "h", 3),
                   (0x76, "h", 5), (0x78, "i", 95123), (0x7C, "i", 96000), (0x80, "i", 43200000),
                   (0x84, "h", grid), (0x86, "h", 16 if grid > 0 else -1), (0x88, "H", 5000),
                   (0x8A, "H", 7500), (0x8C, "H", 280), (0x8E, "H", flags), (0x90, "B", gears),
                   (0x91, "2B", 200, 0), (0xA4, "4f", 90.0, 90.0, 88.0, 88.0),
                   (0xF4, "2f", 0.0, 1.0), (0xFC, "f", 6400.0),
                   (0x104, "7f", 3.2, 2.3, 1.8, 1.4, 1.1, 0.9, 0.8), (0x124, "i", 3280),
                   *([(0x128, "5f", 0.2, 0.1, 0.0, 0.0, 0.3)] if size > 0x128 else []),
                   *([(0x13C, "4B", 180, 0, 0, 0), (0x150, "f", 0.0)] if size > 0x13C else []))
    nonce = struct.pack("<II", seed ^ GT7_CONSTANTS[size], seed)
    stream = b"".join(salsa20_block(GT7_KEY, nonce, n) for n in range((size + 63) // 64))
    sent = bytearray(a ^ b for a, b in zip(plain, stream))
    struct.pack_into("<I", sent, 0x40, seed)  # the seed travels in clear
    return bytes(sent)


GT7_SHOWN = dict(state=m.RUNNING, sequence=1000.0, rpm=6500.0, redline=7500.0, gear=3,
                 speed=50.0, lap_number=3, lap_time_last=96.0, lap_time_best=95.123,
                 position=None, fuel=30.0, fuel_fraction=0.5, tc_active=True, car_id="3280")
GT7 = [
    Golden("A, 296 bytes", gt7(0x128), GT7_SHOWN),
    Golden("B, 316 bytes", gt7(0x13C, seed=0), GT7_SHOWN),
    Golden("~, 344 bytes", gt7(0x158, seed=0xFFFFFFFF), GT7_SHOWN),
    Golden("paused, on the grid, electric", gt7(flags=0x0001 | 0x0002, grid=4, capacity=0.0),
           dict(state=m.PAUSED, position=4, fuel=None, fuel_fraction=None, tc_active=False)),
]


# -- Assetto Corsa remote telemetry -------------------------------------------------

def ac_response(car="ks_ferrari_488_gt3"):
    """The 408-byte answer to the handshake; names in UTF-16, 100 bytes each."""
    return packet(408, (0, "100s", car.encode("utf-16-le")),
                  (100, "100s", "Racer".encode("utf-16-le")), (200, "i", 4242), (204, "i", 1),
                  (208, "100s", "monza".encode("utf-16-le")), (308, "100s", b""))


def ac_car(abs_acting=1, tc_acting=0, in_pit=0, limiter=0, gear=5):
    """RTCarInfo, 328 bytes: 'a', 3 bytes of padding, the size, then the values."""
    return packet(328, (0, "c", b"a"), (4, "i", 328), (8, "3f", 180.0, 111.847, 50.0),
                  (20, "6B", 1, abs_acting, tc_acting, 1, in_pit, limiter),
                  (28, "3f", 0.1, 0.5, -0.8), (40, "4i", 61234, 83456, 82000, 4),
                  (56, "5f", 1.0, 0.0, 0.0, 7200.0, 0.1), (76, "i", gear), (80, "f", 0.3),
                  (84, "4f", 150.0, 150.0, 148.0, 148.0), (308, "2f", 0.5, 0.01),
                  (316, "3f", 100.0, 5.0, -200.0))


AC = [
    Golden("handshake answer", ac_response(), dict(car_id="ks_ferrari_488_gt3")),
    Golden("car, ABS acting", ac_car(),
           dict(state=m.RUNNING, rpm=7200.0, gear=4, speed=50.0, abs_active=True,
                tc_active=False, in_pit=False, pit_limiter=False, lap_number=5,
                lap_time_current=61.234, lap_time_last=83.456, lap_time_best=82.0)),
    Golden("car, TC acting in the pit lane", ac_car(abs_acting=0, tc_acting=1, in_pit=1,
                                                    gear=0),
           dict(gear=-1, abs_active=False, tc_active=True, in_pit=True, pit_limiter=False)),
    Golden("car, limiter on", ac_car(limiter=1), dict(in_pit=False, pit_limiter=True)),
]


# -- EA SPORTS WRC ------------------------------------------------------------------

def wrc(gear=4, fraction=0.5):
    """The default structure's session_update, 237 bytes, packed."""
    return packet(237, (0, "Q", 77), (8, "2f", 100.5, 0.016), (16, "Q", 6000),
                  (24, "3f", fraction, 5000.0, 7500.0), (36, "?", True),
                  (37, "4B", gear, 0, 10, 6), (41, "2f", 30.0, 30.5),
                  (49, "3f", 10.0, 2.0, -300.0), (61, "3f", 20.0, 0.0, 22.0),
                  (73, "3f", 0.5, 0.0, 2.0), (85, "9f", 1, 0, 0, 0, 0, 1, 0, 1, 0),
                  (121, "4f", 0.1, 0.1, 0.12, 0.12), (153, "4f", 30.0, 30.0, 30.2, 30.2),
                  (169, "4f", 300.0, 300.0, 350.0, 350.0), (185, "3f", 8000.0, 900.0, 6100.0),
                  (197, "5f", 0.8, 0.0, 0.0, 0.1, 0.0), (217, "f", 42.5),
                  (221, "2d", 1234.5, 10000.0))


WRC = [
    Golden("session update", wrc(),
           dict(state=m.RUNNING, sequence=77.0, rpm=6100.0, redline=8000.0, idle_rpm=900.0,
                rev_lights=(1 << 7) - 1, gear=4, gear_count=6, speed=30.0,
                lap_time_current=42.5)),
    Golden("reverse", wrc(gear=10), dict(gear=-1)),
    Golden("neutral, shift lights full", wrc(gear=0, fraction=1.0),
           dict(gear=0, rev_lights=0x7FFF)),
]


# -- Richard Burns Rally (NGP) -------------------------------------------------------

def rbr(gear=3):
    """TelemetryData, 664 bytes, packed."""
    return packet(664, (0, "I", 900), (4, "i", 12), (8, "4f", 0.3, 42.5, 2000.0, 8000.0),
                  (24, "5f", 0.1, 1.0, 0.0, 0.0, 0.0), (44, "i", gear), (48, "2f", 0.0, 0.0),
                  (56, "i", 2), (60, "f", 108.0), (64, "6f", 10.0, 2.0, -30.0, 0.0, 0.1, 1.5),
                  (88, "6f", 30.0, 0.1, 0.0, 0.0, 0.0, 0.0), (112, "6f", 1.0, 0.2, 0.0, 0, 0, 0),
                  (136, "f", 6800.0), (140, "3f", 85.0, 90.0, 95.0),
                  (152, "4f", 0.1, 0.1, 0.1, 0.1))


RBR = [
    Golden("stage", rbr(), dict(state=m.RUNNING, sequence=900.0, rpm=6800.0, gear=3,
                                speed=30.0, lap_time_current=42.5)),
    Golden("reverse", rbr(gear=-1), dict(gear=-1)),
    Golden("neutral", rbr(gear=0), dict(gear=0)),
]


GOLDEN: Dict[str, List[Golden]] = {
    "f1": f1_cases(2023) + f1_cases(2024) + f1_cases(2025),
    "forza": FORZA,
    "outgauge": OUTGAUGE,
    "pcars2": PCARS2,
    "codemasters": CODEMASTERS,
    "gt7": GT7,
    "ac-udp": AC,
    "wrc": WRC,
    "rbr": RBR,
}
CASES = [(game, case) for game, cases in sorted(GOLDEN.items()) for case in cases]


def same(got, expected):
    if isinstance(expected, float) and isinstance(got, float):
        return math.isclose(got, expected, rel_tol=1e-6)
    return got == expected and type(got) is type(expected)


@pytest.mark.parametrize("game, case", CASES, ids=["%s: %s" % (g, c.variant) for g, c in CASES])
def test_golden_datagram(game, case):
    if FORMATS[game].matches is not None:  # a game read from memory is never told apart
        assert identify(case.datagram, FORMATS[game].port) == game
    update = FORMATS[game].parse(case.datagram, m.Telemetry(game=game, **case.before))
    wrong = {name: (update.get(name, "<absent>"), value) for name, value in case.expected.items()
             if not same(update.get(name, "<absent>"), value)}
    assert wrong == {}, "field: (read, expected)"


# -- What the board shows --------------------------------------------------------

NOW = 100.0
SETTINGS = replace(config.defaults(), left_panel="speed", right_panel="lap_current",
                   speed_unit="game", flash_warning={},
                   warning_leds=("pit_limiter", "in_pit", "tc", "abs", "yellow_flag",
                                 "blue_flag"))


def shown(game, *datagrams):
    record = m.Telemetry(game=game)
    for datagram in datagrams:
        record = record.apply(FORMATS[game].parse(datagram, record))
    return compose(record, NOW, SETTINGS, None, NOW)


# Speeds just short of and just past a half unit: a conversion factor off
# by a few parts in a million shows another number.
SHOWN = [
    ("outgauge", [outgauge(flags=0, speed=55.209)], " 123", None),
    ("outgauge", [outgauge(flags=0, speed=89.632)], " 201", None),
    ("outgauge", [outgauge(flags=OG_KM, speed=27.4927)], "  99", None),
    ("f1", [f1_session(2024, mph=True), f1_telemetry(2024, speed=276)], " 171", None),
    ("f1", [f1_session(2023, mph=True), f1_telemetry(2023, speed=136)], "  85", None),
    ("f1", [f1_session(2025, mph=False), f1_telemetry(2025, speed=276)], " 276", None),
    # Warning LEDs: pit limiter, in pit, TC, ABS, yellow flag, blue flag.
    ("f1", [f1_status(2023, limiter=1, flag=3), f1_lap_data(2023, pit_status=0)], None,
     (1, 0, 0, 0, 1, 0)),
    ("f1", [f1_status(2024, limiter=0, flag=2), f1_lap_data(2024, pit_status=2)], None,
     (0, 1, 0, 0, 0, 1)),
    ("pcars2", [pc2_telemetry(559, flags=CAR_ABS)], None, (0, 0, 0, 1, 0, 0)),
    ("pcars2", [pc2_telemetry(538, flags=CAR_TCS | CAR_SPEED_LIMITER)], None, (1, 0, 1, 0, 0, 0)),
    ("outgauge", [outgauge(lit=DL_TC)], None, (0, 0, 1, 0, 0, 0)),
]


@pytest.mark.parametrize("game, datagrams, left, warnings", SHOWN)
def test_what_the_board_shows(game, datagrams, left, warnings):
    image = shown(game, *datagrams)
    if left is not None:
        assert image.left == left
    if warnings is not None:
        assert image.warning == warnings


def test_unknown_fuel_lights_no_low_fuel_warning():
    low_fuel = replace(SETTINGS, warning_leds=("low_fuel",), right_panel="fuel")
    for game, datagrams in [
            ("f1", [f1_status(2025, fuel=2.0, laps=0.5), f1_status(2025, fuel=0.0, capacity=0.0,
                                                                   laps=0.0)]),
            ("codemasters", [extradata(fuel=3.0, capacity=120.0), extradata()])]:
        record = m.Telemetry(game=game)
        images = []
        for datagram in datagrams:
            record = record.apply(FORMATS[game].parse(datagram, record))
            images.append(compose(record, NOW, low_fuel, None, NOW))
        assert [(i.warning, i.right.strip()) for i in images] == \
            [((1,), "2.0" if game == "f1" else "3.0"), ((0,), "")], game
