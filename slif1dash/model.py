"""The one telemetry record every game maps into.

Parsers never build a Telemetry themselves: they return an Update, a plain
mapping of field names to new values, and the loop applies it. A game that
does not know a value leaves the field out; None means "known to be
unknown" and clears it.
"""

from dataclasses import dataclass, fields, replace
from typing import Any, Dict, Mapping, Optional

Update = Dict[str, Any]

# Game states.
RUNNING = "running"
PAUSED = "paused"
MENU = "menu"

# Race flags, as the warning LED sees them.
FLAG_NONE = None
FLAG_GREEN = "green"
FLAG_YELLOW = "yellow"
FLAG_BLUE = "blue"
FLAG_RED = "red"

# Speed units the player can prefer.
KMH = "kmh"
MPH = "mph"


class Skip(Exception):
    """A datagram the parser will not use; the message says why, shortly.

    The loop counts skips by their message, so keep it a fixed text
    ("truncated", "unknown packet format 2019", ...) and put no values that
    change per datagram in it.
    """


@dataclass(frozen=True)
class Telemetry:
    # Which stream this came from, e.g. "f1", "outgauge".
    game: Optional[str] = None

    # Engine. redline is a real limiter the game states (F1's maxRPM);
    # redline_hint stands in until a redline is learned (Forza's
    # tachometer top, usually above the limiter). rev_lights is the game's own 15-bit cue, bit 0 on
    # LED 1; shift_light its single shift lamp.
    rpm: Optional[float] = None
    redline: Optional[float] = None
    redline_hint: Optional[float] = None
    idle_rpm: Optional[float] = None
    rev_lights: Optional[int] = None
    shift_light: Optional[bool] = None

    # -1 reverse, 0 neutral, 1..n.
    gear: Optional[int] = None
    gear_count: Optional[int] = None

    # m/s, and the unit the player prefers (KMH, MPH, or None: not said).
    speed: Optional[float] = None
    speed_unit: Optional[str] = None

    # Seconds; lap and position count from 1.
    lap_time_current: Optional[float] = None
    lap_time_last: Optional[float] = None
    lap_time_best: Optional[float] = None
    lap_number: Optional[int] = None
    position: Optional[int] = None

    # Litres (or the game's own unit), fraction of the tank 0..1, laps left.
    fuel: Optional[float] = None
    fuel_fraction: Optional[float] = None
    fuel_laps: Optional[float] = None

    # Flags.
    pit_limiter: Optional[bool] = None
    in_pit: Optional[bool] = None
    tc_active: Optional[bool] = None
    abs_active: Optional[bool] = None
    low_fuel: Optional[bool] = None
    engine_warning: Optional[bool] = None
    race_flag: Optional[str] = None

    # Identity and time: car id (per game), a sequence number or game time,
    # and RUNNING, PAUSED or MENU.
    car_id: Optional[str] = None
    sequence: Optional[float] = None
    state: Optional[str] = None

    # The player's (or viewed) car slot, for formats that spread one car
    # over several packets.
    player_index: Optional[int] = None

    def apply(self, update: Mapping[str, Any]) -> "Telemetry":
        """The record with the update's fields replaced."""
        if not update:
            return self
        if not FIELDS.issuperset(update):
            return replace(self, **update)      # which raises, naming the field
        # A copy of the fields, not dataclasses.replace: this runs for every
        # datagram, and replace() calls __init__ with every field, at about
        # five times the cost.
        record = object.__new__(Telemetry)
        values = record.__dict__
        values.update(self.__dict__)
        values.update(update)
        return record


FIELDS = frozenset(f.name for f in fields(Telemetry))
