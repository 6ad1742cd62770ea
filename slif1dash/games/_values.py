"""Checks shared by the parsers: a value a game sends is used only when sane.

Each helper returns the value in model units, or None where the game sent
nonsense (NaN, infinity, a negative rpm, a gear no gearbox has), so a bad
packet shows "unknown" rather than something lit at random.
"""

import math

# Generous bounds: above them a value is garbage, not a fast car.
MAX_RPM = 40000.0
MAX_SPEED = 250.0  # m/s, 900 km/h
MAX_LAP_TIME = 86400.0  # s
MAX_GEAR = 20  # trucks have 18
MAX_LAP = 9999
MAX_POSITION = 255
MAX_FUEL = 10000.0
MAX_FUEL_LAPS = 999.0


def number(value, low, high):
    """value as a float when finite and within [low, high], else None."""
    if value != value or value < low or value > high:  # NaN compares unequal
        return None
    return float(value)


def rpm(value):
    return number(value, 0.0, MAX_RPM)


def limit_rpm(value):
    """A stated maximum or idle rpm: 0 means the game does not say."""
    if value != value or value <= 0.0 or value > MAX_RPM:
        return None
    return float(value)


def speed(value):
    """Speed in m/s; a negative one (reversing) counts by its size."""
    if value != value or math.isinf(value):
        return None
    value = abs(value)
    return float(value) if value <= MAX_SPEED else None


def lap_time(value):
    """A running lap time: 0 is the start of the lap."""
    return number(value, 0.0, MAX_LAP_TIME)


def set_lap_time(value):
    """A finished lap time: 0 (and below) is how games say "none yet"."""
    if value != value or value <= 0.0 or value > MAX_LAP_TIME:
        return None
    return float(value)


def fraction(value):
    """A 0..1 share (fuel level), clamped; NaN gives None."""
    if value != value:
        return None
    if value <= 0.0:
        return 0.0
    if value >= 1.0:
        return 1.0
    return float(value)


def amount(value, high):
    """A non-negative amount (fuel, laps of fuel); small negatives clamp to 0."""
    if value != value or value > high or value < -high:
        return None
    return float(value) if value > 0.0 else 0.0


def count(value, low, high):
    """A whole number within [low, high]; floats are rounded first."""
    if isinstance(value, float):
        if value != value or math.isinf(value):
            return None
        value = int(round(value))
    return value if low <= value <= high else None


def gear(value):
    """-1 reverse, 0 neutral, 1..MAX_GEAR; anything else None."""
    return count(value, -1, MAX_GEAR)


def text(raw):
    """A fixed-size NUL-padded byte string up to its first NUL, printable ASCII only.

    It names a car in the state file, so nothing a terminal or a file would
    take for control goes through.
    """
    end = raw.find(b"\0")
    if end >= 0:
        raw = raw[:end]
    return "".join(c for c in raw.decode("latin-1") if " " <= c <= "~").strip()
