"""RaceRoom Racing Experience, from its shared memory ($R3E).

One packed structure, versioned at its start. Version 3.1 broke the 2.x
layout and every later 3.x moved fields again, so the fields are read
only for the layouts known here, each keyed on its version and checked
against the two values the structure gives about itself (where the driver
list starts, and one driver's size). Any other version is refused by name.

There is no counter: a copy is kept when two copies in a row agree, and a
copy equal to the last one is no news. The snapshot is the structure up to
the driver list, where every field the display needs lies.
"""

import math
import struct
from typing import Dict, NamedTuple, Optional, Tuple

from .. import model
from . import _values
from ._shm import TRIES, Map, NoGame, Reader, Refused, Shared, Views


class Layout(NamedTuple):
    size: int                   # the whole structure
    drivers_at: int             # all_drivers_offset: where num_cars is
    driver_size: int            # driver_data_size
    paused: int
    in_menus: int
    in_replay: int
    in_garage: Optional[int]    # 3.5 only
    session_phase: int
    in_pitlane: int
    flags: int                  # yellow; then BLUE, GREEN
    position: int               # then COMPLETED_LAPS
    lap_best: int
    lap_previous: int
    lap_current: int
    control: int                # then SPEED, ENGINE_RPS ... GEAR
    fuel_left: int              # then FUEL_CAPACITY, FUEL_PER_LAP
    engine_temp: int
    aids: int                   # abs; then TC
    pit_limiter: int
    vehicle_info: Optional[int]  # r3e_driver_info; known where its size is


LAYOUT_216 = Layout(39320, 1940, 292, 16, 20, 24, None, 772, 820, 900, 956, 1036, 1052, 1068,
                    1332, 1400, 1412, 1468, 1504, 1156)
LAYOUT_31 = Layout(42436, 1984, 316, 16, 20, 24, None, 788, 840, 920, 976, 1056, 1072, 1088,
                   1364, 1432, 1456, 1512, 1548, None)
LAYOUT_32 = Layout(43984, 1996, 328, 16, 20, 24, None, 788, 840, 920, 976, 1056, 1072, 1088,
                   1376, 1444, 1468, 1524, 1560, None)
LAYOUT_33 = Layout(43988, 2000, 328, 20, 24, 28, None, 792, 844, 924, 980, 1060, 1076, 1092,
                   1380, 1448, 1472, 1528, 1564, None)
LAYOUT_34 = Layout(43996, 2008, 328, 20, 24, 28, None, 796, 848, 932, 988, 1068, 1084, 1100,
                   1388, 1456, 1480, 1536, 1572, 1196)
LAYOUT_35 = LAYOUT_34._replace(in_garage=36)

# By (major, minor); every 2.x is read as 2.16 when it describes itself so.
LAYOUTS = {(3, 1): LAYOUT_31, (3, 2): LAYOUT_32, (3, 3): LAYOUT_33, (3, 4): LAYOUT_34,
           (3, 5): LAYOUT_35}  # type: Dict[Tuple[int, int], Layout]
LARGEST = max(layout.drivers_at for layout in list(LAYOUTS.values()) + [LAYOUT_216]) + 4

MAP = Map("$R3E", LAYOUT_35.size, LARGEST)

RAD_PER_S_TO_RPM = 30.0 / math.pi
ON = 1
AID_ACTIVE = 5
GEAR_NONE = -2
PHASE_GARAGE = 1
CONTROL_PLAYER = 0
HOT_WATER = 120.0       # °C: no warning bit exists, a boiling engine is one
# Where the model id sits in r3e_driver_info: after the 64-byte name, the
# car number and the class id (unconfirmed: not in our layout notes).
MODEL_ID = 72

# Fields at a fixed distance from one of the layout's (the generator of
# the demo lap writes them there too).
SPEED, ENGINE_RPS, MAX_RPS, UPSHIFT_RPS, GEAR = 4, 8, 12, 16, 20   # from control
BLUE, GREEN = 32, 40                    # from flags (yellow)
COMPLETED_LAPS = 40                     # from position
FUEL_CAPACITY, FUEL_PER_LAP = 4, 8      # from fuel_left
TC = 4                                  # from aids (abs)

_HEAD = struct.Struct("<4i")


def layout_of(major: int, minor: int, drivers_at: int, driver_size: int) -> Optional[Layout]:
    """The layout of this version, if it is one known here and the structure
    describes itself as that layout does."""
    layout = LAYOUT_216 if major == 2 else LAYOUTS.get((major, minor))
    if layout is None or (layout.drivers_at, layout.driver_size) != (drivers_at, driver_size):
        return None
    return layout


class R3eReader(Reader):
    def __init__(self) -> None:
        self._last = None  # type: Optional[bytes]

    def take(self, views: Views) -> Optional[bytes]:
        view = views[MAP.name]
        for _ in range(TRIES):
            major, minor, drivers_at, driver_size = _HEAD.unpack(view.read(0, _HEAD.size))
            if major == 0:
                raise NoGame("no game")
            layout = layout_of(major, minor, drivers_at, driver_size)
            if layout is None:
                raise Refused("RaceRoom shared memory version %d.%d is not one this bridge "
                              "knows (it reads 2.x and 3.1 to 3.5)" % (major, minor))
            first = view.read(0, layout.drivers_at + 4)
            if first == self._last:
                return None
            if view.read(0, layout.drivers_at + 4) == first:
                break
        else:
            raise model.Skip("torn read")
        self._last = first
        return first


def parse(data: bytes, telemetry: model.Telemetry) -> model.Update:
    if len(data) < _HEAD.size:
        raise model.Skip("wrong size")
    layout = layout_of(*_HEAD.unpack_from(data))
    if layout is None:
        raise model.Skip("unknown version")
    if len(data) != layout.drivers_at + 4:
        raise model.Skip("wrong size")

    def i32(at: int) -> int:
        return struct.unpack_from("<i", data, at)[0]

    def f32(at: int) -> float:
        return struct.unpack_from("<f", data, at)[0]

    state = model.RUNNING
    if i32(layout.in_menus) == ON or i32(layout.in_replay) == ON \
            or (layout.in_garage is not None and i32(layout.in_garage) == ON) \
            or i32(layout.session_phase) == PHASE_GARAGE or i32(layout.control) != CONTROL_PLAYER:
        state = model.MENU
    elif i32(layout.paused) == ON:
        state = model.PAUSED

    c = layout.control
    rpm = _rpm(f32(c + ENGINE_RPS))
    upshift = _rpm(f32(c + UPSHIFT_RPS))
    gear = i32(c + GEAR)
    flag = None
    if i32(layout.flags) == ON:
        flag = model.FLAG_YELLOW
    elif i32(layout.flags + BLUE) == ON:
        flag = model.FLAG_BLUE
    elif i32(layout.flags + GREEN) == ON:
        flag = model.FLAG_GREEN
    fuel = _values.amount(f32(layout.fuel_left), _values.MAX_FUEL)
    capacity = _values.amount(f32(layout.fuel_left + FUEL_CAPACITY), _values.MAX_FUEL)
    per_lap = _values.amount(f32(layout.fuel_left + FUEL_PER_LAP), _values.MAX_FUEL)
    water = f32(layout.engine_temp)
    model_id = i32(layout.vehicle_info + MODEL_ID) if layout.vehicle_info is not None else -1
    return {
        "state": state,
        "rpm": rpm,
        "redline": _rpm(f32(c + MAX_RPS)) or None,
        "rev_lights": rev_lights(rpm, upshift),
        "gear": None if gear == GEAR_NONE else _values.gear(gear),
        "speed": _values.speed(f32(c + SPEED)),
        "lap_time_current": _values.lap_time(f32(layout.lap_current)),
        "lap_time_last": _values.set_lap_time(f32(layout.lap_previous)),
        "lap_time_best": _values.set_lap_time(f32(layout.lap_best)),
        "lap_number": _values.count(i32(layout.position + COMPLETED_LAPS) + 1, 1,
                                    _values.MAX_LAP),
        "position": _values.count(i32(layout.position), 1, _values.MAX_POSITION),
        "fuel": fuel,
        "fuel_fraction": _values.fraction(fuel / capacity) if fuel is not None and capacity
        else None,
        "fuel_laps": _values.laps_left(fuel / per_lap) if fuel is not None and per_lap else None,
        "pit_limiter": i32(layout.pit_limiter) == ON,
        "in_pit": i32(layout.in_pitlane) == ON,
        "abs_active": i32(layout.aids) == AID_ACTIVE,
        "tc_active": i32(layout.aids + TC) == AID_ACTIVE,
        "engine_warning": water == water and water >= HOT_WATER,
        "race_flag": flag,
        "car_id": str(model_id) if 0 < model_id < 1 << 24 else None,
    }


def _rpm(rad_per_s: float) -> Optional[float]:
    if rad_per_s != rad_per_s:
        return None
    return _values.rpm(rad_per_s * RAD_PER_S_TO_RPM)


# The same shares of the shift point as the default shares of a redline:
# LED 1 at 75/97 of it, all 15 (flashing) at it.
SHIFT_START = 0.75 / 0.97


def rev_lights(rpm: Optional[float], upshift: Optional[float]) -> Optional[int]:
    """The game's own shift point on the 15 LEDs, or None without one."""
    if rpm is None or not upshift:
        return None
    if rpm >= upshift:
        return (1 << 15) - 1
    start = upshift * SHIFT_START
    if rpm < start:
        return 0
    count = 1 + int((rpm - start) / (upshift - start) * 14 + 1e-9)
    return (1 << min(count, 15)) - 1


R3E = Shared((MAP,), R3eReader)
