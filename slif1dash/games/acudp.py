"""Assetto Corsa's remote telemetry: the UDP server inside the game (port 9996).

Nothing comes until a client shakes hands and subscribes (slif1dash's
peers.py does); the handshake's answer names the car, then a 328-byte car record
follows every physics step. C natural alignment, little-endian.

No maximum rpm (the redline is learned per car), no fuel, position or
flags. What this stream has and the shared memory lacks is ABS and TC
activity.
"""

import struct

from .. import model
from . import _values

PORT = 9996

# Client to game: identifier, version, operation.
HANDSHAKE = 0
SUBSCRIBE_UPDATE = 1
SUBSCRIBE_SPOT = 2
DISMISS = 3
REQUEST = struct.Struct("<iii")

# Game to client.
RESPONSE_SIZE = 408
RESPONSE_IDENTIFIER = 4242
CAR_INFO_SIZE = 328
LAP_SIZE = 212
NAME_BYTES = 100

# speed_Kmh, speed_Mph, speed_Ms, isAbsEnabled, isAbsInAction, isTcInAction,
# isTcEnabled, isInPit, isEngineLimiterOn.
SPEEDS_AT = 8
SPEEDS = struct.Struct("<fff??????")
# lapTime, lastLap, bestLap, lapCount, gas, brake, clutch, engineRPM, steer, gear.
LAPS_AT = 40
LAPS = struct.Struct("<iiiifffffi")
MAX_GEAR_CODE = _values.MAX_GEAR + 1


def request(operation: int) -> bytes:
    """The 12 bytes that ask the game for something."""
    return REQUEST.pack(1, 1, operation)


def is_response(datagram: bytes) -> bool:
    return len(datagram) == RESPONSE_SIZE \
        and int.from_bytes(datagram[200:204], "little", signed=True) == RESPONSE_IDENTIFIER


def is_car_info(datagram: bytes) -> bool:
    return len(datagram) == CAR_INFO_SIZE and datagram[:1] == b"a" \
        and int.from_bytes(datagram[4:8], "little", signed=True) == CAR_INFO_SIZE


def matches(datagram: bytes) -> bool:
    return is_response(datagram) or is_car_info(datagram)


def name(raw: bytes) -> str:
    """A UTF-16 name from the handshake's answer, printable ASCII kept."""
    text = raw.decode("utf-16-le", "replace").split("\0", 1)[0]
    return "".join(c for c in text if " " <= c <= "~").strip()


def parse(datagram, telemetry):
    if is_response(datagram):
        # The answer to the handshake: a new session, perhaps a new car.
        car = name(datagram[:NAME_BYTES])
        return {"car_id": car or None}
    if len(datagram) == LAP_SIZE:
        raise model.Skip("lap event")
    if not is_car_info(datagram):
        if len(datagram) < CAR_INFO_SIZE:
            raise model.Skip("truncated")
        raise model.Skip("not a car record")
    (_kmh, _mph, speed, _abs_on, abs_acting, tc_acting, _tc_on, in_pit,
     limiter) = SPEEDS.unpack_from(datagram, SPEEDS_AT)
    lap_time, last, best, laps, gas, brake, clutch, rpm, _steer, gear = \
        LAPS.unpack_from(datagram, LAPS_AT)
    if any(flag > 1 for flag in datagram[20:26]) \
            or _values.looks_random((speed, gas, brake, clutch, rpm)) \
            or not 0 <= gear <= MAX_GEAR_CODE or not 0 <= laps < _values.MAX_LAP:
        raise model.Skip("implausible values")
    return {
        "state": model.RUNNING,
        "rpm": _values.rpm(rpm),
        # 0 reverse, 1 neutral, 2 first, as in the shared memory.
        "gear": gear - 1,
        "speed": _values.speed(speed),
        "abs_active": abs_acting,
        "tc_active": tc_acting,
        "in_pit": in_pit,
        "pit_limiter": limiter,
        "lap_number": laps + 1,
        "lap_time_current": _values.lap_time(lap_time / 1000.0),
        "lap_time_last": _values.set_lap_time(last / 1000.0),
        "lap_time_best": _values.set_lap_time(best / 1000.0),
    }
