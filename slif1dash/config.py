"""Settings, their defaults and the TOML file that changes them; the state
file of learned redlines.

Every key of the file is optional. `slif1dash --print-config` prints the
settings in effect as a file that reads back to the same settings:

    [games]
    enabled = ["outgauge", "f1"]     # what --game auto listens for

    [games.f1]
    listen = "0.0.0.0:20777"         # one table per game

    [games.iracing]
    poll_hz = 60                     # a game read from shared memory: polls a second, up to 360

    [display]
    speed_unit = "game"              # "game" (km/h when it does not say), "kmh", "mph"
    left_panel = "speed"             # see PANELS
    right_panel = "lap_current"
    blank_after = 2.0                # seconds of silence before the display blanks
    max_reports_per_second = 100

    [rpm]
    lights = "game"                  # "game": its own rev-light cue where it has one; "linear"
    start = 0.75                     # share of the redline where LED 1 lights
    full = 0.97                      # share where all 15 are lit: the shift point

    [warnings]
    leds = ["pit_limiter", "tc", "abs", "low_fuel", "flag", "engine"]
    low_fuel_laps = 2.0
    low_fuel_fraction = 0.1

    [flash]                          # Hz; 0 is steady
    shift = 4.0
    pit_limiter = 0.0                # any name of WARNINGS may be given

    [cars."XRT"]                     # a car id, or "game:car id" for one game only
    shift_rpm = 7000                 # overrides the learned and the game's redline
    gears = [6500, 6800, 7000]       # per gear from first; overrides shift_rpm
"""

import json
import math
import os
import re
import sys
import tempfile
from dataclasses import dataclass, field, replace
from typing import Any, Dict, Iterator, List, Optional, Tuple

SPEED_UNITS = ("game", "kmh", "mph")
PANELS = ("speed", "lap_current", "lap_last", "lap_best", "position", "lap_number",
          "fuel", "fuel_laps", "rpm", "gear", "blank")
WARNINGS = ("pit_limiter", "in_pit", "tc", "abs", "low_fuel", "flag", "yellow_flag",
            "blue_flag", "engine", "shift", "none")
REV_LIGHTS = ("game", "linear")
DEFAULT_HOST = "0.0.0.0"
# Used until the game registry says otherwise.
_KNOWN_PORTS = {"outgauge": 4444, "f1": 20777}


class ConfigError(Exception):
    """A setting that cannot be used; the message names where it came from."""


def default_ports() -> Dict[str, int]:
    """Each known format's own port, from the game registry."""
    try:
        from . import games
        formats = getattr(games, "FORMATS", None)
    except Exception:  # a broken parser module must not stop the settings
        formats = None
    if not formats:
        return dict(_KNOWN_PORTS)
    ports = {}
    for name, record in formats.items():
        port = getattr(record, "port", None) or getattr(record, "default_port", None)
        if isinstance(port, int):
            ports[name] = port
    return ports


def default_poll_rates() -> Dict[str, float]:
    """Each game read from shared memory, with the rate it is polled at."""
    try:
        from . import games
        formats = getattr(games, "FORMATS", None) or {}
    except Exception:
        formats = {}
    return {name: float(record.shared.poll_hz) for name, record in formats.items()
            if getattr(record, "shared", None) is not None}


MAX_POLL_HZ = 360.0


@dataclass(frozen=True)
class CarShift:
    shift_rpm: Optional[float] = None
    gears: Tuple[float, ...] = ()   # first gear first


@dataclass(frozen=True)
class Settings:
    listen: Dict[str, str] = field(default_factory=dict)
    # Polls a second, per game read from shared memory.
    poll_hz: Dict[str, float] = field(default_factory=dict)
    enabled: Tuple[str, ...] = ()
    speed_unit: str = "game"
    left_panel: str = "speed"
    right_panel: str = "lap_current"
    blank_after: float = 2.0
    max_reports_per_second: float = 100.0
    rev_lights: str = "game"
    rpm_start: float = 0.75
    rpm_full: float = 0.97
    warning_leds: Tuple[str, ...] = ("pit_limiter", "tc", "abs", "low_fuel", "flag", "engine")
    low_fuel_laps: float = 2.0
    low_fuel_fraction: float = 0.10
    flash_shift: float = 4.0
    flash_warning: Dict[str, float] = field(default_factory=dict)
    cars: Dict[str, CarShift] = field(default_factory=dict)

    def shift_rpm(self, game: Optional[str], car_id: Optional[str],
                  gear: Optional[int]) -> Optional[float]:
        """The configured shift point for this car and gear, if any."""
        if not self.cars:
            return None
        car = None
        if car_id is not None:
            car = self.cars.get("%s:%s" % (game, car_id)) or self.cars.get(str(car_id))
        # "game:*": every car of a game, also where the game names none.
        car = car or self.cars.get("%s:*" % game)
        if car is None:
            return None
        if gear is not None and 1 <= gear <= len(car.gears):
            return car.gears[gear - 1]
        return car.shift_rpm

    def address(self, game: str) -> Tuple[str, int]:
        return parse_address(self.listen[game], "games.%s.listen" % game)


def defaults() -> Settings:
    ports = default_ports()
    rates = default_poll_rates()
    return Settings(listen={name: "%s:%d" % (DEFAULT_HOST, port) for name, port in ports.items()},
                    poll_hz=rates, enabled=tuple(ports) + tuple(rates))


def parse_address(text: str, what: str = "address") -> Tuple[str, int]:
    """HOST:PORT (or :PORT, or PORT) as (host, port)."""
    host, _, port_text = text.rpartition(":")
    host = host.strip("[]") or DEFAULT_HOST
    try:
        port = int(port_text)
    except ValueError:
        raise ConfigError("%s %r is not HOST:PORT" % (what, text)) from None
    if not 0 <= port <= 65535:
        raise ConfigError("%s %r: the port must be 0 to 65535" % (what, text))
    return host, port


# -- reading ------------------------------------------------------------------

def _toml_loads():
    try:
        import tomllib  # 3.11+
        return tomllib.loads, tomllib.TOMLDecodeError
    except ImportError:
        pass
    try:
        import tomli
        return tomli.loads, tomli.TOMLDecodeError
    except ImportError:
        raise ConfigError("reading a config file needs Python 3.11 or later, or the tomli "
                          "package (Debian: python3-tomli)") from None


def load(path: Optional[str]) -> Settings:
    """The defaults, changed by the file at path (when given)."""
    settings = defaults()
    if path is None:
        return settings
    try:
        with open(path, "rb") as stream:
            raw = stream.read()
    except OSError as error:
        raise ConfigError("cannot read config file %s: %s" % (path, error.strerror or error))
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError:
        raise ConfigError("config file %s is not UTF-8 text" % path) from None
    loads, decode_error = _toml_loads()
    try:
        data = loads(text)
    except decode_error as error:
        # The decoder names the line; the key is read from that line.
        found = re.search(r"line (\d+)", str(error))
        key = key_at(text, int(found.group(1))) if found else None
        message = re.sub(r"\s*\(at line \d+, column \d+\)", "", str(error)) if key else error
        where = "%s, line %s" % (path, found.group(1)) if found and key else path
        raise ConfigError("config file %s%s: %s" % (where, ", key " + key if key else "", message)) \
            from None
    try:
        return apply(settings, data)
    except _KeyError as error:
        line = locate(text, error.key)
        where = "%s, line %d" % (path, line) if line else path
        raise ConfigError("config file %s, key %s: %s" % (where, error.key, error.message)) from None


class _KeyError(Exception):
    def __init__(self, key: str, message: str) -> None:
        super().__init__(key, message)
        self.key = key
        self.message = message


def apply(settings: Settings, data: Dict[str, Any]) -> Settings:
    """Settings changed by a parsed TOML document; _KeyError names a bad key."""
    _known(data, ("games", "display", "rpm", "warnings", "flash", "cars"), "")
    changes = {}  # type: Dict[str, Any]
    ports = default_ports()
    rates = default_poll_rates()
    known = sorted(set(ports) | set(rates))

    games = _table(data, "games", "")
    listen = dict(settings.listen)
    poll_hz = dict(settings.poll_hz)
    for name, value in games.items():
        if name == "enabled":
            continue
        key = "games." + name
        if name not in known:
            raise _KeyError(key, "unknown game (known: %s)" % ", ".join(known))
        table = _table(games, name, "games.")
        if name in rates:
            _known(table, ("poll_hz",), key + ".")
            if "poll_hz" in table:
                poll_hz[name] = _number(table["poll_hz"], key + ".poll_hz", 1, MAX_POLL_HZ)
            continue
        _known(table, ("listen",), key + ".")
        if "listen" in table:
            address = _string(table["listen"], key + ".listen")
            try:
                parse_address(address)
            except ConfigError as error:
                raise _KeyError(key + ".listen", str(error)) from None
            listen[name] = address
    changes["listen"] = listen
    changes["poll_hz"] = poll_hz
    if "enabled" in games:
        enabled = _strings(games["enabled"], "games.enabled")
        for name in enabled:
            if name not in known:
                raise _KeyError("games.enabled", "unknown game %r (known: %s)"
                                % (name, ", ".join(known)))
        changes["enabled"] = tuple(enabled)

    display = _table(data, "display", "")
    _known(display, ("speed_unit", "left_panel", "right_panel", "blank_after",
                     "max_reports_per_second"), "display.")
    if "speed_unit" in display:
        changes["speed_unit"] = _choice(display["speed_unit"], SPEED_UNITS, "display.speed_unit")
    for side in ("left_panel", "right_panel"):
        if side in display:
            changes[side] = _choice(display[side], PANELS, "display." + side)
    if "blank_after" in display:
        changes["blank_after"] = _number(display["blank_after"], "display.blank_after", 0.1, 3600)
    if "max_reports_per_second" in display:
        changes["max_reports_per_second"] = _number(
            display["max_reports_per_second"], "display.max_reports_per_second", 1, 1000)

    rpm = _table(data, "rpm", "")
    _known(rpm, ("lights", "start", "full"), "rpm.")
    if "lights" in rpm:
        changes["rev_lights"] = _choice(rpm["lights"], REV_LIGHTS, "rpm.lights")
    start = _number(rpm["start"], "rpm.start", 0.01, 1.0) if "start" in rpm else settings.rpm_start
    full = _number(rpm["full"], "rpm.full", 0.01, 1.0) if "full" in rpm else settings.rpm_full
    if start >= full:
        raise _KeyError("rpm.start" if "start" in rpm else "rpm.full",
                        "rpm.start (%g) must be below rpm.full (%g)" % (start, full))
    changes["rpm_start"], changes["rpm_full"] = start, full

    warnings = _table(data, "warnings", "")
    _known(warnings, ("leds", "low_fuel_laps", "low_fuel_fraction"), "warnings.")
    if "leds" in warnings:
        leds = _strings(warnings["leds"], "warnings.leds")
        if len(leds) != 6:
            raise _KeyError("warnings.leds", "give 6 names, one per LED (\"none\" for an unused one)")
        for name in leds:
            if name not in WARNINGS:
                raise _KeyError("warnings.leds", "%r is not one of %s" % (name, ", ".join(WARNINGS)))
        changes["warning_leds"] = tuple(leds)
    if "low_fuel_laps" in warnings:
        changes["low_fuel_laps"] = _number(warnings["low_fuel_laps"], "warnings.low_fuel_laps", 0, 100)
    if "low_fuel_fraction" in warnings:
        changes["low_fuel_fraction"] = _number(
            warnings["low_fuel_fraction"], "warnings.low_fuel_fraction", 0, 1)

    flash = _table(data, "flash", "")
    _known(flash, WARNINGS, "flash.")  # "shift" is among them: the shift lights' rate
    rates = dict(settings.flash_warning)
    for name, value in flash.items():
        hertz = _number(value, "flash." + name, 0, 50)
        if name == "shift":
            changes["flash_shift"] = hertz
        else:
            rates[name] = hertz
    changes["flash_warning"] = rates

    cars = dict(settings.cars)
    for car, value in _table(data, "cars", "").items():
        key = "cars." + _key(car)
        if not isinstance(value, dict):
            raise _KeyError(key, "must be a table with shift_rpm and/or gears")
        _known(value, ("shift_rpm", "gears"), key + ".")
        shift = _number(value["shift_rpm"], key + ".shift_rpm", 100, 30000) \
            if "shift_rpm" in value else None
        gears = value.get("gears", [])
        if not isinstance(gears, list):
            raise _KeyError(key + ".gears", "must be a list of rpm, first gear first")
        per_gear = tuple(_number(g, key + ".gears", 100, 30000) for g in gears)
        cars[car] = CarShift(shift, per_gear)
    changes["cars"] = cars

    return replace(settings, **changes)


def _known(table, names, prefix):
    for name in table:
        if name not in names:
            raise _KeyError(prefix + _key(name), "unknown key (known here: %s)" % ", ".join(names))


def _table(data, name, prefix):
    value = data.get(name, {})
    if not isinstance(value, dict):
        raise _KeyError(prefix + name, "must be a table")
    return value


def _string(value, key):
    if not isinstance(value, str):
        raise _KeyError(key, "must be a text in quotes")
    return value


def _strings(value, key):
    if not isinstance(value, list) or not all(isinstance(v, str) for v in value):
        raise _KeyError(key, "must be a list of texts in quotes")
    return list(value)


def _choice(value, choices, key):
    if not isinstance(value, str) or value not in choices:
        raise _KeyError(key, "%r is not one of %s" % (value, ", ".join(choices)))
    return value


def _number(value, key, low, high):
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value):
        raise _KeyError(key, "must be a number")
    if not low <= value <= high:
        raise _KeyError(key, "%g is outside %g to %g" % (value, low, high))
    return float(value)


_HEADER = re.compile(r"^\s*\[\[?\s*([^\[\]]+?)\s*\]\]?\s*(#.*)?$")
_ASSIGNMENT = re.compile(r"^\s*((?:\"(?:[^\"\\]|\\.)*\"|'[^']*'|[A-Za-z0-9_.\- ]+?))\s*=")


def _split_key(text: str) -> List[str]:
    """The parts of a dotted TOML key: a.b, "a.b".c, 'x'."""
    parts = []
    for match in re.finditer(r"\"((?:[^\"\\]|\\.)*)\"|'([^']*)'|([A-Za-z0-9_\-]+)", text):
        quoted, literal, bare = match.groups()
        if quoted is not None:
            parts.append(json.loads('"%s"' % quoted) if "\\" in quoted else quoted)
        else:
            parts.append(literal if literal is not None else bare)
    return parts


def _keys_by_line(text: str) -> Iterator[Tuple[int, List[str], bool]]:
    """(line from 1, the dotted key it sets or the table it opens, whether it
    opens a table) for each line that does either."""
    table = []  # type: List[str]
    for number, line in enumerate(text.splitlines(), 1):
        header = _HEADER.match(line)
        if header:
            table = _split_key(header.group(1))
            yield number, table, True
            continue
        assignment = _ASSIGNMENT.match(line)
        if assignment:
            yield number, table + _split_key(assignment.group(1)), False


def locate(text: str, key: str) -> Optional[int]:
    """The line (from 1) where the dotted key is set, or its table opens."""
    wanted = _split_key(key)
    for number, path, opens_table in _keys_by_line(text):
        if opens_table:
            if path == wanted:
                return number
        # The key itself, a dotted key that sets it, or one set below it.
        elif path == wanted[:len(path)] or path[:len(wanted)] == wanted:
            return number
    return None


def key_at(text: str, line: int) -> Optional[str]:
    """The dotted key set (or the table opened) on a line, where it reads as one."""
    for number, path, _ in _keys_by_line(text):
        if number == line:
            return ".".join(_key(part) for part in path) or None
    return None


# -- writing ------------------------------------------------------------------

_BARE_KEY = re.compile(r"^[A-Za-z0-9_\-]+$")


def _key(name: str) -> str:
    return name if _BARE_KEY.match(name) else _toml_string(name)


def _toml_string(text: str) -> str:
    out = ['"']
    for char in text:
        code = ord(char)
        if char in '"\\':
            out.append("\\" + char)
        elif code < 0x20 or code == 0x7F:
            out.append("\\u%04X" % code)
        else:
            out.append(char)
    out.append('"')
    return "".join(out)


def _toml_value(value) -> str:
    if isinstance(value, str):
        return _toml_string(value)
    if isinstance(value, float):
        return repr(value) if value != int(value) else "%.1f" % value
    if isinstance(value, int):
        return str(value)
    return "[" + ", ".join(_toml_value(v) for v in value) + "]"


def dumps(settings: Settings) -> str:
    """The settings as a config file that loads back to them."""
    lines = ["# slif1dash settings (python3 -m slif1dash --print-config)", ""]

    def table(name, items):
        lines.append("[%s]" % name)
        lines.extend("%s = %s" % (_key(k), _toml_value(v)) for k, v in items)
        lines.append("")

    table("games", [("enabled", list(settings.enabled))])
    for game in sorted(settings.listen):
        table("games." + _key(game), [("listen", settings.listen[game])])
    for game in sorted(settings.poll_hz):
        table("games." + _key(game), [("poll_hz", settings.poll_hz[game])])
    table("display", [("speed_unit", settings.speed_unit),
                      ("left_panel", settings.left_panel),
                      ("right_panel", settings.right_panel),
                      ("blank_after", settings.blank_after),
                      ("max_reports_per_second", settings.max_reports_per_second)])
    table("rpm", [("lights", settings.rev_lights), ("start", settings.rpm_start),
                  ("full", settings.rpm_full)])
    table("warnings", [("leds", list(settings.warning_leds)),
                       ("low_fuel_laps", settings.low_fuel_laps),
                       ("low_fuel_fraction", settings.low_fuel_fraction)])
    table("flash", [("shift", settings.flash_shift)]
          + sorted(settings.flash_warning.items()))
    for car in sorted(settings.cars):
        shift = settings.cars[car]
        items = []  # type: List[Tuple[str, Any]]
        if shift.shift_rpm is not None:
            items.append(("shift_rpm", shift.shift_rpm))
        if shift.gears:
            items.append(("gears", list(shift.gears)))
        table("cars." + _key(car), items)
    return "\n".join(lines)


# -- learned redlines ---------------------------------------------------------

def data_folder() -> str:
    """Where the bridge keeps what it learns about this user's cars."""
    if sys.platform == "win32":
        base = os.environ.get("APPDATA") or os.path.join(os.path.expanduser("~"), "AppData",
                                                          "Roaming")
    else:
        base = os.environ.get("XDG_DATA_HOME") or os.path.join(
            os.path.expanduser("~"), ".local", "share")
    return os.path.join(base, "slif1dash")


class Redlines:
    """The highest rpm seen per car, kept across sessions.

    The file is JSON: {"version": 1, "redlines": {"outgauge/XRT": 7540.0}}.
    It is replaced whole (a new file renamed over the old one), so a crash
    mid-write leaves the old file or the new one, never a mix.
    """

    VERSION = 1

    def __init__(self, path: Optional[str] = None) -> None:
        self.path = path or os.path.join(data_folder(), "redlines.json")
        self._values = {}  # type: Dict[str, float]
        self.dirty = False
        self.problem = None  # type: Optional[str]
        self._load()

    def _load(self) -> None:
        try:
            with open(self.path, "r", encoding="utf-8") as stream:
                data = json.load(stream)
            values = data["redlines"]
            self._values = {str(k): float(v) for k, v in values.items()
                            if isinstance(v, (int, float)) and math.isfinite(v) and v > 0}
        except FileNotFoundError:
            pass
        except (OSError, ValueError, KeyError, TypeError, AttributeError) as error:
            # A damaged file costs the learned values, never the session.
            self.problem = "ignoring the learned redlines in %s: %s" % (self.path, error)

    def get(self, key: str) -> Optional[float]:
        return self._values.get(key)

    def learn(self, key: str, rpm: float) -> float:
        """Records rpm for the car; returns the redline now known."""
        known = self._values.get(key)
        if known is None or rpm > known:
            self._values[key] = rpm
            self.dirty = True
            return rpm
        return known

    def save(self) -> None:
        """Writes the file if anything changed; OSError is the caller's."""
        if not self.dirty:
            return
        folder = os.path.dirname(self.path)
        os.makedirs(folder, exist_ok=True)
        handle, temporary = tempfile.mkstemp(prefix=".redlines-", suffix=".tmp", dir=folder)
        try:
            with os.fdopen(handle, "w", encoding="utf-8") as stream:
                json.dump({"version": self.VERSION, "redlines": self._values}, stream,
                          indent=1, sort_keys=True)
                stream.flush()
                os.fsync(stream.fileno())
            os.replace(temporary, self.path)
        except BaseException:
            try:
                os.unlink(temporary)
            except OSError:
                pass
            raise
        self.dirty = False


__all__ = ["ConfigError", "CarShift", "Settings", "Redlines", "defaults", "load", "dumps",
           "parse_address", "data_folder"]
