"""What the parser tests share: the documented sizes and a check of any update."""
import math
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
if ROOT not in sys.path:
    sys.path.insert(0, ROOT)

from slif1dash import model  # noqa: E402
from slif1dash.games import _values  # noqa: E402

# Packet sizes as the layout document lists them, by format year and packet id.
F1_DOCUMENTED_SIZES = {
    2023: {0: 1349, 1: 644, 2: 1131, 3: 45, 4: 1306, 5: 1107, 6: 1352, 7: 1239, 8: 1020, 9: 1218,
           10: 953, 11: 1460, 12: 231, 13: 217},
    2024: {0: 1349, 1: 753, 2: 1285, 3: 45, 4: 1350, 5: 1133, 6: 1352, 7: 1239, 8: 1020, 9: 1306,
           10: 953, 11: 1460, 12: 231, 13: 237, 14: 101},
    2025: {0: 1349, 1: 753, 2: 1285, 3: 45, 4: 1284, 5: 1133, 6: 1352, 7: 1239, 8: 1042, 9: 954,
           10: 1041, 11: 1460, 12: 231, 13: 273, 14: 101, 15: 1131},
}
PCARS2_DOCUMENTED_SIZES = {0: (538, 556, 559), 1: (308,), 2: (1040, 1136), 3: (993, 1059, 1063),
                           4: (24,), 7: (784, 1040), 8: (1164, 1452)}
FORZA_DOCUMENTED_SIZES = (232, 311, 324, 331)
OUTGAUGE_DOCUMENTED_SIZES = (92, 96)
CODEMASTERS_DOCUMENTED_SIZE = 264


def _number(low, high):
    def check(value):
        return isinstance(value, float) and math.isfinite(value) and low <= value <= high
    return check


def _whole(low, high):
    def check(value):
        return type(value) is int and low <= value <= high
    return check


def _flag(value):
    return isinstance(value, bool)


def _one_of(*choices):
    return lambda value: value in choices


def _car_id(value):
    return isinstance(value, str) and value == value.strip() and value \
        and all(" " <= c <= "~" for c in value)


_RPM = _number(0.0, _values.MAX_RPM)
SANE = {
    "game": lambda value: isinstance(value, str),
    "rpm": _RPM, "redline": _RPM, "redline_hint": _RPM, "idle_rpm": _RPM,
    "rev_lights": _whole(0, 0x7FFF),
    "shift_light": _flag,
    "gear": _whole(-1, _values.MAX_GEAR),
    "gear_count": _whole(1, _values.MAX_GEAR),
    "speed": _number(0.0, _values.MAX_SPEED),
    "speed_unit": _one_of(model.KMH, model.MPH),
    "lap_time_current": _number(0.0, _values.MAX_LAP_TIME),
    "lap_time_last": _number(0.0, _values.MAX_LAP_TIME),
    "lap_time_best": _number(0.0, _values.MAX_LAP_TIME),
    "lap_number": _whole(1, _values.MAX_LAP),
    "position": _whole(1, _values.MAX_POSITION),
    "fuel": _number(0.0, _values.MAX_FUEL),
    "fuel_fraction": _number(0.0, 1.0),
    "fuel_laps": _number(0.0, _values.MAX_FUEL_LAPS),
    "pit_limiter": _flag, "in_pit": _flag, "tc_active": _flag, "abs_active": _flag,
    "low_fuel": _flag, "engine_warning": _flag,
    "race_flag": _one_of(model.FLAG_GREEN, model.FLAG_BLUE, model.FLAG_YELLOW, model.FLAG_RED),
    "car_id": _car_id,
    "sequence": _number(0.0, 1e10),
    "state": _one_of(model.RUNNING, model.PAUSED, model.MENU),
    "player_index": _whole(0, 31),
}
assert set(SANE) == model.FIELDS


def insane_fields(update):
    """The fields of an update that are not model fields or hold no sane value."""
    if not isinstance(update, dict):
        return ["<not a dict: %r>" % (update,)]
    return ["%s=%r" % (name, value) for name, value in update.items()
            if name not in SANE or (value is not None and not SANE[name](value))]
