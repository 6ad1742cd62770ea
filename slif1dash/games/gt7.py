"""Gran Turismo 7: the console's encrypted packets, after a heartbeat.

The console streams only to a host that sent it a heartbeat (slif1dash's
peers.py sends it); the byte of the heartbeat picks the packet's variant,
and each variant has its own size and nonce constant, so the size alone
says how to decrypt. Everything the display needs lies in the part all three
variants share.

GT7 sends no current lap time: it is counted here from the packet ids (60 a
second) since the lap count last changed. No ABS, pit limiter or race flags
either.
"""

import struct

from .. import model
from . import _salsa20, _values

KEY = b"Simulator Interface Packet GT7 ver 0.0"[:32]
# Heartbeat byte, packet size, nonce constant.
VARIANTS = ((b"A", 0x128, 0xDEADBEAF), (b"B", 0x13C, 0xDEADBEEF), (b"~", 0x158, 0x55FABB4F))
_BY_SIZE = {size: constant for _, size, constant in VARIANTS}
SIZES = tuple(sorted(_BY_SIZE))
HEARTBEATS = {byte.decode(): size for byte, size, _ in VARIANTS}
MAGIC = 0x47375330
SEED_OFFSET = 0x40
PACKETS_PER_SECOND = 60.0

# engineRPM, (seed), gasLevel, gasCapacity, metersPerSecond.
ENGINE_AT = 0x3C
ENGINE = struct.Struct("<fIfff")
# packetId, lapCount, lapsInRace, bestLapTime, lastLapTime, timeOfDay,
# preRacePosition, numCarsPreRace, minAlertRPM, maxAlertRPM,
# calculatedMaxSpeed, flags, gears.
RACE_AT = 0x70
RACE = struct.Struct("<ihhiiihhHHHHB")
CAR_CODE_AT = 0x124
# The physical floats, as (offset, count): position to oil temperature less
# the seed, road plane to suspension, clutch to the seventh gear ratio. A
# packet with many wild ones is noise that happens to decrypt.
FLOATS = tuple((at, struct.Struct("<%df" % count))
               for at, count in ((0x04, 15), (0x44, 11), (0x94, 16), (0xF4, 11)))
CAR_CODE = struct.Struct("<i")

ON_TRACK = 0x0001
PAUSED = 0x0002
LOADING = 0x0004
REV_LIMIT_ALERT = 0x0020
TCS_ACTIVE = 0x0800

# The gear nibble: 0 reverse, 15 neutral, as the one description of it says.
GEAR_REVERSE = 0
GEAR_NEUTRAL = 15
MAX_GEAR = 8

# A packet id this far below the last one is a restarted console, not a
# late packet.
RESTART = 600
ALL_LIGHTS = (1 << 15) - 1


def _stream(size: int, seed: int) -> bytes:
    constant = _BY_SIZE[size]
    nonce = struct.pack("<II", seed ^ constant, seed)
    blocks = range((size + _salsa20.BLOCK - 1) // _salsa20.BLOCK)
    return _salsa20.keystream(KEY, nonce, blocks)


def encrypt(plain: bytes, seed: int) -> bytes:
    """What the console sends for a plain packet (the demo recording's)."""
    out = bytearray(_salsa20.xor(plain, _stream(len(plain), seed)))
    struct.pack_into("<I", out, SEED_OFFSET, seed)
    return bytes(out)


def decrypt(datagram: bytes) -> bytes:
    """The plain packet; model.Skip when it is none of GT7's."""
    if len(datagram) not in _BY_SIZE:
        raise model.Skip("truncated" if len(datagram) < SIZES[0] else "wrong size")
    seed = int.from_bytes(datagram[SEED_OFFSET:SEED_OFFSET + 4], "little")
    plain = _salsa20.xor(datagram, _stream(len(datagram), seed))
    if int.from_bytes(plain[:4], "little") != MAGIC:
        raise model.Skip("not GT7 after decryption")
    return plain


def matches(datagram: bytes) -> bool:
    try:
        decrypt(datagram)
    except model.Skip:
        return False
    return True


def _rev_lights(rpm, low, high, flags):
    """GT7's own dash cue: LED 1 at the alert's start, all 15 at its end or
    while the game blinks its limiter alert."""
    if flags & REV_LIMIT_ALERT:
        return ALL_LIGHTS
    if rpm is None or not 0 < low < high:
        return None
    if rpm < low:
        return 0
    if rpm >= high:
        return ALL_LIGHTS
    return (1 << (1 + int((rpm - low) / (high - low) * 14))) - 1


def _gear(nibble):
    if nibble == GEAR_NEUTRAL:
        return 0
    if nibble == GEAR_REVERSE:
        return -1
    return nibble if nibble <= MAX_GEAR else None


def _lap_time(previous, packet_id, lap, running):
    """Seconds into the lap, from the packets counted since it began."""
    if lap is None:
        return None
    if previous.lap_number != lap or previous.sequence is None:
        return 0.0
    before = previous.lap_time_current
    if before is None:
        return None  # joined mid-lap: unknown until the next one starts
    if not running:
        return before
    return _values.lap_time(before + max(0.0, packet_id - previous.sequence)
                            / PACKETS_PER_SECOND)


def parse(datagram, telemetry):
    plain = decrypt(datagram)
    if _values.looks_random([value for at, floats in FLOATS
                             for value in floats.unpack_from(plain, at)]):
        raise model.Skip("implausible values")
    rpm, _seed, fuel, capacity, speed = ENGINE.unpack_from(plain, ENGINE_AT)
    (packet_id, lap_count, _laps, best, last, _time_of_day, grid, _cars, low, high,
     _top_speed, flags, gears) = RACE.unpack_from(plain, RACE_AT)
    last_id = telemetry.sequence
    if last_id is not None and last_id - RESTART < packet_id <= last_id:
        raise model.Skip("not newer than the last")
    if flags & LOADING or not flags & ON_TRACK:
        state = model.MENU
    elif flags & PAUSED:
        state = model.PAUSED
    else:
        state = model.RUNNING
    rpm = _values.rpm(rpm)
    # A tank of 0 (an electric car) says nothing about fuel.
    capacity = capacity if 0.0 < capacity <= _values.MAX_FUEL else None
    fuel = _values.amount(fuel, _values.MAX_FUEL)
    lap = lap_count if 1 <= lap_count <= _values.MAX_LAP else None
    return {
        "state": state,
        "sequence": float(packet_id) if packet_id >= 0 else None,
        "rpm": rpm,
        "redline": _values.limit_rpm(float(high)),
        "rev_lights": _rev_lights(rpm, low, high, flags),
        "gear": _gear(gears & 0x0F),
        "speed": _values.speed(speed),
        "lap_number": lap,
        "lap_time_current": _lap_time(telemetry, packet_id, lap, state == model.RUNNING),
        "lap_time_last": _values.set_lap_time(last / 1000.0),
        "lap_time_best": _values.set_lap_time(best / 1000.0),
        # Only the grid before the start; GT7 sends no live position.
        "position": grid if 1 <= grid <= _values.MAX_POSITION else None,
        "fuel": fuel if capacity is not None else None,
        "fuel_fraction": _values.fraction(fuel / capacity)
        if capacity is not None and fuel is not None else None,
        "tc_active": bool(flags & TCS_ACTIVE),
        "car_id": str(CAR_CODE.unpack_from(plain, CAR_CODE_AT)[0]),
    }
