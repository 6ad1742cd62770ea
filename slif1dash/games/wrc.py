"""EA SPORTS WRC: the game's default "wrc" structure, packet session_update.

237 bytes, packed, no header and no magic. F1 24's Motion Ex packet has the
same length and both games send to port 20777 by default, so the registry
checks F1's header first; a WRC datagram is otherwise known by its size and
by values that are all plausible.
"""

import struct

from .. import model
from . import _values

SIZE = 237
# packet_uid, game_total_time, game_delta_time.
CLOCK_AT = 0
CLOCK = struct.Struct("<Qff")
# shiftlights_fraction, rpm_start, rpm_end, rpm_valid, gear index, neutral
# index, reverse index, gear maximum, vehicle_speed.
GEARBOX_AT = 24
GEARBOX = struct.Struct("<fff?BBBBf")
# vehicle_engine_rpm_max, _idle, _current.
ENGINE_AT = 185
ENGINE = struct.Struct("<fff")
# stage_current_time, stage_current_distance, stage_length.
STAGE_AT = 217
STAGE = struct.Struct("<fdd")

ALL_LIGHTS = (1 << 15) - 1


def _floats(datagram):
    """Every f32 of the packet, for the plausibility check."""
    values = list(struct.unpack_from("<4f", datagram, 8)[:2])
    values += struct.unpack_from("<3f", datagram, 24)
    values += struct.unpack_from("<44f", datagram, 41)  # 41 .. 217
    values += struct.unpack_from("<f", datagram, 217)
    return values


def plausible(datagram: bytes) -> bool:
    if len(datagram) != SIZE:
        return False
    fraction, _start, _end, valid, index, neutral, reverse, top, _speed = \
        GEARBOX.unpack_from(datagram, GEARBOX_AT)
    return datagram[36] <= 1 and top <= _values.MAX_GEAR and neutral <= _values.MAX_GEAR + 1 \
        and reverse <= _values.MAX_GEAR + 1 and not _values.looks_random(_floats(datagram))


matches = plausible


def _gear(index, neutral, reverse, top):
    if index == reverse:
        return -1
    if index == neutral:
        return 0
    return index if 1 <= index <= top else None


def _rev_lights(fraction):
    if fraction != fraction or fraction < 0.0:
        return None
    if fraction >= 1.0:
        return ALL_LIGHTS
    return (1 << int(fraction * 15.0)) - 1


def parse(datagram, telemetry):
    if len(datagram) != SIZE:
        raise model.Skip("truncated" if len(datagram) < SIZE else "wrong size")
    if not plausible(datagram):
        raise model.Skip("implausible values")
    packet_uid = int.from_bytes(datagram[0:8], "little")
    fraction, _start, _end, _valid, index, neutral, reverse, top, speed = \
        GEARBOX.unpack_from(datagram, GEARBOX_AT)
    highest, idle, rpm = ENGINE.unpack_from(datagram, ENGINE_AT)
    stage_time = STAGE.unpack_from(datagram, STAGE_AT)[0]
    return {
        "state": model.RUNNING,
        "sequence": float(packet_uid) if packet_uid <= 1e10 else None,
        "rpm": _values.rpm(rpm),
        "redline": _values.limit_rpm(highest),
        "idle_rpm": _values.limit_rpm(idle),
        "rev_lights": _rev_lights(fraction),
        "gear": _gear(index, neutral, reverse, top),
        "gear_count": top if 1 <= top else None,
        "speed": _values.speed(speed),
        # A stage is one long lap.
        "lap_time_current": _values.lap_time(stage_time),
    }
