"""The settings: what each one is, its default, and what a value must be.

Settings is the schema; validate() turns a parsed config document (plain
dicts, lists, texts and numbers) into Settings, or raises KeyProblem naming
the dotted key that is wrong. Reading files lives in config.py, printing
them in tomlwrite.py. Panel contents and warning names are the keys of
policy's tables, so a name is known in one place only.
"""

import ipaddress
import math
from dataclasses import dataclass, field, replace
from typing import Any, Dict, Optional, Sequence, Tuple

from . import games, policy
from .tomlkeys import quote_key

SPEED_UNITS = ("game", "kmh", "mph")
REV_LIGHTS = ("game", "linear")
DEFAULT_HOST = "0.0.0.0"
MAX_POLL_HZ = 360.0
UI_HOST = "127.0.0.1"
UI_PORT = 8777
LOWEST_SHIFT_RPM = 100.0
HIGHEST_SHIFT_RPM = 30000.0


class ConfigError(Exception):
    """A setting that cannot be used; the message names where it came from."""


class KeyProblem(Exception):
    """A value that cannot be used, and the dotted key it was given for."""

    def __init__(self, key: str, message: str) -> None:
        super().__init__(key, message)
        self.key = key
        self.message = message


def default_ports() -> Dict[str, int]:
    """The port of each format that listens on one (polled games have none)."""
    return {name: entry.port for name, entry in games.FORMATS.items()
            if isinstance(entry.port, int)}


def default_poll_rates() -> Dict[str, float]:
    """The polls a second of each game read from shared memory."""
    return {name: float(entry.shared.poll_hz) for name, entry in games.FORMATS.items()
            if entry.shared is not None}


@dataclass(frozen=True)
class CarShift:
    shift_rpm: Optional[float] = None
    gears: Tuple[float, ...] = ()   # first gear first


@dataclass(frozen=True)
class Settings:
    listen: Dict[str, str] = field(default_factory=dict)
    # The machine to ask, for a game that sends only when asked (GT7's
    # console, Assetto Corsa's PC): game -> "HOST" or "HOST:PORT".
    peers: Dict[str, str] = field(default_factory=dict)
    # Polls a second, per game read from shared memory.
    poll_hz: Dict[str, float] = field(default_factory=dict)
    enabled: Tuple[str, ...] = ()
    speed_unit: str = "game"
    # Each panel shows the first of its contents the game gives a value for.
    left_panel: Tuple[str, ...] = ("speed",)
    right_panel: Tuple[str, ...] = ("lap_current", "rpm")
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
    # The local web page's address; "" serves none (--ui serves it anyway).
    ui_listen: str = ""

    def shift_rpm(self, game: Optional[str], car_id: Optional[str],
                  gear: Optional[int]) -> Optional[float]:
        """The configured shift point for this car and gear, if any: "game:car"
        first, then the bare car id, then "game:*"."""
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

    def peer(self, game: str) -> Optional[Tuple[str, int]]:
        """(host, port) of the machine to ask for this game, None when not given."""
        text = self.peers.get(game)
        entry = games.FORMATS[game].peer
        if text is None or entry is None:
            return None
        return parse_peer(text, entry.port, "games.%s.%s" % (game, entry.key))


def defaults() -> Settings:
    ports = default_ports()
    return Settings(listen={name: "%s:%d" % (DEFAULT_HOST, port) for name, port in ports.items()},
                    poll_hz=default_poll_rates(), enabled=tuple(games.FORMATS))


def parse_address(text: str, what: str = "address") -> Tuple[str, int]:
    """HOST:PORT (or :PORT, or PORT) as (host, port)."""
    return _host_and_port(text, what, DEFAULT_HOST)


def parse_ui_address(text: str, what: str = "--ui") -> Tuple[str, int]:
    """The web page's HOST:PORT: this machine only unless an address is
    given, and an IP address, so that the page knows what it serves."""
    host, port = _host_and_port(text, what, UI_HOST)
    if host.lower() == "localhost":
        return UI_HOST, port
    try:
        ipaddress.ip_address(host)
    except ValueError:
        raise ConfigError("%s %r: give an IP address (127.0.0.1 for this machine, 0.0.0.0 for "
                          "every network)" % (what, text)) from None
    return host, port


def _host_and_port(text: str, what: str, default_host: str) -> Tuple[str, int]:
    host, _, port_text = text.rpartition(":")
    host = host.strip("[]") or default_host
    try:
        port = int(port_text)
    except ValueError:
        raise ConfigError("%s %r is not HOST:PORT" % (what, text)) from None
    if not 0 <= port <= 65535:
        raise ConfigError("%s %r: the port must be 0 to 65535" % (what, text))
    return host, port


def parse_peer(text: str, port: int, what: str = "address") -> Tuple[str, int]:
    """HOST or HOST:PORT (IPv6 in brackets to give a port) as (host, port)."""
    text = text.strip()
    if text.startswith("[") and "]" in text:
        host, _, rest = text[1:].partition("]")
        if rest:
            if not rest.startswith(":"):
                raise ConfigError("%s %r is not HOST or HOST:PORT" % (what, text))
            port = parse_address(rest, what)[1]
    elif text.count(":") == 1:
        host, port = parse_address(text, what)
        host = text.rpartition(":")[0]
    else:
        host = text
    if not host or any(c.isspace() for c in host):
        raise ConfigError("%s %r is not HOST or HOST:PORT" % (what, text))
    if port == 0:
        raise ConfigError("%s %r: the port must be 1 to 65535" % (what, text))
    return host, port


def add_peer_options(parser) -> None:
    """--console, --host: for each game that sends only when asked, the option
    that names the machine to ask."""
    for name, entry in sorted(games.FORMATS.items()):
        if entry.peer is not None:
            parser.add_argument("--" + entry.peer.key, metavar="HOST", dest="peer_" + name,
                                help="the address of %s (HOST or HOST:PORT): --game %s asks "
                                     "it for telemetry, and no other address ('%s' under "
                                     "[games.%s] in the config file)"
                                % (entry.peer.what, name, entry.peer.key, name))


def with_peer_options(settings: Settings, args) -> Settings:
    """The settings with the addresses add_peer_options' options gave."""
    given = {}
    for name, entry in games.FORMATS.items():
        text = getattr(args, "peer_" + name, None) if entry.peer is not None else None
        if text is not None:
            parse_peer(text, entry.peer.port, "--" + entry.peer.key)
            given[name] = text
    return replace(settings, peers=dict(settings.peers, **given)) if given else settings


def validate(settings: Settings, data: Dict[str, Any]) -> Settings:
    """Settings changed by a parsed config document; KeyProblem names a bad key."""
    _known(data, ("games", "display", "rpm", "warnings", "flash", "cars", "ui"), "")
    changes = {}  # type: Dict[str, Any]
    changes.update(_games(settings, _table(data, "games", "")))
    changes.update(_display(_table(data, "display", "")))
    changes.update(_rpm(settings, _table(data, "rpm", "")))
    changes.update(_warnings(_table(data, "warnings", "")))
    changes.update(_flash(settings, _table(data, "flash", "")))
    cars = dict(settings.cars)
    for car, value in _table(data, "cars", "").items():
        cars[car] = _car(value, "cars." + quote_key(car))
    changes["cars"] = cars
    changes.update(_ui(_table(data, "ui", "")))
    return replace(settings, **changes)


def _ui(table):
    _known(table, ("listen",), "ui.")
    if "listen" not in table:
        return {}
    text = _string(table["listen"], "ui.listen")
    if text:
        try:
            parse_ui_address(text, "ui.listen")
        except ConfigError as error:
            raise KeyProblem("ui.listen", str(error)) from None
    return {"ui_listen": text}


def _games(settings, table):
    known = sorted(games.FORMATS)
    listen = dict(settings.listen)
    peers = dict(settings.peers)
    poll_hz = dict(settings.poll_hz)
    for name, value in table.items():
        if name == "enabled":
            continue
        key = "games." + quote_key(name)
        if name not in games.FORMATS:
            raise KeyProblem(key, "unknown game (known: %s)" % ", ".join(known))
        game = _table(table, name, "games.")
        if games.FORMATS[name].shared is not None:
            _known(game, ("poll_hz",), key + ".")
            if "poll_hz" in game:
                poll_hz[name] = _number(game["poll_hz"], key + ".poll_hz", 1, MAX_POLL_HZ)
            continue
        peer = games.FORMATS[name].peer
        _known(game, ("listen",) + ((peer.key,) if peer is not None else ()), key + ".")
        if peer is not None and peer.key in game:
            text = _string(game[peer.key], key + "." + peer.key)
            try:
                parse_peer(text, peer.port)
            except ConfigError as error:
                raise KeyProblem(key + "." + peer.key, str(error)) from None
            peers[name] = text
        if "listen" in game:
            if not isinstance(games.FORMATS[name].port, int):
                raise KeyProblem(key + ".listen", "this game is not received on a port")
            address = _string(game["listen"], key + ".listen")
            try:
                parse_address(address)
            except ConfigError as error:
                raise KeyProblem(key + ".listen", str(error)) from None
            listen[name] = address
    changes = {"listen": listen, "peers": peers, "poll_hz": poll_hz}  # type: Dict[str, Any]
    if "enabled" in table:
        enabled = _strings(table["enabled"], "games.enabled")
        for name in enabled:
            if name not in games.FORMATS:
                raise KeyProblem("games.enabled", "unknown game %r (known: %s)"
                                 % (name, ", ".join(known)))
        changes["enabled"] = tuple(enabled)
    return changes


def _display(table):
    _known(table, ("speed_unit", "left_panel", "right_panel", "blank_after",
                   "max_reports_per_second"), "display.")
    changes = {}  # type: Dict[str, Any]
    if "speed_unit" in table:
        changes["speed_unit"] = _choice(table["speed_unit"], SPEED_UNITS, "display.speed_unit")
    for side in ("left_panel", "right_panel"):
        if side in table:
            changes[side] = _panel(table[side], "display." + side)
    if "blank_after" in table:
        changes["blank_after"] = _number(table["blank_after"], "display.blank_after", 0.1, 3600)
    if "max_reports_per_second" in table:
        changes["max_reports_per_second"] = _number(
            table["max_reports_per_second"], "display.max_reports_per_second", 1, 1000)
    return changes


def _panel(value, key):
    """One content, or a list of them tried in turn."""
    names = [value] if isinstance(value, str) else value
    if not isinstance(names, list) or not names or not all(isinstance(n, str) for n in names):
        raise KeyProblem(key, "must be a content in quotes, or a list of them (first the game "
                              "gives is shown)")
    for name in names:
        _choice(name, tuple(policy.PANELS), key)
    return tuple(names)


def _rpm(settings, table):
    _known(table, ("lights", "start", "full"), "rpm.")
    changes = {}  # type: Dict[str, Any]
    if "lights" in table:
        changes["rev_lights"] = _choice(table["lights"], REV_LIGHTS, "rpm.lights")
    start = _number(table["start"], "rpm.start", 0.01, 1.0) if "start" in table \
        else settings.rpm_start
    full = _number(table["full"], "rpm.full", 0.01, 1.0) if "full" in table else settings.rpm_full
    if start >= full:
        raise KeyProblem("rpm.start" if "start" in table else "rpm.full",
                         "rpm.start (%g) must be below rpm.full (%g)" % (start, full))
    changes["rpm_start"], changes["rpm_full"] = start, full
    return changes


def _warnings(table):
    _known(table, ("leds", "low_fuel_laps", "low_fuel_fraction"), "warnings.")
    changes = {}  # type: Dict[str, Any]
    if "leds" in table:
        leds = _strings(table["leds"], "warnings.leds")
        if len(leds) != policy.WARNING_LEDS:
            raise KeyProblem("warnings.leds", "give %d names, one per LED (\"none\" for an "
                                              "unused one)" % policy.WARNING_LEDS)
        for name in leds:
            _choice(name, tuple(policy.WARNINGS), "warnings.leds")
        changes["warning_leds"] = tuple(leds)
    if "low_fuel_laps" in table:
        changes["low_fuel_laps"] = _number(table["low_fuel_laps"], "warnings.low_fuel_laps", 0, 100)
    if "low_fuel_fraction" in table:
        changes["low_fuel_fraction"] = _number(
            table["low_fuel_fraction"], "warnings.low_fuel_fraction", 0, 1)
    return changes


def _flash(settings, table):
    # "shift" is a warning name too: under [flash] it is the shift lights' rate.
    _known(table, tuple(policy.WARNINGS), "flash.")
    changes = {}  # type: Dict[str, Any]
    rates = dict(settings.flash_warning)
    for name, value in table.items():
        hertz = _number(value, "flash." + name, 0, 50)
        if name == "shift":
            changes["flash_shift"] = hertz
        else:
            rates[name] = hertz
    changes["flash_warning"] = rates
    return changes


def _car(value, key):
    if not isinstance(value, dict):
        raise KeyProblem(key, "must be a table with shift_rpm and/or gears")
    _known(value, ("shift_rpm", "gears"), key + ".")
    shift = _number(value["shift_rpm"], key + ".shift_rpm", LOWEST_SHIFT_RPM, HIGHEST_SHIFT_RPM) \
        if "shift_rpm" in value else None
    gears = value.get("gears", [])
    if not isinstance(gears, list):
        raise KeyProblem(key + ".gears", "must be a list of rpm, first gear first")
    per_gear = tuple(_number(g, key + ".gears", LOWEST_SHIFT_RPM, HIGHEST_SHIFT_RPM)
                     for g in gears)
    return CarShift(shift, per_gear)


def _known(table, names: Sequence[str], prefix):
    for name in table:
        if name not in names:
            raise KeyProblem(prefix + quote_key(name),
                             "unknown key (known here: %s)" % ", ".join(names))


def _table(data, name, prefix):
    value = data.get(name, {})
    if not isinstance(value, dict):
        raise KeyProblem(prefix + name, "must be a table")
    return value


def _string(value, key):
    if not isinstance(value, str):
        raise KeyProblem(key, "must be a text in quotes")
    return value


def _strings(value, key):
    if not isinstance(value, list) or not all(isinstance(v, str) for v in value):
        raise KeyProblem(key, "must be a list of texts in quotes")
    return list(value)


def _choice(value, choices, key):
    if not isinstance(value, str) or value not in choices:
        raise KeyProblem(key, "%r is not one of %s" % (value, ", ".join(choices)))
    return value


def _number(value, key, low, high):
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise KeyProblem(key, "must be a number")
    try:
        number = float(value)    # a 400-digit integer does not fit
    except OverflowError:
        raise KeyProblem(key, "%s is outside %g to %g" % ("a huge number", low, high)) from None
    if not math.isfinite(number):
        raise KeyProblem(key, "must be a number")
    if not low <= number <= high:
        raise KeyProblem(key, "%g is outside %g to %g" % (number, low, high))
    return number
