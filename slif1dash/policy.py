"""What the board shows for a telemetry record at a moment in time.

compose() is a pure function: the same record, clock reading, settings and
learned redline always give the same Image. It knows nothing of sockets or
of the module; flashing comes from the clock it is given.

The panels hold four digit positions each. A "." or ":" takes no position of
its own: it lights the point of the digit before it. The characters a digit
can show are 0-9, "-", "r" and blank (a space); an empty text would bring up
the module's fallback, so a blank panel is four spaces.
"""

import math
from typing import TYPE_CHECKING, Callable, Dict, NamedTuple, Optional, Sequence, Tuple

from . import model as m

if TYPE_CHECKING:  # settings.py checks names against the tables here
    from .settings import Settings

RPM_LEDS = 15
WARNING_LEDS = 6
DIGITS = 4
ALL_REV_LIGHTS = (1 << RPM_LEDS) - 1

KMH_PER_MS = 3.6
MPH_PER_MS = 2.2369363
# Anything above is not an engine speed but a broken datagram.
PLAUSIBLE_RPM = 25000.0


class Image(NamedTuple):
    """Everything one report shows; equal images give equal reports."""
    rpm: Tuple[int, ...]        # 15 states, LED 1 first, 1 lit
    warning: Tuple[int, ...]    # 6 states
    gear: str                   # one character: 1-9, "r", "-" or " "
    gear_point: bool
    left: str                   # panel texts as the module takes them
    right: str


BLANK_PANEL = " " * DIGITS
BLANK = Image((0,) * RPM_LEDS, (0,) * WARNING_LEDS, " ", False, BLANK_PANEL, BLANK_PANEL)


def compose(t: m.Telemetry, now: float, settings: "Settings",
            learned_redline: Optional[float] = None,
            last_datagram: Optional[float] = None) -> Image:
    """The image for record t at clock reading now (seconds).

    learned_redline: the highest rpm seen in this car, where the game gives no
    redline. last_datagram: the clock reading when the game last sent
    anything; the display blanks once it is settings.blank_after old.
    """
    if last_datagram is None or now - last_datagram >= settings.blank_after:
        return BLANK
    if not shown(t):
        return BLANK

    rpm = _number(t.rpm)
    if rpm is not None and not 0 <= rpm <= PLAUSIBLE_RPM:
        rpm = None
    lit, at_shift = _rev_lights(t, rpm, settings, learned_redline)
    if at_shift:
        lit = ALL_REV_LIGHTS if _flash_on(now, settings.flash_shift) else 0
    rpm_states = tuple((lit >> i) & 1 for i in range(RPM_LEDS))

    return Image(
        rpm=rpm_states,
        warning=_warnings(t, now, settings),
        gear=gear_character(t.gear),
        gear_point=at_shift,
        left=panel_text(settings.left_panel, t, settings),
        right=panel_text(settings.right_panel, t, settings),
    )


def shown(t: m.Telemetry) -> bool:
    """Whether the record is shown at all: not while the game is paused or
    in its menus. What the board does not show, the learner does not learn."""
    return t.state not in (m.PAUSED, m.MENU)


# -- engine -------------------------------------------------------------------

def redline(t: m.Telemetry, learned: Optional[float]) -> Optional[float]:
    """The game's real redline, else the highest rpm seen in this car, else
    the game's hint (the tachometer's top) until the car has shown one."""
    for value in (t.redline, learned, t.redline_hint):
        value = _positive(value)
        if value is not None:
            return value
    return None


def scale(t: m.Telemetry, settings: "Settings",
          learned: Optional[float]) -> Tuple[bool, Optional[float], Optional[float]]:
    """(configured, start, shift point): the rpm at which LED 1 lights and at
    which all 15 do. The car's configured shift point for this gear (else for
    any gear) wins; otherwise shares of the redline, unknown without one."""
    configured = settings.shift_rpm(t.game, t.car_id, _gear(t.gear))
    if configured is not None:
        return True, configured * settings.rpm_start / settings.rpm_full, configured
    top = redline(t, learned)
    if top is None:
        return False, None, None
    # From the redline itself: 0.75 * 4020 is exactly 3015, a detour through
    # the shift point is not.
    return False, top * settings.rpm_start, top * settings.rpm_full


def _rev_lights(t, rpm, settings, learned):
    """(bit set of lit LEDs, at or above the shift point)."""
    configured, start, shift_rpm = scale(t, settings, learned)
    games_cue = settings.rev_lights == "game" and not configured
    cue = t.rev_lights
    if games_cue and isinstance(cue, int) and not isinstance(cue, bool):
        cue &= ALL_REV_LIGHTS
        return cue, cue == ALL_REV_LIGHTS
    # The game's own shift lamp, where the car has one, is a shift point too.
    if games_cue and t.shift_light is True:
        return ALL_REV_LIGHTS, True
    if rpm is None or shift_rpm is None or start is None:
        return 0, False
    # Thresholds hold to a hair: 8000 * 0.97 and 8000 * 97 / 100 may differ
    # in the last bit, and both mean the shift point.
    if rpm >= shift_rpm * (1.0 - 1e-12):
        return ALL_REV_LIGHTS, True
    if rpm < start * (1.0 - 1e-12):
        return 0, False
    # LED 1 lights at the start point, LED 15 at the shift point; a hair
    # added so that a step exactly on its rpm is not lost to rounding.
    count = 1 + int((rpm - start) / (shift_rpm - start) * (RPM_LEDS - 1) + 1e-9)
    return (1 << min(count, RPM_LEDS)) - 1, False


def _flash_on(now: float, hertz: float) -> bool:
    """On for the first half of each period; 0 Hz means steady."""
    if hertz <= 0:
        return True
    return math.floor(now * hertz * 2.0) % 2 == 0


def gear_character(gear) -> str:
    g = _gear(gear)
    if g is None:
        return " "
    if g == -1:
        return "r"
    if g == 0:
        return "-"
    return str(g) if g <= 9 else " "


# -- warning LEDs -------------------------------------------------------------

def low_fuel(t: m.Telemetry, settings: "Settings") -> bool:
    laps = _number(t.fuel_laps)
    if laps is not None:
        low = laps < settings.low_fuel_laps
    else:
        fraction = _number(t.fuel_fraction)
        low = fraction is not None and fraction < settings.low_fuel_fraction
    return low or t.low_fuel is True


# Each name a warning LED can be given, and when it is lit. settings.py
# checks the names given against these keys.
WARNINGS = {
    "pit_limiter": lambda t, settings: t.pit_limiter is True,
    "in_pit": lambda t, settings: t.in_pit is True,
    "tc": lambda t, settings: t.tc_active is True,
    "abs": lambda t, settings: t.abs_active is True,
    "low_fuel": low_fuel,
    "flag": lambda t, settings: t.race_flag in (m.FLAG_YELLOW, m.FLAG_BLUE),
    "yellow_flag": lambda t, settings: t.race_flag == m.FLAG_YELLOW,
    "blue_flag": lambda t, settings: t.race_flag == m.FLAG_BLUE,
    "engine": lambda t, settings: t.engine_warning is True,
    "shift": lambda t, settings: t.shift_light is True,   # the game's own shift lamp
    "none": lambda t, settings: False,
}  # type: Dict[str, Callable[[m.Telemetry, Settings], bool]]


def warning_on(name: str, t: m.Telemetry, settings: "Settings") -> bool:
    return WARNINGS[name](t, settings)


def _warnings(t, now, settings):
    states = []
    for name in settings.warning_leds:
        on = warning_on(name, t, settings)
        if on:
            on = _flash_on(now, settings.flash_warning.get(name, 0.0))
        states.append(1 if on else 0)
    return tuple(states)


# -- panels -------------------------------------------------------------------

def panel_text(contents: Sequence[str], t: m.Telemetry, settings: "Settings") -> str:
    """The text for one panel: the first of its contents the record has a
    value for; four spaces when it has none."""
    if isinstance(contents, str):
        contents = (contents,)
    for name in contents:
        text = PANELS[name](t, settings)
        if text:
            return fit(text)
    return BLANK_PANEL


def speed_text(t: m.Telemetry, settings: "Settings") -> str:
    speed = _number(t.speed)
    if speed is None:
        return ""
    unit = settings.speed_unit
    if unit == "game":
        unit = t.speed_unit if t.speed_unit in (m.KMH, m.MPH) else m.KMH
    shown = abs(speed) * (MPH_PER_MS if unit == m.MPH else KMH_PER_MS)
    if not math.isfinite(shown):  # 1e308 m/s scales to infinity
        return ""
    return str(min(int(shown + 0.5), 9999))


def lap_time_text(seconds, allow_zero: bool = False) -> str:
    """m:ss.t below ten minutes, then mm:ss; cut, not rounded, as a clock."""
    value = _number(seconds)
    if value is None or value < 0 or (value == 0 and not allow_zero):
        return ""
    if value >= 6000.0:
        return "--:--"
    # A hair added so that 83.4 stored as 83.39999... still reads 83.4.
    tenths = int(math.floor(value * 10.0 + 1e-6))
    minutes, tenth_of_minute = divmod(tenths, 600)
    whole, tenth = divmod(tenth_of_minute, 10)
    if minutes < 10:
        return "%d:%02d.%d" % (minutes, whole, tenth)
    if minutes < 100:
        return "%02d:%02d" % (minutes, whole)
    return "--:--"


def integer_text(value) -> str:
    number = _number(value)
    if number is None or number < 0:
        return ""
    return str(min(int(number), 9999))


def decimal_text(value) -> str:
    """One decimal while it fits four digits, then whole numbers; cut."""
    number = _number(value)
    if number is None or number < 0:
        return ""
    if number < 1000:
        return "%d.%d" % divmod(int(math.floor(number * 10.0 + 1e-6)), 10)
    return str(min(int(number), 9999))


def rpm_text(value) -> str:
    """The rpm up to 9999, then thousands with one decimal (12.5 = 12,500)."""
    rpm = _number(value)
    if rpm is None or rpm < 0 or rpm > PLAUSIBLE_RPM:
        return ""
    if rpm < 10000:
        return str(int(rpm))
    return "%d.%d" % divmod(int(rpm // 100), 10)


def fit(text: str) -> str:
    """Right-aligned in four digit positions; blank when empty.

    Points take no position. A text that does not fit shows dashes, which
    cannot be read as a wrong value.
    """
    positions = sum(1 for c in text if c not in ".:")
    if positions > DIGITS:
        return "----"
    return " " * (DIGITS - positions) + text if text else BLANK_PANEL


# Each content a panel can be given, and its text ("" when unknown).
# settings.py checks the names given against these keys.
PANELS = {
    "speed": speed_text,
    "lap_current": lambda t, settings: lap_time_text(t.lap_time_current, allow_zero=True),
    "lap_last": lambda t, settings: lap_time_text(t.lap_time_last),
    "lap_best": lambda t, settings: lap_time_text(t.lap_time_best),
    "position": lambda t, settings: integer_text(t.position),
    "lap_number": lambda t, settings: integer_text(t.lap_number),
    "fuel": lambda t, settings: decimal_text(t.fuel),
    "fuel_laps": lambda t, settings: decimal_text(t.fuel_laps),
    "rpm": lambda t, settings: rpm_text(t.rpm),
    "gear": lambda t, settings: gear_character(t.gear).strip(),
    "blank": lambda t, settings: "",
}  # type: Dict[str, Callable[[m.Telemetry, Settings], str]]


# -- helpers ------------------------------------------------------------------

def _number(value) -> Optional[float]:
    """A finite real number, or None for anything else (NaN, text, None)."""
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        return None
    if not math.isfinite(value):
        return None
    return float(value)


def _positive(value) -> Optional[float]:
    number = _number(value)
    return number if number is not None and 0 < number <= PLAUSIBLE_RPM else None


def _gear(value) -> Optional[int]:
    number = _number(value)
    if number is None or number != int(number) or number < -1 or number > 99:
        return None
    return int(number)
