"""rFactor 2 and Le Mans Ultimate, from their shared memory.

rFactor 2 needs the community shared-memory plugin, which publishes one map
per buffer, each behind a version pair the plugin raises before and after
a write. Le Mans Ultimate has its own map, LMU_Data, with the same records
inside and no counter at all; where it is missing, LMU is read through the
plugin's maps like rFactor 2.

Both come down to the same three records of the player: the scoring
information of the session, the player's scoring record and the player's
telemetry record. A snapshot is those three, one after the other, behind
a 4-byte head (format, source, whether the player has a car); parse()
reads them at the offsets the records have in either map.
"""

import math
import struct
from typing import Optional, Tuple

from .. import model
from . import _values
from ._shm import TRIES, Map, NoGame, Reader, Shared, View, Views

INFO_SIZE = 548         # ScoringInfoV01
VEHICLE_SIZE = 584      # VehicleScoringInfoV01
TELEMETRY_SIZE = 1888   # TelemInfoV01

TELEMETRY_MAP = Map("$rFactor2SMMP_Telemetry$", 8 + 241672, 16 + TELEMETRY_SIZE)
SCORING_MAP = Map("$rFactor2SMMP_Scoring$", 8 + 75304, 560 + VEHICLE_SIZE)
PLUGIN_VEHICLES = 128
# In the plugin's maps: the count of telemetry records and where they start;
# the scoring information and where the vehicle records start.
PLUGIN_TELEMETRY_COUNT, PLUGIN_TELEMETRY_AT = 12, 16
PLUGIN_INFO_AT, PLUGIN_VEHICLES_AT = 12, 560

LMU_MAP = Map("LMU_Data", 324820, 324820)
LMU_VEHICLES = 104
LMU_GAME_VERSION = 64
LMU_INFO_AT, LMU_VEHICLES_AT = 1632, 2192
LMU_PLAYER_INDEX, LMU_PLAYER_HAS_VEHICLE, LMU_TELEMETRY_AT = 128465, 128466, 128468

FORMAT = 1
FROM_PLUGIN, FROM_LMU = 0, 1
HEAD = 4
INFO, VEHICLE, TELEMETRY = HEAD, HEAD + INFO_SIZE, HEAD + INFO_SIZE + VEHICLE_SIZE
SNAPSHOT_SIZE = TELEMETRY + TELEMETRY_SIZE

# Offsets within the records (the generator of the demo lap writes there too).
INFO_CURRENT_ET, INFO_VEHICLE_COUNT = 68, 104       # f64, i32
INFO_GAME_PHASE, INFO_IN_REALTIME = 108, 115        # u8
VEHICLE_ID, VEHICLE_NAME, VEHICLE_TOTAL_LAPS = 0, 36, 100    # i32, 64 chars, i16
VEHICLE_BEST_LAP, VEHICLE_LAST_LAP = 144, 168       # f64
VEHICLE_IS_PLAYER, VEHICLE_CONTROL, VEHICLE_IN_PITS, VEHICLE_PLACE = 196, 197, 198, 199  # u8
VEHICLE_INDIVIDUAL_PHASE, VEHICLE_FLAG, VEHICLE_UNDER_YELLOW = 459, 504, 505  # u8
VEHICLE_IN_GARAGE_STALL = 507
NAME_SIZE = 64
TELEMETRY_ID, TELEMETRY_ELAPSED, TELEMETRY_LAP_START, TELEMETRY_NAME = 0, 12, 24, 32
TELEMETRY_VELOCITY, TELEMETRY_GEAR, TELEMETRY_RPM = 184, 352, 356  # 3 f64, i32, f64
TELEMETRY_FUEL, TELEMETRY_MAX_RPM = 524, 532        # f64
TELEMETRY_OVERHEATING, TELEMETRY_LIMITER, TELEMETRY_MAX_GEARS = 541, 604, 605  # u8
TELEMETRY_FUEL_CAPACITY = 608                       # f64

PHASE_GREEN, PHASE_FULL_COURSE_YELLOW, PHASE_STOPPED, PHASE_PAUSED = 5, 6, 7, 9
CONTROL_REPLAY = 3
FLAG_BLUE = 6
INDIVIDUAL_UNDER_YELLOW = 10

_U32 = struct.Struct("<I")
_I32 = struct.Struct("<i")
_F64 = struct.Struct("<d")


def _u32(view: View, offset: int) -> int:
    return _U32.unpack(view.read(offset, 4))[0]


def _player(vehicles: bytes, count: int) -> Optional[bytes]:
    """The scoring record the game marks as the player's."""
    for i in range(count):
        record = vehicles[i * VEHICLE_SIZE:(i + 1) * VEHICLE_SIZE]
        if record[VEHICLE_IS_PLAYER]:
            return record
    return None


def _snapshot(source: int, has_vehicle: bool, info: bytes, vehicle: bytes,
              telemetry: bytes) -> bytes:
    return bytes((FORMAT, source, 1 if has_vehicle else 0, 0)) + info + vehicle + telemetry


class PluginReader(Reader):
    """The plugin's telemetry and scoring maps. Each is accepted only when
    its version pair agreed before the copy and its end still equals that
    begin after it."""

    def __init__(self) -> None:
        self._stamp = None  # type: Optional[Tuple[int, int]]
        self._slot = 0      # where the player's telemetry was last time

    def take(self, views: Views) -> Optional[bytes]:
        telemetry, scoring = views[TELEMETRY_MAP.name], views[SCORING_MAP.name]
        for _ in range(TRIES):
            pairs = telemetry.read(0, 8) + scoring.read(0, 8)
            t_begin, t_end, s_begin, s_end = struct.unpack("<4I", pairs)
            if not any((t_begin, t_end, s_begin, s_end)):
                raise NoGame("no game")
            if t_begin != t_end or s_begin != s_end:
                continue                       # a write in progress
            if (t_begin, s_begin) == self._stamp:
                return None
            copied = self._copy(telemetry, scoring)
            if _u32(telemetry, 4) == t_begin and _u32(scoring, 4) == s_begin:
                break
        else:
            raise model.Skip("torn read")
        self._stamp = (t_begin, s_begin)
        if copied is None:
            raise NoGame("no player")
        return copied

    def _copy(self, telemetry: View, scoring: View) -> Optional[bytes]:
        info = scoring.read(PLUGIN_INFO_AT, INFO_SIZE)
        count = _I32.unpack_from(info, INFO_VEHICLE_COUNT)[0]
        if not 0 < count <= PLUGIN_VEHICLES:
            return None
        vehicle = _player(scoring.read(PLUGIN_VEHICLES_AT, count * VEHICLE_SIZE), count)
        if vehicle is None:
            return None
        # Telemetry and scoring list the cars in different orders: the
        # player's telemetry is the record with the same id.
        wanted = _I32.unpack_from(vehicle, VEHICLE_ID)[0]
        cars = _I32.unpack(telemetry.read(PLUGIN_TELEMETRY_COUNT, 4))[0]
        if not 0 < cars <= PLUGIN_VEHICLES:
            return None
        for slot in [self._slot] + [i for i in range(cars) if i != self._slot]:
            if slot >= cars:
                continue
            at = PLUGIN_TELEMETRY_AT + slot * TELEMETRY_SIZE
            if _I32.unpack(telemetry.read(at, 4))[0] == wanted:
                self._slot = slot
                return _snapshot(FROM_PLUGIN, True, info, vehicle,
                                 telemetry.read(at, TELEMETRY_SIZE))
        return None


class LmuReader(Reader):
    """LMU_Data where the game made it, else the plugin's maps.

    LMU_Data has no counter; the session clock and the player's telemetry
    clock serve as one. A copy is kept when both read the same before and
    after it. The game's lock is never taken: it is shared with the game,
    and the bridge stays read-only.
    """

    def __init__(self) -> None:
        self._stamp = None  # type: Optional[Tuple[float, float, int]]
        self._plugin = PluginReader()

    def take(self, views: Views) -> Optional[bytes]:
        view = views.get(LMU_MAP.name)
        if view is None:
            if TELEMETRY_MAP.name in views and SCORING_MAP.name in views:
                return self._plugin.take(views)
            raise NoGame("no map")
        for _ in range(TRIES):
            if _I32.unpack(view.read(LMU_GAME_VERSION, 4))[0] == 0:
                raise NoGame("no game")
            index, has_vehicle = view.read(LMU_PLAYER_INDEX, 2)
            if index >= LMU_VEHICLES:
                raise model.Skip("player index out of range")
            stamp = self._stamp_of(view, index)
            if stamp == self._stamp:
                return None
            info = view.read(LMU_INFO_AT, INFO_SIZE)
            count = _I32.unpack_from(info, INFO_VEHICLE_COUNT)[0]
            vehicle = None
            if 0 < count <= LMU_VEHICLES:
                vehicle = _player(view.read(LMU_VEHICLES_AT, count * VEHICLE_SIZE), count)
            telemetry = view.read(LMU_TELEMETRY_AT + index * TELEMETRY_SIZE, TELEMETRY_SIZE)
            if self._stamp_of(view, index) == stamp:
                break
        else:
            raise model.Skip("torn read")
        self._stamp = stamp
        return _snapshot(FROM_LMU, bool(has_vehicle) and vehicle is not None, info,
                         vehicle or bytes(VEHICLE_SIZE), telemetry)

    @staticmethod
    def _stamp_of(view: View, index: int) -> Tuple[float, float, int]:
        at = LMU_TELEMETRY_AT + index * TELEMETRY_SIZE + TELEMETRY_ELAPSED
        return (_F64.unpack(view.read(LMU_INFO_AT + INFO_CURRENT_ET, 8))[0],
                _F64.unpack(view.read(at, 8))[0], index)


def parse(data: bytes, telemetry: model.Telemetry) -> model.Update:
    if len(data) != SNAPSHOT_SIZE or data[0] != FORMAT:
        raise model.Skip("wrong size")

    def f64(at: int) -> float:
        return _F64.unpack_from(data, at)[0]

    def i32(at: int) -> int:
        return _I32.unpack_from(data, at)[0]

    t, v, i = TELEMETRY, VEHICLE, INFO
    phase = data[i + INFO_GAME_PHASE]
    state = model.RUNNING
    if not data[i + INFO_IN_REALTIME] or data[v + VEHICLE_IN_GARAGE_STALL] or not data[2] \
            or struct.unpack_from("<b", data, v + VEHICLE_CONTROL)[0] == CONTROL_REPLAY:
        state = model.MENU      # monitor or menus, garage stall, no car, replay
    elif phase == PHASE_PAUSED:
        state = model.PAUSED

    flag = None
    if phase == PHASE_STOPPED:
        flag = model.FLAG_RED
    elif phase == PHASE_FULL_COURSE_YELLOW or data[v + VEHICLE_UNDER_YELLOW] \
            or data[v + VEHICLE_INDIVIDUAL_PHASE] == INDIVIDUAL_UNDER_YELLOW:
        flag = model.FLAG_YELLOW
    elif data[v + VEHICLE_FLAG] == FLAG_BLUE:
        flag = model.FLAG_BLUE
    elif phase == PHASE_GREEN:
        flag = model.FLAG_GREEN

    velocity = struct.unpack_from("<3d", data, t + TELEMETRY_VELOCITY)
    fuel = _values.amount(f64(t + TELEMETRY_FUEL), _values.MAX_FUEL)
    capacity = _values.amount(f64(t + TELEMETRY_FUEL_CAPACITY), _values.MAX_FUEL)
    elapsed = f64(t + TELEMETRY_ELAPSED) - f64(t + TELEMETRY_LAP_START)
    name = _values.text(data[v + VEHICLE_NAME:v + VEHICLE_NAME + NAME_SIZE]) \
        or _values.text(data[t + TELEMETRY_NAME:t + TELEMETRY_NAME + NAME_SIZE])
    return {
        "state": state,
        "sequence": _values.number(f64(t + TELEMETRY_ELAPSED), 0.0, 1e10),
        "rpm": _values.rpm(f64(t + TELEMETRY_RPM)),
        "redline": _values.limit_rpm(f64(t + TELEMETRY_MAX_RPM)),
        "gear": _values.gear(i32(t + TELEMETRY_GEAR)),
        "gear_count": _values.count(data[t + TELEMETRY_MAX_GEARS], 1, _values.MAX_GEAR),
        "speed": _values.speed(math.sqrt(sum(c * c for c in velocity)))
        if all(math.isfinite(c) for c in velocity) else None,
        "fuel": fuel,
        "fuel_fraction": _values.fraction(fuel / capacity)
        if fuel is not None and capacity else None,
        "pit_limiter": data[t + TELEMETRY_LIMITER] != 0,
        "in_pit": data[v + VEHICLE_IN_PITS] != 0,
        "engine_warning": data[t + TELEMETRY_OVERHEATING] != 0,
        "lap_time_current": _values.lap_time(elapsed) if math.isfinite(elapsed) else None,
        "lap_time_last": _values.set_lap_time(f64(v + VEHICLE_LAST_LAP)),
        "lap_time_best": _values.set_lap_time(f64(v + VEHICLE_BEST_LAP)),
        "lap_number": _values.count(struct.unpack_from("<h", data, v + VEHICLE_TOTAL_LAPS)[0] + 1,
                                    1, _values.MAX_LAP),
        "position": _values.count(data[v + VEHICLE_PLACE], 1, _values.MAX_POSITION),
        "race_flag": flag,
        "car_id": name or None,
    }


RF2 = Shared((TELEMETRY_MAP, SCORING_MAP), PluginReader)
# LMU_Data first, the plugin's maps where it is missing.
LMU = Shared((LMU_MAP._replace(required=False), TELEMETRY_MAP._replace(required=False),
              SCORING_MAP._replace(required=False)), LmuReader)
