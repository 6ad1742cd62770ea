"""Packets built from the documented layouts, for tests and the demo recordings.

Each builder takes the packet's own values (raw, in the game's units and
encodings, e.g. OutGauge gear 2 for first) as keywords and returns bytes of
the exact size of the chosen variant. Fields a builder does not name are 0.
The layouts are the parsers' own Struct objects, so a layout lives once.
"""

from . import codemasters as _codemasters
from . import f1 as _f1
from . import forza as _forza
from . import outgauge as _outgauge
from . import pcars2 as _pcars2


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
