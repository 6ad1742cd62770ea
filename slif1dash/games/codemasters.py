"""Codemasters "extradata" UDP (DiRT Rally, DiRT Rally 2.0, DiRT 4, GRID).

With extradata="3" every datagram is 66 floats and nothing else: no header,
no magic, counters and the gear are floats too. Engine speeds are in rad/s.
"""

import math
import struct

from .. import model
from . import _values

FIELDS = (
    "run_time", "lap_time", "lap_distance", "progress",
    "position_x", "position_y", "position_z", "speed",
    "velocity_x", "velocity_y", "velocity_z",
    "roll_x", "roll_y", "roll_z", "pitch_x", "pitch_y", "pitch_z",
    "suspension_position_rl", "suspension_position_rr",
    "suspension_position_fl", "suspension_position_fr",
    "suspension_velocity_rl", "suspension_velocity_rr",
    "suspension_velocity_fl", "suspension_velocity_fr",
    "wheel_speed_rl", "wheel_speed_rr", "wheel_speed_fl", "wheel_speed_fr",
    "throttle", "steering", "brake", "clutch", "gear",
    "g_force_lateral", "g_force_longitudinal", "current_lap", "engine_rate",
    "reserved", "race_position", "kers_level", "kers_max_level", "drs",
    "traction_control", "abs", "fuel_in_tank", "fuel_capacity", "in_pit", "sector",
    "sector_1_time", "sector_2_time",
    "brake_temperature_rl", "brake_temperature_rr",
    "brake_temperature_fl", "brake_temperature_fr",
    "tyre_pressure_rl", "tyre_pressure_rr", "tyre_pressure_fl", "tyre_pressure_fr",
    "laps_completed", "total_laps", "track_length", "last_lap_time",
    "max_rpm", "idle_rpm", "max_gears",
)
PACKET = struct.Struct("<%df" % len(FIELDS))
SIZE = PACKET.size
INDEX = {name: index for index, name in enumerate(FIELDS)}

RAD_PER_S_TO_RPM = 30.0 / math.pi

# DiRT Rally 2.0 says reverse with -1, DiRT Rally with 10 (for cars with
# fewer than 10 gears); DiRT 4 and GRID unconfirmed.
OLD_REVERSE = 10

_RUN_TIME = INDEX["run_time"]
_LAP_TIME = INDEX["lap_time"]
_SPEED = INDEX["speed"]
_GEAR = INDEX["gear"]
_CURRENT_LAP = INDEX["current_lap"]
_ENGINE_RATE = INDEX["engine_rate"]
_POSITION = INDEX["race_position"]
_FUEL = INDEX["fuel_in_tank"]
_CAPACITY = INDEX["fuel_capacity"]
_IN_PIT = INDEX["in_pit"]
_LAST_LAP = INDEX["last_lap_time"]
_MAX_RPM = INDEX["max_rpm"]
_IDLE_RPM = INDEX["idle_rpm"]
_MAX_GEARS = INDEX["max_gears"]


def plausible(datagram):
    """Whether a header-less datagram looks like extradata: its size, and
    floats that read as physical values, bar a broken one or two."""
    return len(datagram) == SIZE and not _values.looks_random(PACKET.unpack(datagram))


def car_id(max_rpm, idle_rpm, gears):
    """The packet names no car; its engine and gearbox tell cars apart, as
    "7000-1000-5" (max rpm, idle rpm, forward gears)."""
    return "%d-%d-%d" % (round(max_rpm), round(idle_rpm or 0), gears or 0)


def _gear(value, gears):
    if value != value or math.isinf(value):
        return None
    gear = round(value)
    if gear == -1 or (gear == OLD_REVERSE and (gears is None or gears < OLD_REVERSE)):
        return -1
    # A gear the gearbox does not have is a broken value, not a gear to show.
    return _values.count(gear, 0, gears or _values.MAX_GEAR)


def _paused(update, telemetry):
    """Paused, DiRT Rally 2.0 goes on sending the same packet with only its
    run time moving: a moving car never repeats to the bit. (A car standing
    at the start may idle at one steady rpm: that is no pause.)"""
    if telemetry.state not in (model.RUNNING, model.PAUSED) or not update["speed"]:
        return False
    if update["sequence"] is None or update["sequence"] == telemetry.sequence:
        return False
    return all(update[name] == getattr(telemetry, name)
               for name in ("rpm", "speed", "lap_time_current", "gear"))


def _rpm(value):
    return value * RAD_PER_S_TO_RPM  # NaN stays NaN, for the checks to drop


def parse(datagram, telemetry):
    if len(datagram) != SIZE:
        raise model.Skip("truncated" if len(datagram) < SIZE else "wrong size")
    values = PACKET.unpack(datagram)
    if _values.looks_random(values):
        raise model.Skip("garbage")
    max_rpm = _values.limit_rpm(_rpm(values[_MAX_RPM]))
    if max_rpm is None:
        # Menus and the time after a stage: the game keeps sending empty packets.
        return {"state": model.MENU}
    gears = _values.count(values[_MAX_GEARS], 1, _values.MAX_GEAR)
    idle_rpm = _values.limit_rpm(_rpm(values[_IDLE_RPM]))
    fuel = _values.amount(values[_FUEL], _values.MAX_FUEL)
    capacity = _values.amount(values[_CAPACITY], _values.MAX_FUEL)
    update = {
        "state": model.RUNNING,
        "sequence": _values.number(values[_RUN_TIME], 0.0, 1e9),
        "rpm": _values.rpm(_rpm(values[_ENGINE_RATE])),
        "redline": max_rpm,
        "idle_rpm": idle_rpm,
        "car_id": car_id(max_rpm, idle_rpm, gears),
        "gear": _gear(values[_GEAR], gears),
        "gear_count": gears,
        "speed": _values.speed(values[_SPEED]),
        "lap_time_current": _values.lap_time(values[_LAP_TIME]),
        "lap_time_last": _values.set_lap_time(values[_LAST_LAP]),
        # The current lap counts from 0.
        "lap_number": _values.count(values[_CURRENT_LAP] + 1, 1, _values.MAX_LAP),
        "position": _values.count(values[_POSITION], 1, _values.MAX_POSITION),
    }
    if _paused(update, telemetry):
        update["state"] = model.PAUSED
    # The circuit fields (fuel, pit) stay 0 in the rally games: unknown
    # there, whatever an earlier datagram said.
    known = fuel is not None and bool(capacity)
    update["fuel"] = fuel if known else None
    update["fuel_fraction"] = _values.fraction(fuel / capacity) if known else None
    update["in_pit"] = values[_IN_PIT] >= 0.5 if known else None
    return update
