"""EA F1 UDP, packet formats 2023, 2024 and 2025.

One car is spread over several packets (telemetry, status, lap data, ...),
each holding a record for all 22 cars. The player's record is the one the
header names, or the spectated car's when the session packet says so.
"""

import struct

from .. import model
from . import _values

HEADER = struct.Struct("<HBBBBBQfIIBB")
CARS = 22

MOTION = 0
SESSION = 1
LAP_DATA = 2
EVENT = 3
PARTICIPANTS = 4
CAR_SETUPS = 5
CAR_TELEMETRY = 6
CAR_STATUS = 7
FINAL_CLASSIFICATION = 8
LOBBY_INFO = 9
CAR_DAMAGE = 10
SESSION_HISTORY = 11
TYRE_SETS = 12
MOTION_EX = 13
TIME_TRIAL = 14
LAP_POSITIONS = 15

# Total size of each packet id, by format; None where the format has no such packet.
SIZES = {
    2023: (1349, 644, 1131, 45, 1306, 1107, 1352, 1239, 1020, 1218, 953, 1460, 231, 217,
           None, None),
    2024: (1349, 753, 1285, 45, 1350, 1133, 1352, 1239, 1020, 1306, 953, 1460, 231, 237,
           101, None),
    2025: (1349, 753, 1285, 45, 1284, 1133, 1352, 1239, 1042, 954, 1041, 1460, 231, 273,
           101, 1131),
}
FORMATS = tuple(sorted(SIZES))

# Per-car records, read at HEADER.size + car * size. Only the fields the
# bridge uses are named; the rest are padding here.
# m_speed, m_gear, m_engineRPM, m_revLightsBitValue.
TELEMETRY_CAR = struct.Struct("<H13xbHxxH38x")
# m_suggestedGear etc. follow the 22 records.
TELEMETRY_TRAILER = 3
# m_pitLimiterStatus, m_fuelInTank, m_fuelCapacity, m_fuelRemainingLaps,
# m_maxRPM, m_idleRPM, m_maxGears, m_vehicleFiaFlags.
STATUS_CAR = struct.Struct("<4xBfffHHB6xb26x")
# m_lastLapTimeInMS, m_currentLapTimeInMS, m_carPosition, m_currentLapNum, m_pitStatus.
LAP_CAR = {
    2023: struct.Struct("<II22xBBB17x"),
    2024: struct.Struct("<II24xBBB22x"),
    2025: struct.Struct("<II24xBBB22x"),
}
LAP_TRAILER = 2
# From the end of the header: m_gamePaused, m_isSpectating, m_spectatorCarIndex,
# then m_speedUnitsLeadPlayer, which moves with the longer forecast array.
SESSION_BODY = {
    2023: struct.Struct("<14xBBB591xB6x"),
    2024: struct.Struct("<14xBBB655xB51x"),
    2025: struct.Struct("<14xBBB655xB51x"),
}
# m_carIdx, m_numLaps, m_bestLapTimeLapNum; then 100 laps of 14 bytes each,
# whose first field is the lap time in ms.
HISTORY_HEAD = struct.Struct("<BBxB")
HISTORY_LAPS_OFFSET = 36
HISTORY_LAP = struct.Struct("<I10x")
HISTORY_LAPS = 100

# Bytes of the player's record that hold a small code, as (offset, highest),
# and floats bounded as (offset, lowest, highest). A record with one out of
# range is noise behind a valid header: the game never sends it.
TELEMETRY_CODES = ((14, 100), (18, 1), (19, 100))     # clutch, DRS, rev-light percent
TELEMETRY_FLOATS = ((2, 0.0, 1.0), (6, -1.0, 1.0), (10, 0.0, 1.0))  # throttle, steer, brake
# Traction control, ABS, DRS allowed, ERS mode, network paused.
STATUS_CODES = ((0, 2), (1, 1), (22, 1), (41, 3), (54, 1))
# Sector, lap invalid, driver status, result status, pit-lane timer.
LAP_CODES = {
    2023: ((34, 2), (35, 1), (42, 4), (43, 7), (44, 1)),
    2024: ((36, 2), (37, 1), (44, 4), (45, 7), (46, 1)),
    2025: ((36, 2), (37, 1), (44, 4), (45, 7), (46, 1)),
}
FLOAT = struct.Struct("<f")

# EA's gears run from -1 (reverse) to 8.
TOP_GEAR = 8

PIT_LIMITER = {0: False, 1: True}
PIT_STATUS = {0: False, 1: True, 2: True}
# m_vehicleFiaFlags: -1 unknown, 0 none. 4 (red) is only in some third-party
# tables, but a red flag is worth showing if a game sends it.
FIA_FLAGS = {1: model.FLAG_GREEN, 2: model.FLAG_BLUE, 3: model.FLAG_YELLOW, 4: model.FLAG_RED}
SPEED_UNITS = {0: model.MPH, 1: model.KMH}


def _player(header_index, telemetry):
    index = telemetry.player_index
    if index is None or not 0 <= index < CARS:
        index = header_index
    if index >= CARS:
        raise model.Skip("player index out of range")
    return index


def _gear(value, telemetry):
    # A gear the gearbox does not have is a broken value, not a gear to show.
    top = TOP_GEAR
    if telemetry.gear_count is not None:
        top = min(top, telemetry.gear_count)
    return _values.count(value, -1, top)


def _check(datagram, at, codes, floats=()):
    if any(datagram[at + offset] > highest for offset, highest in codes) \
            or not all(low <= FLOAT.unpack_from(datagram, at + offset)[0] <= high
                       for offset, low, high in floats):  # NaN fails too
        raise model.Skip("implausible values")


def _car_telemetry(datagram, packet_format, player, telemetry):
    at = HEADER.size + player * TELEMETRY_CAR.size
    _check(datagram, at, TELEMETRY_CODES, TELEMETRY_FLOATS)
    speed, gear, rpm, rev_lights = TELEMETRY_CAR.unpack_from(datagram, at)
    return {
        "rpm": _values.rpm(rpm),
        "gear": _gear(gear, telemetry),
        "speed": _values.speed(speed / 3.6),
        "rev_lights": rev_lights & 0x7FFF,
    }


def _car_status(datagram, packet_format, player, telemetry):
    at = HEADER.size + player * STATUS_CAR.size
    _check(datagram, at, STATUS_CODES)
    (limiter, fuel, capacity, fuel_laps, max_rpm, idle_rpm, gears,
     flag) = STATUS_CAR.unpack_from(datagram, at)
    capacity = _values.amount(capacity, _values.MAX_FUEL)
    if not capacity:
        # "Restricted" telemetry, another driver's default: the fuel fields
        # come as 0, which is no reading, not an empty tank.
        fuel = fuel_laps = None
    else:
        fuel = _values.amount(fuel, _values.MAX_FUEL)
        fuel_laps = _values.laps_left(fuel_laps)
    return {
        "redline": _values.limit_rpm(max_rpm),
        "idle_rpm": _values.limit_rpm(idle_rpm),
        "gear_count": _values.count(gears, 1, _values.MAX_GEAR),
        "pit_limiter": PIT_LIMITER.get(limiter),
        "fuel": fuel,
        "fuel_fraction": _values.fraction(fuel / capacity) if fuel is not None else None,
        "fuel_laps": fuel_laps,
        "race_flag": FIA_FLAGS.get(flag),
    }


def _lap_data(datagram, packet_format, player, telemetry):
    record = LAP_CAR[packet_format]
    at = HEADER.size + player * record.size
    _check(datagram, at, LAP_CODES[packet_format])
    last, current, position, lap, pit = record.unpack_from(datagram, at)
    return {
        "lap_time_last": _values.set_lap_time(last / 1000.0),
        "lap_time_current": _values.lap_time(current / 1000.0),
        "lap_number": _values.count(lap, 1, _values.MAX_LAP),
        "position": _values.count(position, 1, CARS),
        "in_pit": PIT_STATUS.get(pit),
    }


def _session_history(datagram, packet_format, player, telemetry):
    car, laps, best = HISTORY_HEAD.unpack_from(datagram, HEADER.size)
    if car != player:
        return {}
    # The best lap's number counts from 1: in a capture of F1 25 it names
    # the fastest of the laps listed.
    if not 1 <= best <= min(laps, HISTORY_LAPS):
        return {"lap_time_best": None}
    (time_ms,) = HISTORY_LAP.unpack_from(
        datagram, HISTORY_LAPS_OFFSET + (best - 1) * HISTORY_LAP.size)
    return {"lap_time_best": _values.set_lap_time(time_ms / 1000.0)}


def _session(datagram, packet_format):
    paused, spectating, spectated, unit = SESSION_BODY[packet_format].unpack_from(
        datagram, HEADER.size)
    return {
        "state": model.PAUSED if paused == 1 else model.RUNNING,
        "speed_unit": SPEED_UNITS.get(unit),
        "player_index": spectated if spectating == 1 and spectated < CARS else None,
    }


_PER_CAR = {
    CAR_TELEMETRY: _car_telemetry,
    CAR_STATUS: _car_status,
    LAP_DATA: _lap_data,
    SESSION_HISTORY: _session_history,
}


def parse(datagram, telemetry):
    size = len(datagram)
    if size < HEADER.size:
        raise model.Skip("truncated")
    (packet_format, _year, _major, _minor, _version, packet_id, _session_uid, session_time,
     _frame, _overall_frame, player, _secondary) = HEADER.unpack_from(datagram)
    sizes = SIZES.get(packet_format)
    if sizes is None:
        raise model.Skip("unknown packet format")
    if packet_id >= len(sizes) or sizes[packet_id] is None:
        raise model.Skip("unknown packet id")
    if size != sizes[packet_id]:
        raise model.Skip("truncated" if size < sizes[packet_id] else "wrong size")
    if packet_id == SESSION:
        update = _session(datagram, packet_format)
    else:
        reader = _PER_CAR.get(packet_id)
        if reader is None:
            return {}
        update = reader(datagram, packet_format, _player(player, telemetry), telemetry)
    if update:
        update["sequence"] = _values.number(session_time, 0.0, 1e9)
    return update
