"""Packets built from the documented layouts, for tests and the demo recordings.

Each builder takes the packet's own values (raw, in the game's units and
encodings, e.g. OutGauge gear 2 for first) as keywords and returns bytes of
the exact size of the chosen variant. Fields a builder does not name are 0.
The layouts are the parsers' own Struct objects and offsets, so a layout
lives once. The games read from shared memory get their maps instead,
written in place.
"""

import struct as _struct

from . import ac as _ac
from . import acudp as _acudp
from . import codemasters as _codemasters
from . import f1 as _f1
from . import forza as _forza
from . import gt7 as _gt7
from . import iracing as _iracing
from . import outgauge as _outgauge
from . import pcars2 as _pcars2
from . import r3e as _r3e
from . import rbr as _rbr
from . import rf2 as _rf2
from . import wrc as _wrc


def _text(value, size):
    raw = value.encode("latin-1") if isinstance(value, str) else bytes(value)
    return raw[:size]


# -- OutGauge -------------------------------------------------------------

def outgauge(*, time=0, car="XRT", flags=_outgauge.OG_KM, gear=1, plid=0, speed=0.0, rpm=0.0,
             turbo=0.0, eng_temp=0.0, fuel=0.0, oil_pressure=0.0, oil_temp=0.0, dash_lights=0,
             show_lights=0, throttle=0.0, brake=0.0, clutch=0.0, display1="", display2="",
             id=None):
    """92 bytes, or 96 when id is given."""
    values = (time, _text(car, 4), flags, gear, plid, speed, rpm, turbo, eng_temp, fuel,
              oil_pressure, oil_temp, dash_lights, show_lights, throttle, brake, clutch,
              _text(display1, 16), _text(display2, 16))
    if id is None:
        return _outgauge.PACKET.pack(*values)
    return _outgauge.PACKET_WITH_ID.pack(*(values + (id,)))


# -- F1 -------------------------------------------------------------------

def f1_header(packet_format, packet_id, *, player=0, session_time=0.0, frame=0,
              overall_frame=None, secondary=255, session_uid=0x1234, game_year=None,
              packet_version=1):
    """The 29-byte header alone."""
    if game_year is None:
        game_year = packet_format % 100
    return _f1.HEADER.pack(packet_format, game_year, 1, 0, packet_version, packet_id,
                           session_uid, session_time, frame,
                           frame if overall_frame is None else overall_frame, player, secondary)


def f1_packet(packet_format, packet_id, **header):
    """A packet of the documented size for its id, all zero after the header."""
    size = _f1.SIZES[packet_format][packet_id]
    return f1_header(packet_format, packet_id, **header) + bytes(size - _f1.HEADER.size)


def _f1_per_car(packet_format, packet_id, record, mine, others, header):
    packet = bytearray(f1_packet(packet_format, packet_id, **header))
    player = header.get("player", 0)
    for car in range(_f1.CARS):
        values = mine if car == player else others
        if values is not None:
            record.pack_into(packet, _f1.HEADER.size + car * record.size, *values)
    return bytes(packet)


def f1_car_telemetry(packet_format=2025, *, speed=0, gear=0, rpm=0, rev_lights=0, others=None,
                     **header):
    """Car telemetry; speed in km/h. others: values of every other car, a dict of the same keys."""
    record = _f1.TELEMETRY_CAR

    def values(speed=0, gear=0, rpm=0, rev_lights=0):
        return speed, gear, rpm, rev_lights

    return _f1_per_car(packet_format, _f1.CAR_TELEMETRY, record,
                       values(speed, gear, rpm, rev_lights),
                       values(**others) if others is not None else None, header)


def f1_car_status(packet_format=2025, *, pit_limiter=0, fuel_in_tank=0.0, fuel_capacity=0.0,
                  fuel_remaining_laps=0.0, max_rpm=0, idle_rpm=0, max_gears=8, fia_flag=0,
                  others=None, **header):
    def values(pit_limiter=0, fuel_in_tank=0.0, fuel_capacity=0.0, fuel_remaining_laps=0.0,
               max_rpm=0, idle_rpm=0, max_gears=8, fia_flag=0):
        return (pit_limiter, fuel_in_tank, fuel_capacity, fuel_remaining_laps, max_rpm,
                idle_rpm, max_gears, fia_flag)

    return _f1_per_car(packet_format, _f1.CAR_STATUS, _f1.STATUS_CAR,
                       values(pit_limiter, fuel_in_tank, fuel_capacity, fuel_remaining_laps,
                              max_rpm, idle_rpm, max_gears, fia_flag),
                       values(**others) if others is not None else None, header)


def f1_lap_data(packet_format=2025, *, last_lap_ms=0, current_lap_ms=0, position=1,
                lap_number=1, pit_status=0, others=None, **header):
    def values(last_lap_ms=0, current_lap_ms=0, position=1, lap_number=1, pit_status=0):
        return last_lap_ms, current_lap_ms, position, lap_number, pit_status

    return _f1_per_car(packet_format, _f1.LAP_DATA, _f1.LAP_CAR[packet_format],
                       values(last_lap_ms, current_lap_ms, position, lap_number, pit_status),
                       values(**others) if others is not None else None, header)


def f1_session(packet_format=2025, *, game_paused=0, is_spectating=0, spectator_index=255,
               speed_units=1, **header):
    """Session; speed_units 0 mph, 1 km/h."""
    packet = bytearray(f1_packet(packet_format, _f1.SESSION, **header))
    _f1.SESSION_BODY[packet_format].pack_into(packet, _f1.HEADER.size, game_paused,
                                              is_spectating, spectator_index, speed_units)
    return bytes(packet)


def f1_session_history(packet_format=2025, *, car_index=0, best_lap_number=0, lap_times_ms=(),
                       **header):
    """Session history of one car; lap_times_ms[0] is lap 1."""
    packet = bytearray(f1_packet(packet_format, _f1.SESSION_HISTORY, **header))
    _f1.HISTORY_HEAD.pack_into(packet, _f1.HEADER.size, car_index, len(lap_times_ms),
                               best_lap_number)
    for lap, time_ms in enumerate(lap_times_ms[:_f1.HISTORY_LAPS]):
        _f1.HISTORY_LAP.pack_into(packet, _f1.HISTORY_LAPS_OFFSET + lap * _f1.HISTORY_LAP.size,
                                  time_ms)
    return bytes(packet)


# -- Forza ----------------------------------------------------------------

def forza(size=_forza.DASH_SIZE, *, is_race_on=1, timestamp_ms=0, engine_max_rpm=0.0,
          engine_idle_rpm=0.0, current_engine_rpm=0.0, velocity=(0.0, 0.0, 0.0), car_ordinal=0,
          speed=0.0, fuel=0.0, best_lap=0.0, last_lap=0.0, current_lap=0.0,
          current_race_time=0.0, lap_number=0, race_position=0, gear=1):
    """size: 232 Sled, 311 FM7 Dash, 324 Horizon, 331 Forza Motorsport (2023) Dash."""
    packet = _forza.PACKETS[size]
    values = (is_race_on, timestamp_ms, engine_max_rpm, engine_idle_rpm,
              current_engine_rpm) + tuple(velocity) + (car_ordinal,)
    if size != _forza.SLED_SIZE:
        values += (speed, fuel, best_lap, last_lap, current_lap, current_race_time, lap_number,
                   race_position, gear)
    return packet.pack(*values)


# -- Project CARS 2 / Automobilista 2 ------------------------------------

def _pcars2_base(packet_type, size, packet_number):
    packet = bytearray(size)
    _pcars2.BASE.pack_into(packet, 0, packet_number, packet_number, 0, 1, packet_type, 1)
    return packet


def pcars2_packet(packet_type, size=None, *, packet_number=0):
    """Any known packet type, all zero after PacketBase; size defaults to the longest."""
    if size is None:
        size = _pcars2.SIZES[packet_type][-1]
    return bytes(_pcars2_base(packet_type, size, packet_number))


def pcars2_telemetry(size=559, *, packet_number=0, viewed_participant_index=0, car_flags=0,
                     fuel_capacity=0, fuel_level=0.0, speed=0.0, rpm=0, max_rpm=0, gear=0,
                     num_gears=0, engine_damage=0):
    """Telemetry; gear as sent: 0 neutral, 1..14, 15 reverse."""
    packet = bytearray(size)
    _pcars2.TELEMETRY_HEAD.pack_into(
        packet, 0, packet_number, packet_number, 0, 1, _pcars2.TELEMETRY, 1,
        viewed_participant_index, car_flags, fuel_capacity, fuel_level, speed, rpm, max_rpm,
        (num_gears << 4) | (gear & 0x0F))
    packet[_pcars2.ENGINE_DAMAGE_OFFSET] = engine_damage
    return bytes(packet)


def pcars2_timings(size=1063, *, packet_number=0, participant=0, num_participants=None,
                   race_position=1, pit_mode=0, car_index=0, current_lap=1, current_time=0.0,
                   local_participant_index=None, others=None):
    """Timings with the given values at index participant; others for every other one."""
    packet = _pcars2_base(_pcars2.TIMINGS, size, packet_number)
    record = _pcars2.TIMING_RECORD[size]
    count = _pcars2.PARTICIPANTS_MAX if num_participants is None else num_participants
    _pcars2.TIMINGS_HEAD.pack_into(packet, 0, packet_number, packet_number, 0, 1,
                                   _pcars2.TIMINGS, 1, count, 0, -1.0, 0.0, 0.0, 0.0)

    def values(race_position=1, pit_mode=0, car_index=0, current_lap=1, current_time=0.0):
        return race_position | 0x80, pit_mode, car_index, current_lap, current_time

    mine = values(race_position, pit_mode, car_index, current_lap, current_time)
    theirs = values(**others) if others is not None else None
    for index in range(_pcars2.PARTICIPANTS_MAX):
        chosen = mine if index == participant else theirs
        if chosen is not None:
            record.pack_into(packet, _pcars2.TIMINGS_HEAD.size + index * record.size, *chosen)
    if size > 993:
        local = participant if local_participant_index is None else local_participant_index
        tail = _pcars2.TIMINGS_TRAILER.pack(local, packet_number)
        end = _pcars2.TIMINGS_HEAD.size + _pcars2.PARTICIPANTS_MAX * record.size
        packet[end:size] = tail[:size - end]
    return bytes(packet)


def pcars2_time_stats(size=1040, *, packet_number=0, participant=0, fastest_lap_time=0.0,
                      last_lap_time=0.0, others=None):
    packet = _pcars2_base(_pcars2.TIME_STATS, size, packet_number)
    record = _pcars2.TIME_STATS_RECORD[size]
    for index in range(_pcars2.PARTICIPANTS_MAX):
        if index == participant:
            values = (fastest_lap_time, last_lap_time)
        elif others is not None:
            values = (others.get("fastest_lap_time", 0.0), others.get("last_lap_time", 0.0))
        else:
            continue
        record.pack_into(packet, _pcars2.TIME_STATS_HEAD.size + index * record.size, *values)
    return bytes(packet)


def pcars2_game_state(game_state=2, session_state=5, *, packet_number=0, state_offset=14,
                      ambient_temperature=20):
    """Game state; state_offset 14 (natural alignment) or 15 (the header's comments)."""
    packet = _pcars2_base(_pcars2.GAME_STATE, _pcars2.GAME_STATE_PACKET.size, packet_number)
    state = (game_state & 0x07) | (session_state & 0x07) << 3
    if state_offset == 14:
        packet[14], packet[15] = state, ambient_temperature & 0xFF
    else:
        packet[15], packet[16] = state, ambient_temperature & 0xFF
    return bytes(packet)


# -- Codemasters extradata -------------------------------------------------

def codemasters(**values):
    """66 floats by the layout's field names (codemasters.FIELDS); rpm fields in rad/s."""
    unknown = set(values) - set(_codemasters.FIELDS)
    if unknown:
        raise TypeError("unknown extradata fields: %s" % ", ".join(sorted(unknown)))
    return _codemasters.PACKET.pack(*(float(values.get(name, 0.0))
                                      for name in _codemasters.FIELDS))


__all__ = ["outgauge", "f1_header", "f1_packet", "f1_car_telemetry", "f1_car_status",
           "f1_lap_data", "f1_session", "f1_session_history", "forza", "pcars2_packet",
           "pcars2_telemetry", "pcars2_timings", "pcars2_time_stats", "pcars2_game_state",
           "codemasters"]


# -- Gran Turismo 7 -------------------------------------------------------

def gt7(size=0x128, *, seed=0x1234, rpm=0.0, gas_level=0.0, gas_capacity=0.0, speed=0.0,
        packet_id=1, lap_count=0, laps_in_race=0, best_lap=-1, last_lap=-1, time_of_day=0,
        pre_race_position=-1, num_cars_pre_race=-1, min_alert_rpm=0, max_alert_rpm=0,
        calculated_max_speed=0, flags=0x0001, gears=0x0F, car_code=0):
    """Encrypted as the console sends it; size picks the variant (A, B or ~)."""
    packet = bytearray(size)
    packet[0:4] = _gt7.MAGIC.to_bytes(4, "little")
    _gt7.ENGINE.pack_into(packet, _gt7.ENGINE_AT, rpm, 0, gas_level, gas_capacity, speed)
    _gt7.RACE.pack_into(packet, _gt7.RACE_AT, packet_id, lap_count, laps_in_race, best_lap,
                        last_lap, time_of_day, pre_race_position, num_cars_pre_race,
                        min_alert_rpm, max_alert_rpm, calculated_max_speed, flags, gears)
    _gt7.CAR_CODE.pack_into(packet, _gt7.CAR_CODE_AT, car_code)
    return _gt7.encrypt(bytes(packet), seed)


# -- Assetto Corsa remote telemetry ----------------------------------------

def ac_response(car="ks_mazda_mx5_cup", driver="Racer", track="monza", config=""):
    """The 408-byte answer to a handshake."""
    def name(text):
        return text.encode("utf-16-le")[:_acudp.NAME_BYTES].ljust(_acudp.NAME_BYTES, b"\0")
    return (name(car) + name(driver)
            + (_acudp.RESPONSE_IDENTIFIER).to_bytes(4, "little") + (1).to_bytes(4, "little")
            + name(track) + name(config))


def ac_car_info(*, speed_kmh=0.0, abs_enabled=False, abs_in_action=False, tc_in_action=False,
                tc_enabled=False, in_pit=False, engine_limiter=False, lap_time=0, last_lap=0,
                best_lap=0, lap_count=0, gas=0.0, brake=0.0, clutch=0.0, rpm=0.0, steer=0.0,
                gear=1):
    """A 328-byte car record; times in ms, gear 0 reverse, 1 neutral."""
    packet = bytearray(_acudp.CAR_INFO_SIZE)
    packet[0:1] = b"a"
    packet[4:8] = _acudp.CAR_INFO_SIZE.to_bytes(4, "little")
    _acudp.SPEEDS.pack_into(packet, _acudp.SPEEDS_AT, speed_kmh, speed_kmh / 1.609344,
                            speed_kmh / 3.6, abs_enabled, abs_in_action, tc_in_action,
                            tc_enabled, in_pit, engine_limiter)
    _acudp.LAPS.pack_into(packet, _acudp.LAPS_AT, lap_time, last_lap, best_lap, lap_count, gas,
                          brake, clutch, rpm, steer, gear)
    return bytes(packet)


# -- EA SPORTS WRC --------------------------------------------------------

def wrc(*, packet_uid=0, total_time=0.0, delta_time=1.0 / 60.0, shift_fraction=0.0,
        shift_start=0.0, shift_end=0.0, shift_valid=True, gear=0, gear_neutral=0,
        gear_reverse=10, gear_maximum=6, speed=0.0, rpm_max=0.0, rpm_idle=0.0, rpm=0.0,
        stage_time=0.0, stage_distance=0.0, stage_length=0.0):
    """The default structure's 237-byte session_update."""
    packet = bytearray(_wrc.SIZE)
    _wrc.CLOCK.pack_into(packet, _wrc.CLOCK_AT, packet_uid, total_time, delta_time)
    _wrc.GEARBOX.pack_into(packet, _wrc.GEARBOX_AT, shift_fraction, shift_start, shift_end,
                           shift_valid, gear, gear_neutral, gear_reverse, gear_maximum, speed)
    _wrc.ENGINE.pack_into(packet, _wrc.ENGINE_AT, rpm_max, rpm_idle, rpm)
    _wrc.STAGE.pack_into(packet, _wrc.STAGE_AT, stage_time, stage_distance, stage_length)
    return bytes(packet)


# -- Richard Burns Rally (NGP) --------------------------------------------

def rbr(*, total_steps=0, race_time=0.0, throttle=0.0, brake=0.0, gear=0, speed=0.0, rpm=0.0):
    """The 664-byte packet; speed in the game's unit (km/h), gear -1 reverse."""
    packet = bytearray(_rbr.SIZE)
    _rbr.STEPS.pack_into(packet, _rbr.STEPS_AT, total_steps)
    _rbr.FLOAT.pack_into(packet, _rbr.STAGE_TIME_AT, race_time)
    _rbr.CONTROL.pack_into(packet, _rbr.CONTROL_AT, 0.0, throttle, brake, 0.0, 0.0, gear)
    _rbr.FLOAT.pack_into(packet, _rbr.SPEED_AT, speed)
    _rbr.FLOAT.pack_into(packet, _rbr.RPM_AT, rpm)
    return bytes(packet)


# -- Shared memory: the maps as the games write them ------------------------
# Each writer puts its values into a map held as a bytearray, in place.

_I32, _F32, _F64 = _struct.Struct("<i"), _struct.Struct("<f"), _struct.Struct("<d")


def ac_pages(*, acc, packet_id=1, status=_ac.STATUS_LIVE, gear=1, rpm=0, speed_kmh=0.0,
             fuel=0.0, pit_limiter=0, current_max_rpm=0.0, tc_in_action=0, abs_in_action=0,
             ignition_on=1, engine_running=1, completed_laps=0, position=0, current_ms=0,
             last_ms=0, best_ms=0, in_pit=0, in_pit_lane=0, flag=0, setup_menu=0,
             fuel_laps=0.0, active_cars=1, car_x=0.0, car="", max_rpm=0, max_fuel=0.0):
    """Physics, graphics and static pages at the sizes the reader takes; gear
    0 reverse, 1 neutral. acc picks whose graphics fields past byte 252."""
    physics, graphics, static = (bytearray(page.size) for page in _ac.MAPS)
    for page, at, shape, value in (
            (physics, _ac.PH_PACKET_ID, _I32, packet_id), (physics, _ac.PH_FUEL, _F32, fuel),
            (physics, _ac.PH_GEAR, _I32, gear), (physics, _ac.PH_RPMS, _I32, rpm),
            (physics, _ac.PH_SPEED_KMH, _F32, speed_kmh),
            (physics, _ac.PH_PIT_LIMITER_ON, _I32, pit_limiter),
            (graphics, _ac.GR_PACKET_ID, _I32, packet_id), (graphics, _ac.GR_STATUS, _I32, status),
            (graphics, _ac.GR_COMPLETED_LAPS, _I32, completed_laps),
            (graphics, _ac.GR_POSITION, _I32, position),
            (graphics, _ac.GR_CURRENT_TIME, _I32, current_ms),
            (graphics, _ac.GR_LAST_TIME, _I32, last_ms),
            (graphics, _ac.GR_BEST_TIME, _I32, best_ms),
            (graphics, _ac.GR_IS_IN_PIT, _I32, in_pit),
            (static, _ac.ST_MAX_RPM, _I32, max_rpm), (static, _ac.ST_MAX_FUEL, _F32, max_fuel)):
        shape.pack_into(page, at, value)
    if acc:
        for page, at, shape, value in (
                (physics, _ac.PH_CURRENT_MAX_RPM, _F32, current_max_rpm),
                (physics, _ac.PH_TC_IN_ACTION, _I32, tc_in_action),
                (physics, _ac.PH_ABS_IN_ACTION, _I32, abs_in_action),
                (physics, _ac.PH_IGNITION_ON, _I32, ignition_on),
                (physics, _ac.PH_ENGINE_RUNNING, _I32, engine_running),
                (graphics, _ac.GR_ACTIVE_CARS, _I32, active_cars),
                (graphics, _ac.GR_ACC_FLAG, _I32, flag),
                (graphics, _ac.GR_ACC_IN_PIT_LANE, _I32, in_pit_lane),
                (graphics, _ac.GR_ACC_SETUP_MENU, _I32, setup_menu),
                (graphics, _ac.GR_ACC_FUEL_LAPS, _F32, fuel_laps)):
            shape.pack_into(page, at, value)
    else:
        _F32.pack_into(graphics, _ac.GR_ACTIVE_CARS, car_x)
        _I32.pack_into(graphics, _ac.GR_AC_FLAG, flag)
        _I32.pack_into(graphics, _ac.GR_AC_IN_PIT_LANE, in_pit_lane)
    name = car.encode("utf-16-le")[:2 * _ac.ST_CAR_MODEL_CHARS]
    static[_ac.ST_CAR_MODEL:_ac.ST_CAR_MODEL + len(name)] = name
    return physics, graphics, static


# iRacing's variable types by name, as its headers give them.
IRACING_TYPES = {"char": 0, "bool": 1, "int": 2, "bitfield": 3, "float": 4, "double": 5}
_IRACING_ROW_AT = 0x10000
_IRACING_SLOT = 8  # bytes a variable takes in a row here


def iracing_map(variables, yaml, buffers=3):
    """The map with its header, variable headers (variables: (name, type)
    pairs, 8 bytes apart in a row) and session YAML, and buffers empty rows."""
    var_at = _iracing.HEADER_SIZE
    yaml_at = var_at + len(variables) * _iracing.VAR_HEADER_SIZE
    text = yaml.encode("cp1252") + b"\0"
    row_length = _IRACING_SLOT * len(variables)
    image = bytearray(_IRACING_ROW_AT + buffers * row_length)
    _iracing.HEADER.pack_into(image, 0, 2, _iracing.STATUS_CONNECTED, 60, 1, len(text), yaml_at,
                              len(variables), var_at, buffers, row_length)
    for i in range(buffers):
        _iracing.BUFFER.pack_into(image, _iracing.BUFFERS_AT + _iracing.BUFFER_SIZE * i,
                                  0, _IRACING_ROW_AT + i * row_length)
    for i, (name, kind) in enumerate(variables):
        at = var_at + i * _iracing.VAR_HEADER_SIZE
        _iracing.VAR_HEAD.pack_into(image, at, IRACING_TYPES[kind], _IRACING_SLOT * i, 1)
        image[at + _iracing.VAR_NAME:at + _iracing.VAR_NAME + len(name)] = name.encode()
    image[yaml_at:yaml_at + len(text)] = text
    return image


def iracing_row(image, variables, slot, tick, values):
    """Writes a row of values (by name) into buffer slot and gives it tick."""
    at = _iracing.BUFFERS_AT + _iracing.BUFFER_SIZE * slot
    row = _iracing.BUFFER.unpack_from(image, at)[1]
    for i, (name, kind) in enumerate(variables):
        _iracing.TYPES[IRACING_TYPES[kind]].pack_into(image, row + _IRACING_SLOT * i,
                                                     values[name])
    _iracing.BUFFER.pack_into(image, at, tick, row)


def rf2_telemetry(record, at, *, car_id=0, elapsed=0.0, lap_start=0.0, name="", velocity=0.0,
                  gear=0, rpm=0.0, fuel=0.0, max_rpm=0.0, overheating=0, limiter=0,
                  max_gears=0, capacity=0.0):
    """A telemetry record (TelemInfoV01) at offset at; velocity along the car."""
    _I32.pack_into(record, at + _rf2.TELEMETRY_ID, car_id)
    _F64.pack_into(record, at + _rf2.TELEMETRY_ELAPSED, elapsed)
    _F64.pack_into(record, at + _rf2.TELEMETRY_LAP_START, lap_start)
    _rf2_name(record, at + _rf2.TELEMETRY_NAME, name)
    # The car's own axes: forward is -z.
    _struct.pack_into("<3d", record, at + _rf2.TELEMETRY_VELOCITY, 0.0, 0.0, -velocity)
    _I32.pack_into(record, at + _rf2.TELEMETRY_GEAR, gear)
    _F64.pack_into(record, at + _rf2.TELEMETRY_RPM, rpm)
    _F64.pack_into(record, at + _rf2.TELEMETRY_FUEL, fuel)
    _F64.pack_into(record, at + _rf2.TELEMETRY_MAX_RPM, max_rpm)
    record[at + _rf2.TELEMETRY_OVERHEATING] = overheating
    record[at + _rf2.TELEMETRY_LIMITER] = limiter
    record[at + _rf2.TELEMETRY_MAX_GEARS] = max_gears
    _F64.pack_into(record, at + _rf2.TELEMETRY_FUEL_CAPACITY, capacity)


def rf2_scoring_info(record, at, *, current_et=0.0, vehicles=0, phase=0, realtime=0):
    """The session's scoring information (ScoringInfoV01) at offset at."""
    _F64.pack_into(record, at + _rf2.INFO_CURRENT_ET, current_et)
    _I32.pack_into(record, at + _rf2.INFO_VEHICLE_COUNT, vehicles)
    record[at + _rf2.INFO_GAME_PHASE] = phase
    record[at + _rf2.INFO_IN_REALTIME] = realtime


def rf2_vehicle(record, at, *, car_id=0, name="", total_laps=0, best=-1.0, last=-1.0,
                player=0, control=0, in_pits=0, place=0, flag=0, under_yellow=0, garage=0):
    """A car's scoring record (VehicleScoringInfoV01) at offset at."""
    _I32.pack_into(record, at + _rf2.VEHICLE_ID, car_id)
    _rf2_name(record, at + _rf2.VEHICLE_NAME, name)
    _struct.pack_into("<h", record, at + _rf2.VEHICLE_TOTAL_LAPS, total_laps)
    _F64.pack_into(record, at + _rf2.VEHICLE_BEST_LAP, best)
    _F64.pack_into(record, at + _rf2.VEHICLE_LAST_LAP, last)
    record[at + _rf2.VEHICLE_IS_PLAYER] = player
    _struct.pack_into("<b", record, at + _rf2.VEHICLE_CONTROL, control)
    record[at + _rf2.VEHICLE_IN_PITS] = in_pits
    record[at + _rf2.VEHICLE_PLACE] = place
    record[at + _rf2.VEHICLE_FLAG] = flag
    record[at + _rf2.VEHICLE_UNDER_YELLOW] = under_yellow
    record[at + _rf2.VEHICLE_IN_GARAGE_STALL] = garage


def _rf2_name(record, at, name):
    record[at:at + _rf2.NAME_SIZE] = name.encode("latin-1")[:_rf2.NAME_SIZE - 1] \
        .ljust(_rf2.NAME_SIZE, b"\0")


def rf2_plugin_maps():
    """The plugin's telemetry and scoring maps, empty."""
    return bytearray(_rf2.TELEMETRY_MAP.size), bytearray(_rf2.SCORING_MAP.size)


def rf2_plugin_version(page, version):
    """Sets a plugin map's version pair, begin and end, to version."""
    _struct.pack_into("<II", page, 0, version, version)


def rf2_plugin_counts(telemetry, scoring, cars):
    _I32.pack_into(telemetry, _rf2.PLUGIN_TELEMETRY_COUNT, cars)
    _I32.pack_into(scoring, _rf2.PLUGIN_INFO_AT + _rf2.INFO_VEHICLE_COUNT, cars)


def lmu_data(game_version=1):
    """LMU_Data, empty but for the game's version."""
    data = bytearray(_rf2.LMU_MAP.size)
    _I32.pack_into(data, _rf2.LMU_GAME_VERSION, game_version)
    return data


def lmu_player(data, index, has_vehicle=1):
    data[_rf2.LMU_PLAYER_INDEX] = index
    data[_rf2.LMU_PLAYER_HAS_VEHICLE] = has_vehicle


def r3e_map(layout=_r3e.LAYOUT_35, *, major=3, minor=5, paused=0, in_menus=0, in_replay=0,
            in_garage=0, phase=5, in_pitlane=0, yellow=0, blue=0, green=0, position=0,
            completed_laps=0, best=-1.0, previous=-1.0, current=-1.0, control=0, speed=0.0,
            rpm=0.0, max_rpm=0.0, upshift_rpm=0.0, gear=0, fuel=0.0, capacity=0.0,
            per_lap=0.0, water=0.0, abs_state=0, tc_state=0, pit_limiter=0, model_id=-1):
    """The structure in layout (by default 3.5's); rpms in rpm, written as
    the game does, in rad/s."""
    data = bytearray(layout.size)
    _struct.pack_into("<4i", data, 0, major, minor, layout.drivers_at, layout.driver_size)
    rps = 1.0 / _r3e.RAD_PER_S_TO_RPM
    for at, shape, value in (
            (layout.paused, _I32, paused), (layout.in_menus, _I32, in_menus),
            (layout.in_replay, _I32, in_replay), (layout.session_phase, _I32, phase),
            (layout.in_pitlane, _I32, in_pitlane), (layout.flags, _I32, yellow),
            (layout.flags + _r3e.BLUE, _I32, blue), (layout.flags + _r3e.GREEN, _I32, green),
            (layout.position, _I32, position),
            (layout.position + _r3e.COMPLETED_LAPS, _I32, completed_laps),
            (layout.lap_best, _F32, best), (layout.lap_previous, _F32, previous),
            (layout.lap_current, _F32, current), (layout.control, _I32, control),
            (layout.control + _r3e.SPEED, _F32, speed),
            (layout.control + _r3e.ENGINE_RPS, _F32, rpm * rps),
            (layout.control + _r3e.MAX_RPS, _F32, max_rpm * rps),
            (layout.control + _r3e.UPSHIFT_RPS, _F32, upshift_rpm * rps),
            (layout.control + _r3e.GEAR, _I32, gear), (layout.fuel_left, _F32, fuel),
            (layout.fuel_left + _r3e.FUEL_CAPACITY, _F32, capacity),
            (layout.fuel_left + _r3e.FUEL_PER_LAP, _F32, per_lap),
            (layout.engine_temp, _F32, water), (layout.aids, _I32, abs_state),
            (layout.aids + _r3e.TC, _I32, tc_state), (layout.pit_limiter, _I32, pit_limiter)):
        shape.pack_into(data, at, value)
    if layout.in_garage is not None:
        _I32.pack_into(data, layout.in_garage, in_garage)
    if layout.vehicle_info is not None:
        _I32.pack_into(data, layout.vehicle_info + _r3e.MODEL_ID, model_id)
    return data


__all__ += ["ac_pages", "iracing_map",
            "iracing_row", "rf2_telemetry", "rf2_scoring_info", "rf2_vehicle",
            "rf2_plugin_maps", "rf2_plugin_version", "rf2_plugin_counts", "lmu_data",
            "lmu_player", "r3e_map"]
