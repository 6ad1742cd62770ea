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


# How far below 0 a level or amount may read and still be a rounding of 0.
ROUNDING = 1e-3


def fraction(value):
    """A 0..1 share (fuel level); above 1 clamps to full, below 0 is nonsense."""
    if value != value or value < -ROUNDING:
        return None
    if value <= 0.0:
        return 0.0
    if value >= 1.0:
        return 1.0
    return float(value)


def amount(value, high):
    """A non-negative amount (fuel, laps of fuel); a negative one is nonsense."""
    if value != value or value > high or value < -ROUNDING:
        return None
    return float(value) if value > 0.0 else 0.0


# Telemetry floats are physical values: a real packet has none beyond these.
# About half of all random 32-bit patterns do, so a datagram with many is
# noise that happens to have a known size, not a game's packet.
WILD_HIGH = 1e9
WILD_LOW = 1e-30


def looks_random(values):
    """Whether over a quarter of these floats are NaN, infinite or absurd.

    A game's packet with a broken value or two still passes, and its values
    are checked one by one; noise does not.
    """
    wild = 0
    for value in values:
        size = abs(value)
        if not size <= WILD_HIGH or 0.0 < size < WILD_LOW:  # NaN fails <=
            wild += 1
    return wild * 4 > len(values)


def laps_left(value):
    """Laps of fuel as a game's display shows them: below 0 means short of
    fuel for the race, which reads as none left."""
    if value != value or abs(value) > MAX_FUEL_LAPS:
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
