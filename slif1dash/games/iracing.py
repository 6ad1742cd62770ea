"""iRacing, from its shared memory (and its .ibt disk telemetry files).

The map describes itself: a header gives the offsets of the variable
headers (name, type, offset in a row), of up to four rotating data rows
with their tick counts, and of the session's YAML text. Variables are
looked up by name once per layout, never at fixed offsets; the YAML is
read again only when its update count changes.

A snapshot is the values the display needs, already found by name: one
format byte, then a double per name of VARIABLES and of SESSION_KEYS (NaN
where the sim has no such value), then the car's path, 64 bytes.
"""

import math
import re
import struct
from typing import BinaryIO, Dict, Iterator, List, Optional, Tuple

from .. import model
from . import _values
from ._shm import TRIES, Map, NoGame, Reader, Shared, View, Views

MAP = Map("Local\\IRSDKMemMapFileName", 1191936, 112 + 144)
HEADER = struct.Struct("<10i")        # ver .. bufLen
BUFFERS_AT = 48                        # varBuf[4]: tickCount, bufOffset, pad[2]
BUFFER = struct.Struct("<ii")          # tickCount, bufOffset
BUFFER_SIZE = 16
HEADER_SIZE = 112
VAR_HEADER_SIZE = 144
VAR_HEAD = struct.Struct("<iii")       # type, offset in a row, count; the name at VAR_NAME
VAR_NAME, VAR_NAME_SIZE = 16, 32
STATUS_CONNECTED = 1
MAX_BUFFERS = 4
MAX_VARS = 10000
MAX_YAML = 4 << 20

# Variable types: char, bool, int, bitfield, float, double.
TYPES = {0: struct.Struct("<b"), 1: struct.Struct("<?"), 2: struct.Struct("<i"),
         3: struct.Struct("<I"), 4: struct.Struct("<f"), 5: struct.Struct("<d")}

VARIABLES = ("tick", "RPM", "Gear", "Speed", "FuelLevel", "FuelLevelPct",
             "LapCurrentLapTime", "LapLastLapTime", "LapBestLapTime", "Lap",
             "PlayerCarPosition", "SessionFlags", "EngineWarnings", "BrakeABSactive",
             "OnPitRoad", "IsOnTrack", "IsInGarage", "IsReplayPlaying", "DisplayUnits",
             "PlayerCarSLFirstRPM", "PlayerCarSLShiftRPM", "PlayerCarSLLastRPM",
             "PlayerCarSLBlinkRPM")
SESSION_KEYS = ("DriverCarIdx", "DriverCarRedLine", "DriverCarIdleRPM", "DriverCarSLFirstRPM",
                "DriverCarSLShiftRPM", "DriverCarSLLastRPM", "DriverCarSLBlinkRPM",
                "DriverCarFuelMaxLtr", "DriverCarMaxFuelPct", "DriverCarGearNumForward")
FORMAT = 1
CAR_PATH = 64
SNAPSHOT = struct.Struct("<B%dd%ds" % (len(VARIABLES) + len(SESSION_KEYS), CAR_PATH))

# SessionFlags bits, most telling first.
FLAG_BITS = ((0x00000010, model.FLAG_RED),
             (0x00000008 | 0x00000100 | 0x00004000 | 0x00008000, model.FLAG_YELLOW),
             (0x00000020, model.FLAG_BLUE),
             (0x00000004, model.FLAG_GREEN))
# EngineWarnings: water temperature, fuel and oil pressure, stalled, oil temperature.
ENGINE_BITS = 0x01 | 0x02 | 0x04 | 0x08 | 0x40
PIT_LIMITER_BIT = 0x10

NAN = float("nan")


# -- the session YAML ---------------------------------------------------------

_KEY = re.compile(r"^\s*(-\s+)?([A-Za-z0-9_]+):\s*(.*?)\s*$")


def session_values(text: str) -> Tuple[Dict[str, float], Optional[str]]:
    """The DriverInfo numbers of SESSION_KEYS, and the player car's path.

    A line scan of the one section, not a YAML parser: the keys needed are
    plain "Key: value" lines, and the section ends at the next line that
    starts without a space.
    """
    values = {}  # type: Dict[str, float]
    paths = {}  # type: Dict[int, str]
    inside = False
    car = None  # type: Optional[int]
    for line in text.splitlines():
        if line and not line[0].isspace():
            inside = line.rstrip() == "DriverInfo:"
            continue
        if not inside:
            continue
        match = _KEY.match(line)
        if match is None:
            continue
        _, key, value = match.groups()
        if key == "CarIdx":
            car = _int(value)
        elif key == "CarPath" and car is not None:
            paths.setdefault(car, value.strip("'\""))
        elif key in SESSION_KEYS and key not in values:
            number = _number(value.split()[0] if value else "")
            if number is not None:
                values[key] = number
    index = values.get("DriverCarIdx")
    path = paths.get(int(index)) if index is not None else None
    return values, path


def _number(text: str) -> Optional[float]:
    try:
        value = float(text)
    except ValueError:
        return None
    return value if math.isfinite(value) else None


def _int(text: str) -> Optional[int]:
    try:
        return int(text)
    except ValueError:
        return None


# -- the map ------------------------------------------------------------------

class Layout:
    """Where the needed variables sit in a row: name -> (type, offset)."""

    def __init__(self, headers: bytes, count: int, row_length: int) -> None:
        self.where = {}  # type: Dict[str, Tuple[struct.Struct, int]]
        wanted = set(VARIABLES)
        for i in range(count):
            base = i * VAR_HEADER_SIZE
            kind, offset, _ = VAR_HEAD.unpack_from(headers, base)
            name = headers[base + VAR_NAME:base + VAR_NAME + VAR_NAME_SIZE] \
                .split(b"\0", 1)[0].decode("latin-1")
            shape = TYPES.get(kind)
            if name in wanted and shape is not None and 0 <= offset <= row_length - shape.size:
                self.where.setdefault(name, (shape, offset))

    def values(self, row: bytes) -> List[float]:
        found = []
        for name in VARIABLES[1:]:
            place = self.where.get(name)
            found.append(float(place[0].unpack_from(row, place[1])[0]) if place else NAN)
        return found


def snapshot(tick: int, layout: Layout, row: bytes, session: Dict[str, float],
             car_path: Optional[str]) -> bytes:
    """The snapshot of one row: also what a .ibt record turns into."""
    return SNAPSHOT.pack(FORMAT, float(tick), *layout.values(row),
                         *[session.get(key, NAN) for key in SESSION_KEYS],
                         (car_path or "").encode("latin-1", "replace")[:CAR_PATH])


class IracingReader(Reader):
    def __init__(self) -> None:
        self._tick = None  # type: Optional[int]
        self._layout_key = None  # type: Optional[Tuple[int, ...]]
        self._layout = None  # type: Optional[Layout]
        self._session_update = None  # type: Optional[int]
        self._session = {}  # type: Dict[str, float]
        self._car_path = None  # type: Optional[str]

    def take(self, views: Views) -> Optional[bytes]:
        view = views[MAP.name]
        for _ in range(TRIES):
            head = view.read(0, HEADER_SIZE)
            (version, status, _, session_update, session_length, session_offset,
             var_count, var_offset, buffers, row_length) = HEADER.unpack_from(head)
            if not status & STATUS_CONNECTED:
                raise NoGame("sim not running")
            if version not in (1, 2):
                raise model.Skip("unknown header version")
            if not 1 <= buffers <= MAX_BUFFERS or row_length <= 0:
                raise model.Skip("bad header")
            slots = [BUFFER.unpack_from(head, BUFFERS_AT + BUFFER_SIZE * i)
                     for i in range(buffers)]
            slot = max(range(buffers), key=lambda i: slots[i][0])
            tick, row_offset = slots[slot]
            if tick == self._tick:
                return None
            if self._tick is not None and tick < self._tick:
                # The sim started over: its layout and session may be new.
                self._layout_key = self._session_update = None
            key = (var_count, var_offset, row_length)
            if key != self._layout_key:
                if not 0 < var_count <= MAX_VARS:
                    raise model.Skip("bad header")
                self._layout = Layout(view.read(var_offset, var_count * VAR_HEADER_SIZE),
                                      var_count, row_length)
                self._layout_key = key
            if session_update != self._session_update:
                self._read_session(view, session_offset, session_length)
                self._session_update = session_update
            row = view.read(row_offset, row_length)
            # The row is good if its buffer still holds the same tick.
            if struct.unpack_from("<i", view.read(BUFFERS_AT + BUFFER_SIZE * slot, 4))[0] == tick:
                break
        else:
            raise model.Skip("torn read")
        self._tick = tick
        assert self._layout is not None
        return snapshot(tick, self._layout, row, self._session, self._car_path)

    def _read_session(self, view: View, offset: int, length: int) -> None:
        if not 0 < length <= MAX_YAML:
            self._session, self._car_path = {}, None
            return
        text = view.read(offset, length).split(b"\0", 1)[0].decode("cp1252", "replace")
        self._session, self._car_path = session_values(text)


# -- the snapshot to the model -------------------------------------------------

def parse(data: bytes, telemetry: model.Telemetry) -> model.Update:
    if len(data) != SNAPSHOT.size or data[0] != FORMAT:
        raise model.Skip("wrong size")
    fields = SNAPSHOT.unpack(data)
    values = dict(zip(VARIABLES + SESSION_KEYS, fields[1:-1]))
    car_path = fields[-1].split(b"\0", 1)[0]

    def flag(name: str) -> bool:
        value = values[name]
        return value == value and value != 0

    def bits(name: str) -> int:
        value = values[name]
        return int(value) if value == value and 0 <= value < 2 ** 32 else 0

    def shift(name: str) -> Optional[float]:
        # The session's figure, else the live variable that carries it too.
        return _values.limit_rpm(values["DriverCarSL" + name]) \
            or _values.limit_rpm(values["PlayerCarSL" + name])

    on_track = values["IsOnTrack"]
    state = model.RUNNING
    if flag("IsReplayPlaying") or flag("IsInGarage") or (on_track == on_track and not on_track):
        state = model.MENU

    rpm = _values.rpm(values["RPM"])
    tank = values["DriverCarFuelMaxLtr"] * (values["DriverCarMaxFuelPct"]
                                            if values["DriverCarMaxFuelPct"] > 0 else 1.0)
    fuel = _values.amount(values["FuelLevel"], _values.MAX_FUEL)
    if fuel is not None and tank > 0:
        fraction = _values.fraction(fuel / tank)
    else:
        fraction = _values.fraction(values["FuelLevelPct"])
    warnings = bits("EngineWarnings")
    flags = bits("SessionFlags")
    units = values["DisplayUnits"]
    update = {
        "state": state,
        "sequence": _values.number(values["tick"], 0.0, 1e10),
        "rpm": rpm,
        "redline": _values.limit_rpm(values["DriverCarRedLine"]),
        "idle_rpm": _values.limit_rpm(values["DriverCarIdleRPM"]),
        "rev_lights": rev_lights(rpm, shift("FirstRPM"), shift("ShiftRPM"),
                                 shift("LastRPM"), shift("BlinkRPM")),
        "gear": _values.gear(values["Gear"]),
        "gear_count": _values.count(values["DriverCarGearNumForward"], 1, _values.MAX_GEAR),
        "speed": _values.speed(values["Speed"]),
        "speed_unit": model.MPH if units == 0 else model.KMH if units == 1 else None,
        "lap_time_current": _values.lap_time(values["LapCurrentLapTime"]),
        "lap_time_last": _values.set_lap_time(values["LapLastLapTime"]),
        "lap_time_best": _values.set_lap_time(values["LapBestLapTime"]),
        "lap_number": _values.count(values["Lap"], 1, _values.MAX_LAP),
        "position": _values.count(values["PlayerCarPosition"], 1, _values.MAX_POSITION),
        "fuel": fuel,
        "fuel_fraction": fraction,
        "pit_limiter": bool(warnings & PIT_LIMITER_BIT),
        "in_pit": flag("OnPitRoad"),
        "abs_active": flag("BrakeABSactive"),
        "engine_warning": bool(warnings & ENGINE_BITS),
        "race_flag": next((name for bit, name in FLAG_BITS if flags & bit), None),
        "car_id": _values.text(car_path) or None,
    }
    return update


def rev_lights(rpm: Optional[float], first: Optional[float], shift: Optional[float],
               last: Optional[float], blink: Optional[float]) -> Optional[int]:
    """The car's own shift lights on the 15 LEDs: LED 1 at the first light's
    rpm, LED 8 at the shift rpm, LED 14 at the last light's, all 15 (which
    flash) at the blink rpm. None when the car gives no points."""
    if rpm is None or first is None or last is None or last <= first:
        return None
    blink = blink if blink is not None and blink > last else last
    if rpm >= blink:
        return (1 << 15) - 1
    if rpm < first:
        return 0
    points = ((first, 1), (last, 14))  # type: Tuple[Tuple[float, int], ...]
    if shift is not None and first < shift < last:
        points = ((first, 1), (shift, 8), (last, 14))
    count = 14
    for (low, low_leds), (high, high_leds) in zip(points, points[1:]):
        if rpm < high:
            count = low_leds + int((rpm - low) / (high - low) * (high_leds - low_leds) + 1e-9)
            break
    return (1 << count) - 1


# -- .ibt disk telemetry files ---------------------------------------------------

DISK_HEADER = struct.Struct("<qddii")  # sessionStartDate .. sessionRecordCount, at 112
LARGEST_ROW = 1 << 20


class IbtError(Exception):
    """The file is not an .ibt this bridge can play; the message says why."""


def read_ibt(stream: BinaryIO) -> Tuple[float, Iterator[bytes]]:
    """The tick rate of a disk telemetry file and its records as snapshots,
    in time order.

    The file mirrors the live map: the same header (only its first buffer
    used: where the records start and their length), a sub-header with the
    record count, the variable headers and the session YAML.
    """
    head = stream.read(HEADER_SIZE + DISK_HEADER.size)
    if len(head) < HEADER_SIZE + DISK_HEADER.size:
        raise IbtError("too short for an .ibt file")
    (version, _, tick_rate, _, session_length, session_offset, var_count, var_offset,
     _, row_length) = HEADER.unpack_from(head)
    records_at = struct.unpack_from("<i", head, BUFFERS_AT + 4)[0]
    count = DISK_HEADER.unpack_from(head, HEADER_SIZE)[4]
    if version not in (1, 2) or not 1 <= tick_rate <= 1000 or not 0 < var_count <= MAX_VARS \
            or not 0 < row_length <= LARGEST_ROW or records_at <= 0 or var_offset <= 0:
        raise IbtError("not an .ibt disk telemetry file")
    stream.seek(var_offset)
    headers = stream.read(var_count * VAR_HEADER_SIZE)
    if len(headers) < var_count * VAR_HEADER_SIZE:
        raise IbtError("cut short in its variable headers")
    layout = Layout(headers, var_count, row_length)
    session, car_path = {}, None  # type: Dict[str, float], Optional[str]
    if 0 < session_length <= MAX_YAML and session_offset > 0:
        stream.seek(session_offset)
        text = stream.read(session_length).split(b"\0", 1)[0].decode("cp1252", "replace")
        session, car_path = session_values(text)

    def records() -> Iterator[bytes]:
        stream.seek(records_at)
        number = 0
        # The count may be 0 in a file the sim did not close: read to the end.
        while count <= 0 or number < count:
            row = stream.read(row_length)
            if len(row) < row_length:
                return
            yield snapshot(number, layout, row, session, car_path)
            number += 1
    return float(tick_rate), records()


IRACING = Shared((MAP,), IracingReader)
