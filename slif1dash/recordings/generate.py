"""Writes the bundled demo recordings: a synthetic lap in every format.

    python3 -m slif1dash.recordings.generate [FOLDER]

One driven lap is simulated at 60 Hz (pit lane on the limiter, full
throttle through the gears with upshifts just short of the redline, one of
them a second late on the rev limiter, two braking zones with downshifts, a
yellow flag, fuel running low, the line crossed) and then sent through each
format's packet builders at that format's rates; a game read from shared
memory has its maps written at every sample instead, and its own reader
copies the snapshots out of them. Only IEEE arithmetic (+, -, *, /) goes
into the values, no clock, no randomness and no libm calls, so the files
come out the same byte for byte everywhere.
"""

import argparse
import gzip
import os
import sys
from typing import List, NamedTuple, Optional, Tuple

from .. import record
from ..games import FORMATS
from ..games import _shm as shared
from ..games import ac as ac_format
from ..games import iracing as iracing_format
from ..games import outgauge as outgauge_format
from ..games import pcars2 as pcars2_format
from ..games import r3e as r3e_format
from ..games import rf2 as rf2_format
from ..games import synth
from . import FOLDER

RATE = 60
STEP = 1.0 / RATE
DURATION = 63.0

# The script of the lap, in seconds of the recording.
LEAVE_BOX = 1.0  # before: standing in the box, menus in the games that have them
PIT_EXIT = 8.0  # limiter on from LEAVE_BOX to here
LINE = 61.0  # the lap started at LEAVE_BOX ends here
YELLOW = (30.0, 36.0)
BRAKING = ((22.0, 25.5, 25.0), (38.0, 41.0, 38.0))  # start, end, target speed m/s
POSITION_GAINED = 45.0
# The first upshift after this moment comes late: the engine sits on its
# limiter for LATE_HOLD seconds, so the shift lights flash once a lap.
LATE_UPSHIFT = 12.0
LATE_HOLD = 1.0

FUEL_START = 0.16  # fraction of the tank; under 0.10 from about 42 s
FUEL_END = 0.07
FUEL_PER_LAP = 0.05


class Car(NamedTuple):
    redline: float
    idle: float
    shift_rpm: float
    # Speed in each gear at shift_rpm, m/s.
    gear_speeds: Tuple[float, ...]
    top_speed: float
    acceleration: float
    braking: float
    pit_speed: float  # 0: no pit lane (a rally stage)


class Sample(NamedTuple):
    time: float
    speed: float
    rpm: float
    gear: int
    throttle: float
    brake: float
    on_track: bool  # left the box
    pit_limiter: bool
    lap_number: int
    lap_time: float
    last_lap: Optional[float]
    fuel: float
    yellow: bool
    position: int


# Top gear reaches the top speed short of the redline.
F1_CAR = Car(13000.0, 4000.0, 12800.0, (22.0, 31.0, 39.0, 47.0, 56.0, 66.0, 78.0, 101.0),
             95.0, 12.0, 40.0, 22.2)
ROAD_CAR = Car(7000.0, 900.0, 6900.0, (14.0, 24.0, 34.0, 46.0, 66.0), 62.0, 7.0, 12.0, 16.6)
GT_CAR = Car(7800.0, 1000.0, 7700.0, (17.0, 28.0, 38.0, 50.0, 63.0, 83.0), 78.0, 8.5, 15.0, 16.6)
RALLY_CAR = Car(7500.0, 1000.0, 7400.0, (13.0, 20.0, 28.0, 36.0, 46.0, 60.0), 56.0, 8.0, 11.0,
                0.0)


def _engine_rpm(car, speed, gear):
    if gear <= 0:
        return car.idle
    rpm = speed / car.gear_speeds[gear - 1] * car.shift_rpm
    return min(max(rpm, car.idle), car.redline)


def _braking_target(time):
    for start, end, target in BRAKING:
        if start <= time < end:
            return target
    return None


def _pedals(car, time, speed, limiter):
    """(acceleration, throttle, brake) at this moment of the script."""
    if time < LEAVE_BOX:
        return 0.0, 0.0, 0.0
    target = _braking_target(time)
    if target is not None:
        return (-car.braking, 0.0, 1.0) if speed > target else (0.0, 0.0, 0.0)
    if limiter and speed >= car.pit_speed:
        return 0.0, 1.0, 0.0
    share = speed / car.top_speed
    return car.acceleration * (1.0 - share * share), 1.0, 0.0


def drive(car: Car) -> List[Sample]:
    """The lap, sampled at RATE."""
    samples = []
    speed = 0.0
    gear = 0
    late_from = None  # type: Optional[float]  # on the limiter since
    late_done = False
    for index in range(int(DURATION * RATE) + 1):
        time = index * STEP
        on_track = time >= LEAVE_BOX
        limiter = on_track and time < PIT_EXIT and car.pit_speed > 0.0
        acceleration, throttle, brake = _pedals(car, time, speed, limiter)
        if limiter:
            speed = min(speed, car.pit_speed)
        speed = max(0.0, speed + acceleration * STEP)
        if on_track and gear == 0:
            gear = 1
        # On the limiter the driver short-shifts instead of holding the redline.
        shift_rpm = 0.7 * car.redline if limiter else car.shift_rpm
        if gear and throttle and gear < len(car.gear_speeds) \
                and _engine_rpm(car, speed, gear) >= shift_rpm:
            if time >= LATE_UPSHIFT and not late_done:
                late_from = time if late_from is None else late_from
                late_done = time - late_from >= LATE_HOLD
                # On the limiter the car gains no speed.
                speed = min(speed, car.gear_speeds[gear - 1] * car.redline / car.shift_rpm)
            if late_from is None or late_done:
                gear += 1
                late_from = None
        while brake and gear > 1 and _engine_rpm(car, speed, gear) < 0.6 * car.redline:
            gear -= 1
        lap_start = LEAVE_BOX if time < LINE else LINE
        samples.append(Sample(
            time=time, speed=speed, rpm=_engine_rpm(car, speed, gear), gear=gear,
            throttle=throttle, brake=brake, on_track=on_track, pit_limiter=limiter,
            lap_number=1 if time < LINE else 2,
            lap_time=max(0.0, time - lap_start),
            last_lap=None if time < LINE else LINE - LEAVE_BOX,
            fuel=FUEL_START + (FUEL_END - FUEL_START) * (time / DURATION),
            yellow=YELLOW[0] <= time < YELLOW[1],
            position=6 if time < POSITION_GAINED else 5))
    return samples


def _every(index, hertz, phase=0):
    """Whether sample index falls on a packet sent hertz times a second."""
    return index % (RATE // hertz) == phase


# -- F1 2025 --------------------------------------------------------------

F1_PLAYER = 7
F1_TANK = 110.0
# Telemetry at 60 Hz, as racers set the game for a dashboard, and lap data
# fast enough that the tenths on the lap-time panel run; the rest slower.
F1_HZ = {"telemetry": 60, "lap": 20, "status": 10, "history": 1}
F1_SESSION_EVERY = 2 * RATE


def _rev_lights(car, rpm):
    first, full = 0.80 * car.redline, 0.985 * car.redline
    lit = int((rpm - first) / (full - first) * 15.0) if rpm > first else 0
    return (1 << min(lit, 15)) - 1


def f1_packets(sample, index):
    car, fmt = F1_CAR, 2025
    header = dict(player=F1_PLAYER, session_time=sample.time, frame=index)
    packets = []
    if index % F1_SESSION_EVERY == 0:
        packets.append(synth.f1_session(fmt, speed_units=1, **header))
    if _every(index, F1_HZ["telemetry"]):
        packets.append(synth.f1_car_telemetry(
            fmt, speed=int(sample.speed * 3.6 + 0.5), gear=sample.gear, rpm=int(sample.rpm),
            rev_lights=_rev_lights(car, sample.rpm), **header))
    if _every(index, F1_HZ["status"], 1):
        packets.append(synth.f1_car_status(
            fmt, pit_limiter=int(sample.pit_limiter), fuel_in_tank=sample.fuel * F1_TANK,
            fuel_capacity=F1_TANK, fuel_remaining_laps=sample.fuel / FUEL_PER_LAP,
            max_rpm=int(car.redline), idle_rpm=int(car.idle), max_gears=len(car.gear_speeds),
            fia_flag=3 if sample.yellow else 0, **header))
    if _every(index, F1_HZ["lap"], 2):
        packets.append(synth.f1_lap_data(
            fmt, last_lap_ms=int(sample.last_lap * 1000) if sample.last_lap else 0,
            current_lap_ms=int(sample.lap_time * 1000), position=sample.position,
            lap_number=sample.lap_number, pit_status=2 if sample.pit_limiter else 0, **header))
    if _every(index, F1_HZ["history"], 3):
        laps = (int(sample.last_lap * 1000), 0) if sample.last_lap else (0,)
        packets.append(synth.f1_session_history(
            fmt, car_index=F1_PLAYER, best_lap_number=1 if sample.last_lap else 0,
            lap_times_ms=laps, **header))
    return packets


# -- OutGauge (as Live for Speed sends it) ---------------------------------

OG_LIGHTS = (outgauge_format.DL_SHIFT | outgauge_format.DL_PITSPEED | outgauge_format.DL_TC
             | outgauge_format.DL_ABS | outgauge_format.DL_FUELWARN
             | outgauge_format.DL_OILWARN | outgauge_format.DL_HANDBRAKE)
TRACTION_LOST = (8.0, 8.6)  # the TC lamp, flooring it out of the pit lane


def outgauge_packets(sample, index):
    car = ROAD_CAR
    lit = 0
    if sample.rpm >= 0.95 * car.redline:
        lit |= outgauge_format.DL_SHIFT
    if sample.pit_limiter:
        lit |= outgauge_format.DL_PITSPEED
    if TRACTION_LOST[0] <= sample.time < TRACTION_LOST[1]:
        lit |= outgauge_format.DL_TC
    if sample.brake and sample.speed > 30.0:
        lit |= outgauge_format.DL_ABS
    if sample.fuel < 0.10:
        lit |= outgauge_format.DL_FUELWARN
    if not sample.on_track:
        lit |= outgauge_format.DL_HANDBRAKE
    return [synth.outgauge(
        time=int(sample.time * 1000), car="XRT", flags=outgauge_format.OG_KM, gear=sample.gear + 1,
        speed=sample.speed, rpm=sample.rpm, fuel=sample.fuel, eng_temp=90.0, oil_temp=95.0,
        oil_pressure=4.0, dash_lights=OG_LIGHTS, show_lights=lit, throttle=sample.throttle,
        brake=sample.brake, id=1)]


# -- Forza Motorsport (2023) Dash ------------------------------------------

FORZA_CAR_ORDINAL = 2410
FORZA_TACH_TOP = 8000.0  # EngineMaxRpm: the tachometer's top, above the limiter


def forza_packets(sample, index):
    car = GT_CAR
    if not sample.on_track:
        return [synth.forza(331, is_race_on=0, timestamp_ms=index * 1000 // RATE)]
    return [synth.forza(
        331, timestamp_ms=index * 1000 // RATE, engine_max_rpm=FORZA_TACH_TOP,
        engine_idle_rpm=car.idle, current_engine_rpm=sample.rpm,
        velocity=(0.0, 0.0, sample.speed), car_ordinal=FORZA_CAR_ORDINAL, speed=sample.speed,
        fuel=sample.fuel, best_lap=sample.last_lap or 0.0, last_lap=sample.last_lap or 0.0,
        current_lap=sample.lap_time, current_race_time=sample.time - LEAVE_BOX,
        lap_number=sample.lap_number - 1, race_position=sample.position,
        gear=sample.gear if sample.gear else 11)]


# -- Project CARS 2 / Automobilista 2 (patch-5 sizes) ----------------------

PCARS2_VIEWED = 3
PCARS2_TANK = 100
PCARS2_HZ = {"telemetry": 30, "timings": 10}
PCARS2_STATE_EVERY = 5 * RATE


def pcars2_packets(sample, index):
    car = GT_CAR
    packets = []
    state_changed = index == int(LEAVE_BOX * RATE)
    if index % PCARS2_STATE_EVERY == 0 or state_changed:
        packets.append(synth.pcars2_game_state(2 if sample.on_track else 1, 5,
                                               packet_number=index))
    if not sample.on_track:
        return packets
    if _every(index, PCARS2_HZ["telemetry"]):
        flags = 0x02  # engine running
        if sample.pit_limiter:
            flags |= pcars2_format.CAR_SPEED_LIMITER
        if sample.brake and sample.speed > 30.0:
            flags |= pcars2_format.CAR_ABS
        packets.append(synth.pcars2_telemetry(
            packet_number=index, viewed_participant_index=PCARS2_VIEWED, car_flags=flags,
            fuel_capacity=PCARS2_TANK, fuel_level=sample.fuel, speed=sample.speed,
            rpm=int(sample.rpm), max_rpm=int(car.redline), gear=sample.gear,
            num_gears=len(car.gear_speeds)))
    if _every(index, PCARS2_HZ["timings"], 1):
        packets.append(synth.pcars2_timings(
            packet_number=index, participant=PCARS2_VIEWED, num_participants=12,
            race_position=sample.position, pit_mode=2 if sample.pit_limiter else 0,
            current_lap=sample.lap_number, current_time=sample.lap_time))
    # Time stats come on sector changes; the line is the one that matters here.
    if state_changed or index == int(LINE * RATE):
        packets.append(synth.pcars2_time_stats(
            packet_number=index, participant=PCARS2_VIEWED,
            fastest_lap_time=sample.last_lap or 0.0, last_lap_time=sample.last_lap or 0.0))
    return packets


# -- Codemasters extradata (a rally stage) ---------------------------------

RAD_PER_S = 3.141592653589793 / 30.0


def codemasters_packets(sample, index):
    car = RALLY_CAR
    if not sample.on_track or sample.time >= LINE:
        # Before the start and after the finish the game sends empty packets.
        return [synth.codemasters(run_time=sample.time)]
    return [synth.codemasters(
        run_time=sample.time, lap_time=sample.lap_time, speed=sample.speed,
        lap_distance=sample.lap_time * 30.0, throttle=sample.throttle, brake=sample.brake,
        gear=sample.gear, current_lap=0, engine_rate=sample.rpm * RAD_PER_S, race_position=1,
        max_rpm=car.redline * RAD_PER_S, idle_rpm=car.idle * RAD_PER_S,
        max_gears=len(car.gear_speeds))]


# -- Gran Turismo 7 (the console's A packets) -------------------------------

GT7_CAR_CODE = 3280
GT7_TANK = 100.0
GT7_SEED = 0x5EED0007
GT7_ON_TRACK, GT7_TCS, GT7_LIMIT_ALERT = 0x0001, 0x0800, 0x0020


def gt7_packets(sample, index):
    car = GT_CAR
    flags = GT7_ON_TRACK if sample.on_track else 0
    if TRACTION_LOST[0] <= sample.time < TRACTION_LOST[1]:
        flags |= GT7_TCS
    if sample.rpm >= car.shift_rpm:
        flags |= GT7_LIMIT_ALERT
    lap = sample.lap_number if sample.on_track else 0
    last = int(sample.last_lap * 1000) if sample.last_lap else -1
    # The console changes the seed with every packet; one seed for the lap
    # keeps the file small (the same stream over similar packets compresses).
    return [synth.gt7(seed=GT7_SEED, rpm=sample.rpm,
                      gas_level=sample.fuel * GT7_TANK, gas_capacity=GT7_TANK,
                      speed=sample.speed, packet_id=index + 1, lap_count=lap, laps_in_race=2,
                      best_lap=last, last_lap=last,
                      pre_race_position=-1 if sample.on_track else sample.position,
                      min_alert_rpm=int(0.8 * car.redline), max_alert_rpm=int(car.redline),
                      flags=flags, gears=(sample.gear if sample.gear else 15) | 0xF0,
                      car_code=GT7_CAR_CODE)]


# -- Assetto Corsa remote telemetry ----------------------------------------

def ac_udp_packets(sample, index):
    car = ROAD_CAR
    packets = [synth.ac_response()] if index == 0 else []
    last = int(sample.last_lap * 1000) if sample.last_lap else 0
    packets.append(synth.ac_car_info(
        speed_kmh=sample.speed * 3.6, abs_enabled=True, tc_enabled=True,
        abs_in_action=bool(sample.brake and sample.speed > 30.0),
        tc_in_action=TRACTION_LOST[0] <= sample.time < TRACTION_LOST[1],
        in_pit=sample.pit_limiter or not sample.on_track, engine_limiter=sample.pit_limiter,
        lap_time=int(sample.lap_time * 1000), last_lap=last, best_lap=last,
        lap_count=sample.lap_number - 1, gas=sample.throttle, brake=sample.brake,
        rpm=sample.rpm if sample.rpm <= car.redline else car.redline, gear=sample.gear + 1))
    return packets


# -- EA SPORTS WRC (the default structure) ---------------------------------

def wrc_packets(sample, index):
    car = RALLY_CAR
    start = 0.8 * car.redline
    fraction = (sample.rpm - start) / (car.shift_rpm - start) if sample.rpm > start else 0.0
    return [synth.wrc(
        packet_uid=index, total_time=sample.time, shift_fraction=min(fraction, 1.0),
        shift_start=start, shift_end=car.shift_rpm, gear=sample.gear, gear_maximum=6,
        speed=sample.speed, rpm_max=car.redline, rpm_idle=car.idle, rpm=sample.rpm,
        stage_time=sample.lap_time if sample.on_track and sample.time < LINE else 0.0,
        stage_distance=sample.lap_time * 30.0, stage_length=1800.0)]


# -- Richard Burns Rally (NGP) ---------------------------------------------

def rbr_packets(sample, index):
    return [synth.rbr(total_steps=index, race_time=sample.lap_time if sample.time < LINE
                      else LINE - LEAVE_BOX, throttle=sample.throttle, brake=sample.brake,
                      gear=sample.gear, speed=sample.speed * 3.6, rpm=sample.rpm)]


# -- The games read from shared memory --------------------------------------
# Their maps are written as each game writes them, one moment per poll, and
# the game's own reader copies the snapshots out of them, as it does live.

class _Image(shared.View):
    """A map held in a bytearray, as the readers see one."""

    def __init__(self, data):
        self.data = data

    def size(self):
        return len(self.data)

    def read(self, offset, length):
        if offset < 0 or offset + length > len(self.data):
            raise shared.Gone("short")
        return bytes(self.data[offset:offset + length])


def _abs_acts(sample):
    return bool(sample.brake and sample.speed > 30.0)


def _tc_acts(sample):
    return TRACTION_LOST[0] <= sample.time < TRACTION_LOST[1]


# -- Assetto Corsa and ACC --------------------------------------------------

AC_TANK = 60.0
AC_CARS = {"ac": "ks_mazda_mx5_cup", "acc": "demo_gt3"}


def _ac_maps(game):
    acc = game == "acc"

    def maps(sample, index, images):
        car = GT_CAR if acc else ROAD_CAR
        fuel = sample.fuel * AC_TANK
        last = int(sample.last_lap * 1000) if sample.last_lap else 0
        pages = synth.ac_pages(
            acc=acc, packet_id=index + 1, gear=sample.gear + 1, rpm=int(sample.rpm),
            speed_kmh=sample.speed * 3.6, fuel=fuel, pit_limiter=int(sample.pit_limiter),
            current_max_rpm=car.redline, tc_in_action=int(_tc_acts(sample)),
            abs_in_action=int(_abs_acts(sample)), completed_laps=sample.lap_number - 1,
            position=sample.position, current_ms=int(sample.lap_time * 1000), last_ms=last,
            best_ms=last, in_pit=int(not sample.on_track), in_pit_lane=int(sample.pit_limiter),
            flag=2 if sample.yellow else 0, setup_menu=int(not sample.on_track),
            fuel_laps=sample.fuel / FUEL_PER_LAP, active_cars=24,
            # AC's x coordinate: never 0, where the pages could be either game's.
            car_x=250.0 + sample.time, car=AC_CARS[game], max_rpm=int(car.redline),
            max_fuel=AC_TANK)
        for page, data in zip(ac_format.MAPS, pages):
            images[page.name] = data
    return maps


# -- iRacing ----------------------------------------------------------------

IRACING_VARIABLES = (
    ("SessionTime", "double"), ("RPM", "float"), ("Gear", "int"), ("Speed", "float"),
    ("FuelLevel", "float"), ("FuelLevelPct", "float"), ("LapCurrentLapTime", "float"),
    ("LapLastLapTime", "float"), ("LapBestLapTime", "float"), ("Lap", "int"),
    ("PlayerCarPosition", "int"), ("SessionFlags", "bitfield"), ("EngineWarnings", "bitfield"),
    ("BrakeABSactive", "bool"), ("OnPitRoad", "bool"), ("IsOnTrack", "bool"),
    ("IsInGarage", "bool"), ("IsReplayPlaying", "bool"), ("DisplayUnits", "int"))
IRACING_TANK = 40.0
IRACING_BUFFERS = 3
# The car's own shift lights: first, shift, last and blink, shares of the redline.
IRACING_LIGHTS = (0.80, 0.90, 0.96, ROAD_CAR.shift_rpm / ROAD_CAR.redline)
IRACING_YAML = """WeekendInfo:
 TrackName: demo

DriverInfo:
 DriverCarIdx: 0
 DriverCarIdleRPM: %.3f
 DriverCarRedLine: %.3f
 DriverCarFuelMaxLtr: %.3f
 DriverCarMaxFuelPct: 1.000
 DriverCarSLFirstRPM: %.3f
 DriverCarSLShiftRPM: %.3f
 DriverCarSLLastRPM: %.3f
 DriverCarSLBlinkRPM: %.3f
 DriverCarGearNumForward: %d
 Drivers:
 - CarIdx: 0
   UserName: Demo Driver
   CarPath: mx5 mx52016

""" % ((ROAD_CAR.idle, ROAD_CAR.redline, IRACING_TANK)
       + tuple(share * ROAD_CAR.redline for share in IRACING_LIGHTS)
       + (len(ROAD_CAR.gear_speeds),))
IRACING_YELLOW, IRACING_PIT_LIMITER = 0x00000008, 0x10


def iracing_maps(sample, index, images):
    image = images.get(iracing_format.MAP.name)
    if image is None:
        image = images[iracing_format.MAP.name] = synth.iracing_map(
            IRACING_VARIABLES, IRACING_YAML, IRACING_BUFFERS)
    last = sample.last_lap or -1.0
    synth.iracing_row(image, IRACING_VARIABLES, index % IRACING_BUFFERS, index + 1, {
        "SessionTime": sample.time, "RPM": sample.rpm, "Gear": sample.gear,
        "Speed": sample.speed, "FuelLevel": sample.fuel * IRACING_TANK,
        "FuelLevelPct": sample.fuel, "LapCurrentLapTime": sample.lap_time,
        "LapLastLapTime": last, "LapBestLapTime": last, "Lap": sample.lap_number,
        "PlayerCarPosition": sample.position,
        "SessionFlags": IRACING_YELLOW if sample.yellow else 0,
        "EngineWarnings": IRACING_PIT_LIMITER if sample.pit_limiter else 0,
        "BrakeABSactive": _abs_acts(sample), "OnPitRoad": sample.pit_limiter or not sample.on_track,
        "IsOnTrack": sample.on_track, "IsInGarage": not sample.on_track,
        "IsReplayPlaying": False, "DisplayUnits": 1})


# -- rFactor 2 and Le Mans Ultimate -------------------------------------------

RF2_TANK = 90.0
RF2_PLAYER, RF2_OTHER = 7, 3  # the cars' ids
RF2_NAMES = {"rf2": "Demo GT3 #7", "lmu": "Demo Hypercar #7"}
RF2_CLOCK = 100.0  # the session's clock when the recording starts


def _rf2_session(game, sample, telemetry, at, scoring, info_at, vehicles_at):
    """The player's records, and another car's: the player's telemetry at
    at, then the other's; the other's scoring record first, then the player's."""
    car = GT_CAR
    clock = RF2_CLOCK + sample.time
    last = sample.last_lap or -1.0
    synth.rf2_telemetry(
        telemetry, at, car_id=RF2_PLAYER, elapsed=clock, lap_start=clock - sample.lap_time,
        name=RF2_NAMES[game], velocity=sample.speed, gear=sample.gear, rpm=sample.rpm,
        fuel=sample.fuel * RF2_TANK, max_rpm=car.redline, limiter=int(sample.pit_limiter),
        max_gears=len(car.gear_speeds), capacity=RF2_TANK)
    synth.rf2_telemetry(telemetry, at + rf2_format.TELEMETRY_SIZE, car_id=RF2_OTHER,
                        elapsed=clock, lap_start=RF2_CLOCK, name="Other car", velocity=60.0,
                        gear=5, rpm=6500.0, max_rpm=car.redline, max_gears=6)
    synth.rf2_scoring_info(scoring, info_at, current_et=clock, vehicles=2,
                           phase=rf2_format.PHASE_GREEN, realtime=1)
    synth.rf2_vehicle(scoring, vehicles_at, car_id=RF2_OTHER, name="Other car", place=1)
    synth.rf2_vehicle(
        scoring, vehicles_at + rf2_format.VEHICLE_SIZE, car_id=RF2_PLAYER, name=RF2_NAMES[game],
        total_laps=sample.lap_number - 1, best=last, last=last, player=1,
        in_pits=int(sample.pit_limiter or not sample.on_track), place=sample.position,
        under_yellow=int(sample.yellow), garage=int(not sample.on_track))


def rf2_maps(sample, index, images):
    if rf2_format.TELEMETRY_MAP.name not in images:
        images[rf2_format.TELEMETRY_MAP.name], images[rf2_format.SCORING_MAP.name] = \
            synth.rf2_plugin_maps()
    telemetry = images[rf2_format.TELEMETRY_MAP.name]
    scoring = images[rf2_format.SCORING_MAP.name]
    synth.rf2_plugin_counts(telemetry, scoring, 2)
    _rf2_session("rf2", sample, telemetry, rf2_format.PLUGIN_TELEMETRY_AT, scoring,
                 rf2_format.PLUGIN_INFO_AT, rf2_format.PLUGIN_VEHICLES_AT)
    for page in (telemetry, scoring):
        synth.rf2_plugin_version(page, index + 1)


def lmu_maps(sample, index, images):
    data = images.get(rf2_format.LMU_MAP.name)
    if data is None:
        data = images[rf2_format.LMU_MAP.name] = synth.lmu_data()
        synth.lmu_player(data, 0)
    _rf2_session("lmu", sample, data, rf2_format.LMU_TELEMETRY_AT, data,
                 rf2_format.LMU_INFO_AT, rf2_format.LMU_VEHICLES_AT)


# -- RaceRoom -----------------------------------------------------------------

R3E_TANK = 100.0
R3E_MODEL = 5234
R3E_ON, R3E_AID_ON, R3E_AID_ACTS = 1, 1, 5


def r3e_maps(sample, index, images):
    car = GT_CAR
    last = sample.last_lap or -1.0
    images[r3e_format.MAP.name] = synth.r3e_map(
        in_garage=int(not sample.on_track), in_pitlane=int(sample.pit_limiter),
        yellow=int(sample.yellow), position=sample.position,
        completed_laps=sample.lap_number - 1, best=last, previous=last,
        current=sample.lap_time, speed=sample.speed, rpm=sample.rpm, max_rpm=car.redline,
        upshift_rpm=car.shift_rpm, gear=sample.gear, fuel=sample.fuel * R3E_TANK,
        capacity=R3E_TANK, per_lap=FUEL_PER_LAP * R3E_TANK, water=90.0,
        abs_state=R3E_AID_ACTS if _abs_acts(sample) else R3E_AID_ON,
        tc_state=R3E_AID_ACTS if _tc_acts(sample) else R3E_AID_ON,
        pit_limiter=int(sample.pit_limiter), model_id=R3E_MODEL)


# name: (car, maker). A maker gives a UDP game's packets, each recorded on
# its game's own port, or writes a shared-memory game's maps.
RECORDINGS = {
    "f1": (F1_CAR, f1_packets),
    "outgauge": (ROAD_CAR, outgauge_packets),
    "forza": (GT_CAR, forza_packets),
    "pcars2": (GT_CAR, pcars2_packets),
    "codemasters": (RALLY_CAR, codemasters_packets),
    "gt7": (GT_CAR, gt7_packets),
    "ac-udp": (ROAD_CAR, ac_udp_packets),
    "wrc": (RALLY_CAR, wrc_packets),
    "rbr": (RALLY_CAR, rbr_packets),
    "ac": (ROAD_CAR, _ac_maps("ac")),
    "acc": (GT_CAR, _ac_maps("acc")),
    "iracing": (ROAD_CAR, iracing_maps),
    "rf2": (GT_CAR, rf2_maps),
    "lmu": (GT_CAR, lmu_maps),
    "r3e": (GT_CAR, r3e_maps),
}


def write(game, stream):
    car, packets = RECORDINGS[game]
    shared_memory = FORMATS[game].shared
    if shared_memory is not None:
        _write_snapshots(game, car, packets, shared_memory.reader(), stream)
        return
    port = FORMATS[game].port
    # Format 1: the bundled laps hold datagrams only, and stay as they were.
    writer = record.Writer(stream, game, version=1)
    for index, sample in enumerate(drive(car)):
        for datagram in packets(sample, index):
            writer.write(sample.time, port, datagram)
    writer.flush()


def _write_snapshots(game, car, maps, reader, stream):
    writer = record.Writer(stream, game)
    images = {}
    for index, sample in enumerate(drive(car)):
        maps(sample, index, images)
        snapshot = reader.take({name: _Image(data) for name, data in images.items()})
        if snapshot is not None:
            writer.write_snapshot(sample.time, game, snapshot)
    writer.flush()


def generate(folder=FOLDER):
    """Writes every recording into folder; returns the paths."""
    os.makedirs(folder, exist_ok=True)
    paths = []
    for game in RECORDINGS:
        path = os.path.join(folder, game + ".rec.gz")
        # mtime 0 and no name: the same lap gives the same bytes on every run.
        with open(path, "wb") as raw, \
                gzip.GzipFile(filename="", mode="wb", fileobj=raw, mtime=0) as stream:
            write(game, stream)
        paths.append(path)
    return paths


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="python3 -m slif1dash.recordings.generate",
        description="Writes the bundled demo recordings, a synthetic lap per format.")
    parser.add_argument("folder", nargs="?", default=FOLDER,
                        help="where to write them (default: the package's own folder)")
    folder = parser.parse_args(argv).folder
    try:
        paths = generate(folder)
    except OSError as error:
        print("cannot write the recordings in %s: %s" % (folder, error.strerror or error),
              file=sys.stderr)
        return 1
    for path in paths:
        print("%s  %d bytes" % (path, os.path.getsize(path)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
