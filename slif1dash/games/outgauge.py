"""OutGauge: Live for Speed, BeamNG.drive, Rigs of Rods.

92 bytes, or 96 with the optional trailing ID. OutGauge has no maximum rpm
and no laps: the redline is left to be learned per car. It has no header
either, so a datagram counts as OutGauge only when its values are those of
a car: a datagram of random bytes of the right size almost never is.
"""

import struct

from .. import model
from . import _values

# Time, Car, Flags, Gear, PLID, Speed, RPM, Turbo, EngTemp, Fuel, OilPressure,
# OilTemp, DashLights, ShowLights, Throttle, Brake, Clutch, Display1, Display2.
PACKET = struct.Struct("<I4sHBBfffffffIIfff16s16s")
PACKET_WITH_ID = struct.Struct("<I4sHBBfffffffIIfff16s16si")
SIZES = (PACKET.size, PACKET_WITH_ID.size)

OG_SHIFT = 0x1
OG_CTRL = 0x2
OG_TURBO = 0x2000
OG_KM = 0x4000
OG_BAR = 0x8000

DL_SHIFT = 0x1
DL_FULLBEAM = 0x2
DL_HANDBRAKE = 0x4
DL_PITSPEED = 0x8
DL_TC = 0x10
DL_OILWARN = 0x100
DL_BATTERY = 0x200
DL_ABS = 0x400
DL_ENGINE = 0x800
DL_FUELWARN = 0x8000
DLF_ENGINE_SEVERE = 0x10000000

# An oil lamp glows whenever the engine stands, as on a real dash; only a
# running engine makes it a warning. The battery lamp is never one: BeamNG
# lights it for every stopped engine.
ENGINE_RUNNING_RPM = 300.0

RIGS_OF_RODS = "RoR"
NOT_IN_VEHICLE = "not in vehicle"


# Lit without being declared: Rigs of Rods' full beam, and the severe-damage
# bit, which rides along with DL_ENGINE.
UNDECLARED_LAMPS = DL_FULLBEAM | DLF_ENGINE_SEVERE
# No car reverses faster than this (m/s); a speed below it is not a car's.
MAX_REVERSE = 30.0


def _unit(value):
    """Fuel and pedals: a share from 0 to 1, give or take a rounding."""
    return -_values.ROUNDING <= value <= 1.0 + _values.ROUNDING  # NaN fails


def _car_like(values):
    (_time, _car, _flags, gear, _plid, speed, rpm, _turbo, _eng_temp, fuel, _oil_pressure,
     _oil_temp, available, lit, throttle, brake, clutch) = values[:17]
    return (gear <= _values.MAX_GEAR + 1
            and -MAX_REVERSE <= speed <= _values.MAX_SPEED
            and 0.0 <= rpm <= _values.MAX_RPM
            and _unit(fuel) and _unit(throttle) and _unit(brake) and _unit(clutch)
            and not lit & ~available & ~UNDECLARED_LAMPS)


def plausible(datagram):
    """Whether a datagram is OutGauge: its size, then values in range (gear,
    speed, rpm, fuel, pedals) and lamps lit only where the car has them."""
    return len(datagram) in SIZES and _car_like(PACKET.unpack_from(datagram))


def _lamp(available, lit, bit):
    """True/False for a lamp the car has, None for one it lacks."""
    if not available & bit:
        return None
    return bool(lit & bit)


def _engine_warning(available, lit, rpm):
    if not available & (DL_ENGINE | DL_OILWARN):
        return None
    warning = available & DL_ENGINE and lit & (DL_ENGINE | DLF_ENGINE_SEVERE)
    if available & DL_OILWARN and lit & DL_OILWARN and rpm is not None \
            and rpm >= ENGINE_RUNNING_RPM:
        warning = True
    return bool(warning)


def _car_id(name, display1):
    # Rigs of Rods names every vehicle "RoR" but puts its own name on the
    # first display; elsewhere that display shows changing values (fuel).
    if name == RIGS_OF_RODS:
        vehicle = _values.text(display1)
        return "RoR " + vehicle if vehicle else name
    return name or None


def parse(datagram, telemetry):
    size = len(datagram)
    if size != PACKET.size and size != PACKET_WITH_ID.size:
        raise model.Skip("truncated" if size < PACKET.size else "wrong size")
    values = PACKET.unpack_from(datagram)
    if not _car_like(values):
        raise model.Skip("garbage")
    (_time, car, flags, gear, _plid, speed, rpm, _turbo, _eng_temp, fuel, _oil_pressure,
     _oil_temp, available, lit, _throttle, _brake, _clutch, display1, display2) = values
    name = _values.text(car)
    rigs_of_rods = name == RIGS_OF_RODS
    if rigs_of_rods and _values.text(display2) == NOT_IN_VEHICLE:
        return {"state": model.MENU}  # the player walks: nothing to show
    rpm = _values.rpm(rpm)
    return {
        "state": model.RUNNING,
        "rpm": rpm,
        "gear": _values.gear(gear - 1),
        "speed": _values.speed(speed),
        "speed_unit": model.KMH if flags & OG_KM else model.MPH,
        # Rigs of Rods sends no fuel: its 0 is not an empty tank.
        "fuel_fraction": None if rigs_of_rods else _values.fraction(fuel),
        "shift_light": _lamp(available, lit, DL_SHIFT),
        "pit_limiter": _lamp(available, lit, DL_PITSPEED),
        "tc_active": _lamp(available, lit, DL_TC),
        "abs_active": _lamp(available, lit, DL_ABS),
        "low_fuel": _lamp(available, lit, DL_FUELWARN),
        "engine_warning": _engine_warning(available, lit, rpm),
        "car_id": _car_id(name, display1),
    }
