"""Project CARS 2 and Automobilista 2 UDP (the "Project CARS 2" protocol).

Two revisions of the header exist, told apart by length: the original and
"patch 5", which appends fields (Automobilista 2 sends the later one, some
builds without the last field). Telemetry describes the viewed car only;
the timing packets hold every participant, so their entry for the viewed
car is found through the index an earlier telemetry packet gave.
"""

import struct

from .. import model
from . import _values

# PacketBase: mPacketNumber, mCategoryPacketNumber, mPartialPacketIndex,
# mPartialPacketNumber, mPacketType, mPacketVersion.
BASE = struct.Struct("<IIBBBB")
PACKET_TYPE_OFFSET = 10

TELEMETRY = 0
RACE_DEFINITION = 1
PARTICIPANTS = 2
TIMINGS = 3
GAME_STATE = 4
TIME_STATS = 7
VEHICLE_NAMES = 8

# Accepted total sizes per packet type: original, then patch 5 (and
# Automobilista 2's 556 and 1059, without the trailing tick count).
SIZES = {
    TELEMETRY: (538, 556, 559),
    RACE_DEFINITION: (308,),
    PARTICIPANTS: (1040, 1136),
    TIMINGS: (993, 1059, 1063),
    GAME_STATE: (24,),
    TIME_STATS: (784, 1040),
    VEHICLE_NAMES: (1164, 1452),
}

# Telemetry, from the start: PacketBase, sViewedParticipantIndex, sCarFlags,
# sFuelCapacity, sFuelLevel, sSpeed, sRpm, sMaxRpm, sGearNumGears.
TELEMETRY_HEAD = struct.Struct("<IIBBBBb4xB10xB3xffHHxB")

ENGINE_DAMAGE_OFFSET = 372
# What the timing packets give for the viewed car: another car's, or none.
TIMING_FIELDS = ("position", "in_pit", "lap_number", "lap_time_current", "lap_time_best",
                 "lap_time_last", "car_id")

# Its floats (odometer, motion, tyres, suspension, engine speed and torque).
TELEMETRY_FLOATS = struct.Struct("<48x22f8x8f4x4f84x16f16x2f")

CAR_ENGINE_WARNING = 0x04
CAR_SPEED_LIMITER = 0x08
CAR_ABS = 0x10
# Bits 6 and 7 swapped names between Project CARS 1 and 2 (traction vs
# stability control); this follows the second game's header, unconfirmed.
CAR_TCS = 0x40

GEAR_REVERSE = 15
PARTICIPANTS_MAX = 32

# Timings: PacketBase, sNumParticipants, sParticipantsChangedTimestamp,
# sEventTimeRemaining, sSplitTimeAhead, sSplitTimeBehind, sSplitTime; then
# one record per participant: sRacePosition, sPitModeSchedule, sCurrentLap,
# sCarIndex, sCurrentTime (patch 5 adds 2 bytes to each record).
TIMINGS_HEAD = struct.Struct("<IIBBBBbIffff")
TIMING_RECORD = {
    993: struct.Struct("<14xBxxBHxBf4x"),
    1059: struct.Struct("<14xBxxBHxBf6x"),
    1063: struct.Struct("<14xBxxBHxBf6x"),
}
CAR_INDEX = 0x7FFF  # bit 15 marks a human driver
NO_CAR_INDEX = 0x7FFF  # Automobilista 2 sends 0xFFFF for the player's car
# Patch 5 ends with sLocalParticipantIndex and (not always) sTickCount.
TIMINGS_TRAILER = struct.Struct("<HI")

# Time stats: PacketBase, sParticipantsChangedTimestamp; then one record per
# participant: sFastestLapTime, sLastLapTime.
TIME_STATS_HEAD = struct.Struct("<IIBBBBI")
TIME_STATS_RECORD = {
    784: struct.Struct("<ff16x"),
    1040: struct.Struct("<ff24x"),
}

# Game state: PacketBase, mBuildVersionNumber, and then the state byte at
# 14 (natural alignment) or at 15 (the header's own offset comments).
GAME_STATE_PACKET = struct.Struct("<IIBBBBHBB8x")
GAME_STATES = {
    0: model.MENU,  # exited
    1: model.MENU,  # front end
    2: model.RUNNING,
    3: model.PAUSED,
    4: model.PAUSED,  # in-game menu, time running
    5: model.MENU,  # restarting
    6: model.MENU,  # replay
    7: model.MENU,  # front-end replay
}

# sPitModeSchedule & 7: 1 driving into the pits, 2 in the pit, 3 driving
# out, 4 in the garage.
PIT_MODES = {0: False, 1: True, 2: True, 3: True, 4: True}


def _gear(nibbles):
    gear, count = nibbles & 0x0F, nibbles >> 4
    if gear == GEAR_REVERSE:
        return -1
    # A gear the gearbox does not have is a broken value, not a gear to show.
    return gear if not count or gear <= count else None


def _telemetry(datagram, telemetry):
    (_packet, _category, _part, _parts, _type, _version, viewed, flags, capacity, level,
     speed, rpm, max_rpm, gears) = TELEMETRY_HEAD.unpack_from(datagram)
    if _values.looks_random(TELEMETRY_FLOATS.unpack_from(datagram)):
        raise model.Skip("garbage")
    level = _values.fraction(level)
    viewed = viewed if 0 <= viewed < PARTICIPANTS_MAX else None
    update = {
        "player_index": viewed,
        "rpm": _values.rpm(rpm),
        "redline": _values.limit_rpm(max_rpm),
        "gear": _gear(gears),
        "gear_count": (gears >> 4) or None,
        "speed": _values.speed(speed),
        "fuel_fraction": level,
        "fuel": level * capacity if level is not None and capacity else None,
        "pit_limiter": bool(flags & CAR_SPEED_LIMITER),
        "abs_active": bool(flags & CAR_ABS),
        "tc_active": bool(flags & CAR_TCS),
        "engine_warning": bool(flags & CAR_ENGINE_WARNING)
        or datagram[ENGINE_DAMAGE_OFFSET] > 0,
    }
    if viewed != telemetry.player_index:
        # Another car (or none) is viewed: the last one's times are not its.
        update.update(dict.fromkeys(TIMING_FIELDS))
    return update


def _viewed(telemetry):
    index = telemetry.player_index
    if index is None or not 0 <= index < PARTICIPANTS_MAX:
        return None
    return index


def _timings(datagram, telemetry):
    index = _viewed(telemetry)
    if index is None:
        return {}
    record = TIMING_RECORD[len(datagram)]
    position, pit_mode, car, lap, current = record.unpack_from(
        datagram, TIMINGS_HEAD.size + index * record.size)
    return {
        # The game's vehicle index: the car's id for per-car settings.
        "car_id": str(car & CAR_INDEX) if car & CAR_INDEX != NO_CAR_INDEX else None,
        "position": _values.count(position & 0x7F, 1, PARTICIPANTS_MAX),
        "in_pit": PIT_MODES.get(pit_mode & 0x07),
        "lap_number": _values.count(lap, 1, _values.MAX_LAP),
        # Unset times may come as -1 or 0; both read as "none".
        "lap_time_current": _values.set_lap_time(current),
    }


def _time_stats(datagram, telemetry):
    index = _viewed(telemetry)
    if index is None:
        return {}
    record = TIME_STATS_RECORD[len(datagram)]
    fastest, last = record.unpack_from(datagram, TIME_STATS_HEAD.size + index * record.size)
    return {
        "lap_time_best": _values.set_lap_time(fastest),
        "lap_time_last": _values.set_lap_time(last),
    }


def _game_state(datagram, telemetry):
    values = GAME_STATE_PACKET.unpack(datagram)
    at_14, at_15 = values[7], values[8]
    # Which offset is right is unconfirmed. "Exited" (0) is never sent by a
    # running game, so a zero at 14 is padding and the state sits at 15.
    state = at_14 if at_14 else at_15
    return {"state": GAME_STATES[state & 0x07]}


_READERS = {
    TELEMETRY: _telemetry,
    TIMINGS: _timings,
    GAME_STATE: _game_state,
    TIME_STATS: _time_stats,
}


def parse(datagram, telemetry):
    size = len(datagram)
    if size < BASE.size:
        raise model.Skip("truncated")
    packet_type = datagram[PACKET_TYPE_OFFSET]
    sizes = SIZES.get(packet_type)
    if sizes is None:
        raise model.Skip("unknown packet type")
    if size not in sizes:
        raise model.Skip("truncated" if size < sizes[0] else "wrong size")
    reader = _READERS.get(packet_type)
    return reader(datagram, telemetry) if reader is not None else {}
