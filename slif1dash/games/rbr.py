"""Richard Burns Rally with the NGP plugin: its 664-byte TelemetryData packet.

Packed, no header and no magic: known by its size and plausible values. No
maximum rpm (learned per car), no fuel, laps or flags; the stage time shows
as the lap time. The speed is in the unit the game's own setting chooses,
shown as it comes (taken for km/h).
"""

import struct

from .. import model
from . import _values

SIZE = 664
KMH_TO_MS = 1.0 / 3.6

# stage.raceTime at 12; control.steering, throttle, brake, handbrake,
# clutch, gear at 24; car.speed at 60; car.engine.rpm at 136.
_CONTROL = struct.Struct("<fffffi")
_FLOATS_AT_8 = struct.Struct("<4f")
_FLOATS_AT_60 = struct.Struct("<" + "f" * 23)  # 60 .. 152


def plausible(datagram: bytes) -> bool:
    if len(datagram) != SIZE:
        return False
    gear = _CONTROL.unpack_from(datagram, 24)[5]
    values = _FLOATS_AT_8.unpack_from(datagram, 8) + _CONTROL.unpack_from(datagram, 24)[:5] \
        + _FLOATS_AT_60.unpack_from(datagram, 60)
    return -1 <= gear <= _values.MAX_GEAR and not _values.looks_random(values)


matches = plausible


def parse(datagram, telemetry):
    if len(datagram) != SIZE:
        raise model.Skip("truncated" if len(datagram) < SIZE else "wrong size")
    if not plausible(datagram):
        raise model.Skip("implausible values")
    steps = int.from_bytes(datagram[0:4], "little")
    stage_time, = struct.unpack_from("<f", datagram, 12)
    gear = _CONTROL.unpack_from(datagram, 24)[5]
    speed, = struct.unpack_from("<f", datagram, 60)
    rpm, = struct.unpack_from("<f", datagram, 136)
    return {
        "state": model.RUNNING,
        "sequence": float(steps),
        "rpm": _values.rpm(rpm),
        # -1 reverse, 0 neutral, as the readers of this packet take it.
        "gear": gear,
        "speed": _values.speed(speed * KMH_TO_MS),
        "lap_time_current": _values.lap_time(stage_time),
    }
