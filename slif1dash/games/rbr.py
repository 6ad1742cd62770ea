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

STEPS_AT = 0
STEPS = struct.Struct("<I")
STAGE_TIME_AT = 12
FLOAT = struct.Struct("<f")
# control.steering, throttle, brake, handbrake, clutch, gear.
CONTROL_AT = 24
CONTROL = struct.Struct("<fffffi")
SPEED_AT = 60
RPM_AT = 136
_FLOATS_AT_8 = struct.Struct("<4f")
_FLOATS_AT_60 = struct.Struct("<" + "f" * 23)  # 60 .. 152


def plausible(datagram: bytes) -> bool:
    if len(datagram) != SIZE:
        return False
    gear = CONTROL.unpack_from(datagram, CONTROL_AT)[5]
    values = _FLOATS_AT_8.unpack_from(datagram, 8) + CONTROL.unpack_from(datagram, CONTROL_AT)[:5] \
        + _FLOATS_AT_60.unpack_from(datagram, 60)
    return -1 <= gear <= _values.MAX_GEAR and not _values.looks_random(values)


matches = plausible


def parse(datagram, telemetry):
    if len(datagram) != SIZE:
        raise model.Skip("truncated" if len(datagram) < SIZE else "wrong size")
    if not plausible(datagram):
        raise model.Skip("implausible values")
    steps, = STEPS.unpack_from(datagram, STEPS_AT)
    stage_time, = FLOAT.unpack_from(datagram, STAGE_TIME_AT)
    gear = CONTROL.unpack_from(datagram, CONTROL_AT)[5]
    speed, = FLOAT.unpack_from(datagram, SPEED_AT)
    rpm, = FLOAT.unpack_from(datagram, RPM_AT)
    return {
        "state": model.RUNNING,
        "sequence": float(steps),
        "rpm": _values.rpm(rpm),
        # -1 reverse, 0 neutral, as the readers of this packet take it.
        "gear": gear,
        "speed": _values.speed(speed * KMH_TO_MS),
        "lap_time_current": _values.lap_time(stage_time),
    }
