"""Forza "Data Out": Sled, FM7 Car Dash, Horizon, Forza Motorsport (2023) Dash.

The four layouts are told apart by length only. Every one starts with the
same Sled block; the Dash block follows it, 12 bytes later in the Horizon
games.
"""

import math
import struct

from .. import model
from . import _values

# IsRaceOn, TimestampMS, EngineMaxRpm, EngineIdleRpm, CurrentEngineRpm,
# VelocityX/Y/Z, CarOrdinal; the rest of the 232 bytes is padding here.
SLED = "iIfff12xfff168xi16x"
# Speed, Fuel, BestLap, LastLap, CurrentLap, CurrentRaceTime, LapNumber,
# RacePosition, Gear; 79 bytes.
DASH = "12xf8x16x4xf4xffffHB4xB3x"

SLED_SIZE = 232
DASH_SIZE = 311
HORIZON_SIZE = 324
MOTORSPORT_SIZE = 331

PACKETS = {
    SLED_SIZE: struct.Struct("<" + SLED),
    DASH_SIZE: struct.Struct("<" + SLED + DASH),
    # The 12 Horizon bytes sit between the blocks; the last byte is unused.
    HORIZON_SIZE: struct.Struct("<" + SLED + "12x" + DASH + "x"),
    # Tyre wear and TrackOrdinal follow the Dash block.
    MOTORSPORT_SIZE: struct.Struct("<" + SLED + DASH + "20x"),
}
SIZES = tuple(sorted(PACKETS))
# The Sled block's floats, from EngineMaxRpm to the last suspension travel,
# less the four rumble-strip flags (integers) among them.
SLED_FLOATS = struct.Struct("<8x27f16x20f")

# Not documented by the game maker: 0 is reverse and 1..10 the gears in
# every capture; Horizon 6 sends 11 in neutral, so anything else counts as
# neutral until checked in each game.
# What only the Dash block says.
DASH_FIELDS = ("fuel_fraction", "lap_time_best", "lap_time_last", "lap_time_current",
               "lap_number", "position", "gear")

FORZA_REVERSE = 0
FORZA_TOP_GEAR = 10


def _gear(value):
    if value == FORZA_REVERSE:
        return -1
    return value if value <= FORZA_TOP_GEAR else 0


def _sled(values):
    (_race_on, timestamp, max_rpm, idle_rpm, rpm, velocity_x, velocity_y, velocity_z,
     car) = values
    return {
        "rpm": _values.rpm(rpm),
        # The tachometer's top, not the limiter: a start to learn the redline from.
        "redline_hint": _values.limit_rpm(max_rpm),
        "idle_rpm": _values.limit_rpm(idle_rpm),
        "car_id": str(car),
        "sequence": timestamp / 1000.0,
        "state": model.RUNNING,
    }


def matches(datagram: bytes) -> bool:
    """Forza's size, and IsRaceOn (an s32 at 0) 0 or 1: random bytes of the
    size are not taken for the game."""
    return len(datagram) in PACKETS and datagram[:4] in (b"\0\0\0\0", b"\1\0\0\0")


def parse(datagram, telemetry):
    packet = PACKETS.get(len(datagram))
    if packet is None:
        raise model.Skip("truncated" if len(datagram) < SLED_SIZE else "wrong size")
    values = packet.unpack(datagram)
    race_on = values[0]
    if race_on == 0:
        # Menus and a stopped race: the rest of the packet is stale.
        return {"state": model.MENU}
    if race_on != 1 or _values.looks_random(SLED_FLOATS.unpack_from(datagram)):
        raise model.Skip("garbage")
    update = _sled(values[:9])
    if packet.size == SLED_SIZE:
        vx, vy, vz = values[5:8]
        update["speed"] = _values.speed(math.sqrt(vx * vx + vy * vy + vz * vz))
        # No Dash block: what it would say is unknown, not what the last one said.
        update.update(dict.fromkeys(DASH_FIELDS))
        return update
    (speed, fuel, best, last, current, _race_time, laps_done, position,
     gear) = values[9:]
    update.update({
        "speed": _values.speed(speed),
        "fuel_fraction": _values.fraction(fuel),
        "lap_time_best": _values.set_lap_time(best),
        "lap_time_last": _values.set_lap_time(last),
        # 0 outside a race (Horizon's free roam): no lap running.
        "lap_time_current": _values.set_lap_time(current),
        # LapNumber counts the laps completed.
        "lap_number": _values.count(laps_done + 1, 1, _values.MAX_LAP),
        "position": _values.count(position, 1, _values.MAX_POSITION),
        "gear": _gear(gear),
    })
    return update
