"""Assetto Corsa and Assetto Corsa Competizione, from their shared memory.

Both games publish the same three pages under the same names (physics,
graphics, static). They agree up to graphics byte 252, where ACC puts the
count of cars on track and AC the player's x coordinate; every later
graphics field sits elsewhere. The snapshot is the three pages one after
the other, each cut or zero-padded to ACC's size; the reader and the
parser tell the games apart from it and never read one as the other.
"""

import math
import struct
from typing import Optional, Tuple

from .. import model
from . import _values
from ._shm import TRIES, Gone, Map, NoGame, Reader, Shared, View, Views, i32, wide_text

PHYSICS = Map("Local\\acpmf_physics", 800, 280)
GRAPHICS = Map("Local\\acpmf_graphics", 1588, 280)
STATIC = Map("Local\\acpmf_static", 820, 420)
MAPS = (PHYSICS, GRAPHICS, STATIC)

# Where each page starts in the snapshot.
P, G, S = 0, PHYSICS.size, PHYSICS.size + GRAPHICS.size
SNAPSHOT_SIZE = S + STATIC.size

_I = struct.Struct("<i")
_F = struct.Struct("<f")

STATUS_OFF, STATUS_REPLAY, STATUS_LIVE, STATUS_PAUSE = 0, 1, 2, 3
# ACC's graphics page holds up to 60 cars.
ACC_CARS = 60

# Where the fields read sit in each page (the generator of the demo lap
# writes them here too). int32 unless marked float.
PH_PACKET_ID, PH_FUEL, PH_GEAR, PH_RPMS, PH_SPEED_KMH = 0, 12, 16, 20, 28  # fuel, speed float
PH_PIT_LIMITER_ON = 248
PH_CURRENT_MAX_RPM = 588                            # float, ACC
PH_TC_IN_ACTION, PH_ABS_IN_ACTION = 672, 676        # ACC
PH_IGNITION_ON, PH_ENGINE_RUNNING = 772, 780        # ACC
GR_PACKET_ID, GR_STATUS = 0, 4
GR_COMPLETED_LAPS, GR_POSITION = 132, 136
GR_CURRENT_TIME, GR_LAST_TIME, GR_BEST_TIME = 140, 144, 148  # ms
GR_IS_IN_PIT = 160
GR_ACTIVE_CARS = 252            # ACC; AC's carCoordinates[0], a float
GR_AC_FLAG, GR_AC_IN_PIT_LANE = 268, 276
GR_ACC_FLAG, GR_ACC_IN_PIT_LANE, GR_ACC_SETUP_MENU = 1224, 1236, 1256
GR_ACC_FUEL_LAPS = 1412         # float
GR_ACC_GLOBAL_RED = 1528
ST_CAR_MODEL, ST_CAR_MODEL_CHARS = 68, 33   # UTF-16
ST_MAX_RPM, ST_MAX_FUEL = 412, 416          # int, float

# The local flag, by the value of graphics `flag`: ACC adds green (7) and
# orange (8); black, white, chequered and penalty light nothing.
FLAGS = {1: model.FLAG_BLUE, 2: model.FLAG_YELLOW, 7: model.FLAG_GREEN}


def _i(data: bytes, offset: int) -> int:
    return _I.unpack_from(data, offset)[0]


def _f(data: bytes, offset: int) -> float:
    return _F.unpack_from(data, offset)[0]


def which(snapshot: bytes) -> Optional[str]:
    """"acc", "ac", or None while the snapshot cannot tell.

    At graphics 252 ACC has `activeCars`, a small count; AC has a float
    coordinate, whose bit pattern is never a count of 1 to 60 (those are
    denormal floats, far below any position). 0 is both AC at x = 0.0 and
    ACC with no car on track: undecided.
    """
    raw = _i(snapshot, G + GR_ACTIVE_CARS)
    if 1 <= raw <= ACC_CARS:
        return "acc"
    if raw == 0:
        return None
    x = _f(snapshot, G + GR_ACTIVE_CARS)
    return "ac" if math.isfinite(x) and abs(x) < 1e6 else None


def _length(views: Views, map_: Map) -> int:
    """What to read of a page: the structure, or all of a shorter page (AC's)."""
    length = min(map_.size, views[map_.name].size())
    if length < map_.least:
        raise Gone("%s cut to %d bytes" % (map_.name, length))
    return length


def _page(views: Views, map_: Map, length: int) -> bytes:
    return views[map_.name].read(0, length).ljust(map_.size, b"\0")


class AcReader(Reader):
    """Copies the three pages; the game's `packetId` (physics and graphics)
    before and after a copy must agree, or the copy is torn."""

    # The static page changes only when a session loads: read again this
    # often (in polls), not at every one.
    STATIC_EVERY = 30

    def __init__(self, game: str) -> None:
        self.game = game
        self._stamp = None  # type: Optional[Tuple[int, int]]
        self._static = None  # type: Optional[bytes]
        self._static_age = 0
        # How much of each page to read, found once per opening of the
        # maps: a page cut shorter later fails its read, and the poller
        # opens the maps again.
        self._lengths = None  # type: Optional[Tuple[int, int, int]]
        self._lengths_of = None  # type: Optional[View]

    def take(self, views: Views) -> Optional[bytes]:
        physics, graphics = views[PHYSICS.name], views[GRAPHICS.name]
        for _ in range(TRIES):
            stamp = (i32(physics, 0), i32(graphics, 0))
            if stamp == (0, 0):
                raise NoGame("no game")
            if stamp == self._stamp:
                return None
            if self._lengths_of is not physics or self._lengths is None:
                self._lengths = (_length(views, PHYSICS), _length(views, GRAPHICS),
                                 _length(views, STATIC))
                self._lengths_of = physics
            if self._static is None or self._static_age >= self.STATIC_EVERY:
                self._static, self._static_age = _page(views, STATIC, self._lengths[2]), 0
            snapshot = _page(views, PHYSICS, self._lengths[0]) \
                + _page(views, GRAPHICS, self._lengths[1]) + self._static
            after = (i32(physics, 0), i32(graphics, 0))
            if after == stamp == (_i(snapshot, P + PH_PACKET_ID), _i(snapshot, G + GR_PACKET_ID)):
                break
        else:
            raise model.Skip("torn read")
        if _i(snapshot, G + GR_STATUS) == STATUS_OFF:
            raise NoGame("no game")
        self._stamp = stamp
        self._static_age += 1
        # The other game's pages (or pages that cannot tell yet) are no
        # snapshot of this one: nothing to show, nothing to count.
        return snapshot if which(snapshot) == self.game else None


def parse_acc(snapshot: bytes, telemetry: model.Telemetry) -> model.Update:
    return _parse(snapshot, "acc")


def parse_ac(snapshot: bytes, telemetry: model.Telemetry) -> model.Update:
    return _parse(snapshot, "ac")


def _parse(d: bytes, game: str) -> model.Update:
    if len(d) != SNAPSHOT_SIZE:
        raise model.Skip("wrong size")
    if which(d) != game:
        raise model.Skip("not this game's pages")
    acc = game == "acc"
    status = _i(d, G + GR_STATUS)
    state = {STATUS_LIVE: model.RUNNING, STATUS_PAUSE: model.PAUSED}.get(status, model.MENU)
    if acc and _i(d, G + GR_ACC_SETUP_MENU):  # isSetupMenuVisible
        state = model.MENU

    raw_gear = _i(d, P + PH_GEAR)     # 0 reverse, 1 neutral, 2 first
    fuel = _values.amount(_f(d, P + PH_FUEL), _values.MAX_FUEL)
    capacity = _values.amount(_f(d, S + ST_MAX_FUEL), _values.MAX_FUEL)
    max_rpm = _values.limit_rpm(float(_i(d, S + ST_MAX_RPM)))
    if acc:
        # The car's current limit where ACC gives it, else the static one.
        max_rpm = _values.limit_rpm(_f(d, P + PH_CURRENT_MAX_RPM)) or max_rpm
    update = {
        "state": state,
        "sequence": _values.number(float(_i(d, P + PH_PACKET_ID)), 0.0, 1e10),
        "rpm": _values.rpm(float(_i(d, P + PH_RPMS))),
        "redline": max_rpm,
        "gear": _values.gear(raw_gear - 1),
        "speed": _values.speed(_f(d, P + PH_SPEED_KMH) / 3.6),
        "fuel": fuel,
        "fuel_fraction": _values.fraction(fuel / capacity)
        if fuel is not None and capacity else None,
        "pit_limiter": _i(d, P + PH_PIT_LIMITER_ON) != 0,
        "lap_time_current": _ms(_i(d, G + GR_CURRENT_TIME), running=True),
        "lap_time_last": _ms(_i(d, G + GR_LAST_TIME)),
        "lap_time_best": _ms(_i(d, G + GR_BEST_TIME)),
        "lap_number": _values.count(_i(d, G + GR_COMPLETED_LAPS) + 1, 1, _values.MAX_LAP),
        "position": _values.count(_i(d, G + GR_POSITION), 1, _values.MAX_POSITION),
        "in_pit": _i(d, G + (GR_ACC_IN_PIT_LANE if acc else GR_AC_IN_PIT_LANE)) != 0
        or _i(d, G + GR_IS_IN_PIT) != 0,
        "race_flag": FLAGS.get(_i(d, G + (GR_ACC_FLAG if acc else GR_AC_FLAG))),
        "car_id": wide_text(d[S + ST_CAR_MODEL:S + ST_CAR_MODEL + 2 * ST_CAR_MODEL_CHARS])
        or None,
    }
    if acc:
        # AC's `tc` and `abs` are the settings, not their action: AC leaves them out.
        update["tc_active"] = _i(d, P + PH_TC_IN_ACTION) != 0
        update["abs_active"] = _i(d, P + PH_ABS_IN_ACTION) != 0
        update["fuel_laps"] = _values.laps_left(_f(d, G + GR_ACC_FUEL_LAPS))
        # Ignition on and the engine not running: stalled.
        update["engine_warning"] = _i(d, P + PH_IGNITION_ON) != 0 \
            and _i(d, P + PH_ENGINE_RUNNING) == 0
        if _i(d, G + GR_ACC_GLOBAL_RED):
            update["race_flag"] = model.FLAG_RED
    return update


def _ms(value: int, running: bool = False) -> Optional[float]:
    seconds = value / 1000.0
    return _values.lap_time(seconds) if running else _values.set_lap_time(seconds)


AC = Shared(MAPS, lambda: AcReader("ac"))
ACC = Shared(MAPS, lambda: AcReader("acc"))
