"""Settings printed as a config file that reads back to the same settings
(python3 -m slif1dash --print-config)."""

from typing import Any, List, Tuple

from . import games
from .settings import Settings
from .tomlkeys import quote_key, quote_string


def _value(value) -> str:
    if isinstance(value, str):
        return quote_string(value)
    if isinstance(value, float):
        return repr(value) if value != int(value) else "%.1f" % value
    if isinstance(value, int):
        return str(value)
    return "[" + ", ".join(_value(v) for v in value) + "]"


def dumps(settings: Settings) -> str:
    """The settings as a config file that loads back to them."""
    lines = ["# slif1dash settings (python3 -m slif1dash --print-config)", ""]

    def table(name, items):
        lines.append("[%s]" % name)
        lines.extend("%s = %s" % (quote_key(k), _value(v)) for k, v in items)
        lines.append("")

    table("games", [("enabled", list(settings.enabled))])
    for game in sorted(settings.listen):
        items = [("listen", settings.listen[game])]
        entry = games.FORMATS[game].peer if game in games.FORMATS else None
        if entry is not None and game in settings.peers:
            items.append((entry.key, settings.peers[game]))
        table("games." + quote_key(game), items)
    for game in sorted(settings.poll_hz):
        table("games." + quote_key(game), [("poll_hz", settings.poll_hz[game])])
    table("display", [("speed_unit", settings.speed_unit),
                      ("left_panel", list(settings.left_panel)),
                      ("right_panel", list(settings.right_panel)),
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
        table("cars." + quote_key(car), items)
    table("ui", [("listen", settings.ui_listen)])
    return "\n".join(lines)
