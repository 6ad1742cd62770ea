"""The telemetry parsers against packets built from the documented layouts."""
import math
import struct

import pytest

from parser_support import (CODEMASTERS_DOCUMENTED_SIZE, F1_DOCUMENTED_SIZES,
                            FORZA_DOCUMENTED_SIZES, OUTGAUGE_DOCUMENTED_SIZES,
                            PCARS2_DOCUMENTED_SIZES, insane_fields)
from slif1dash import model as m
from slif1dash.games import FORMATS, f1, identify, outgauge, pcars2, synth

NAN = float("nan")
INF = float("inf")
EMPTY = m.Telemetry()
RAD_PER_S = math.pi / 30.0


def parse(game, datagram, telemetry=EMPTY):
    update = FORMATS[game].parse(datagram, telemetry)
    assert insane_fields(update) == []
    return update


def skip_reason(game, datagram, telemetry=EMPTY):
    with pytest.raises(m.Skip) as caught:
        FORMATS[game].parse(datagram, telemetry)
    return str(caught.value)


def subset(update, **expected):
    """The update's values for the expected keys, floats compared loosely."""
    got = {key: update.get(key, "<absent>") for key in expected}
    for key, value in expected.items():
        if isinstance(value, float) and isinstance(got[key], float):
            got[key] = value if math.isclose(got[key], value, rel_tol=1e-6) else got[key]
    return got == expected or got


# -- Sizes ------------------------------------------------------------------

def _built_sizes():
    cases = [("outgauge", synth.outgauge(), OUTGAUGE_DOCUMENTED_SIZES[0]),
             ("outgauge", synth.outgauge(id=7), OUTGAUGE_DOCUMENTED_SIZES[1])]
    cases += [("forza %d" % size, synth.forza(size), size) for size in FORZA_DOCUMENTED_SIZES]
    for year, sizes in F1_DOCUMENTED_SIZES.items():
        cases += [("f1 %d id %d" % (year, packet_id), synth.f1_packet(year, packet_id), size)
                  for packet_id, size in sizes.items()]
        cases += [("f1 %d telemetry" % year, synth.f1_car_telemetry(year), sizes[6]),
                  ("f1 %d status" % year, synth.f1_car_status(year), sizes[7]),
                  ("f1 %d lap data" % year, synth.f1_lap_data(year), sizes[2]),
                  ("f1 %d session" % year, synth.f1_session(year), sizes[1]),
                  ("f1 %d history" % year, synth.f1_session_history(year), sizes[11])]
    for packet_type, sizes in PCARS2_DOCUMENTED_SIZES.items():
        cases += [("pcars2 type %d" % packet_type, synth.pcars2_packet(packet_type, size), size)
                  for size in sizes]
    cases += [("pcars2 telemetry", synth.pcars2_telemetry(size), size) for size in (538, 556, 559)]
    cases += [("pcars2 timings", synth.pcars2_timings(size), size) for size in (993, 1059, 1063)]
    cases += [("pcars2 time stats", synth.pcars2_time_stats(size), size) for size in (784, 1040)]
    cases += [("pcars2 game state", synth.pcars2_game_state(), 24),
              ("codemasters", synth.codemasters(), CODEMASTERS_DOCUMENTED_SIZE)]
    return cases


@pytest.mark.parametrize("label, datagram, size", _built_sizes(), ids=lambda v: str(v)[:20])
def test_builders_make_the_documented_sizes(label, datagram, size):
    assert len(datagram) == size


def test_record_layouts_have_the_documented_sizes():
    assert (f1.HEADER.size, f1.TELEMETRY_CAR.size, f1.STATUS_CAR.size) == (29, 60, 55)
    assert (f1.LAP_CAR[2023].size, f1.LAP_CAR[2024].size, f1.LAP_CAR[2025].size) == (50, 57, 57)
    for year, sizes in F1_DOCUMENTED_SIZES.items():
        assert f1.HEADER.size + f1.CARS * f1.TELEMETRY_CAR.size + f1.TELEMETRY_TRAILER == sizes[6]
        assert f1.HEADER.size + f1.CARS * f1.STATUS_CAR.size == sizes[7]
        assert f1.HEADER.size + f1.CARS * f1.LAP_CAR[year].size + f1.LAP_TRAILER == sizes[2]
        assert f1.HEADER.size + f1.SESSION_BODY[year].size == sizes[1]
    assert f1.HISTORY_LAPS_OFFSET + f1.HISTORY_LAPS * f1.HISTORY_LAP.size == 1436
    assert [pcars2.TIMING_RECORD[size].size for size in (993, 1059, 1063)] == [30, 32, 32]
    assert pcars2.TIMINGS_HEAD.size == 33 and pcars2.TELEMETRY_HEAD.size == 46


# -- OutGauge ---------------------------------------------------------------

def test_outgauge_round_trip():
    datagram = synth.outgauge(car="XRT", gear=4, speed=41.5, rpm=6123.5, fuel=0.25,
                              flags=outgauge.OG_KM | outgauge.OG_TURBO, id=3)
    assert subset(parse("outgauge", datagram), rpm=6123.5, gear=3, speed=41.5,
                  fuel_fraction=0.25, car_id="XRT", speed_unit=m.KMH) is True


@pytest.mark.parametrize("raw, gear", [(0, -1), (1, 0), (2, 1), (7, 6), (21, 20)])
def test_outgauge_gear_is_offset_by_one(raw, gear):
    assert parse("outgauge", synth.outgauge(gear=raw))["gear"] == gear


@pytest.mark.parametrize("flags, unit", [(outgauge.OG_KM | outgauge.OG_BAR, m.KMH),
                                         (outgauge.OG_BAR, m.MPH), (0, m.MPH)])
def test_outgauge_speed_unit_follows_og_km(flags, unit):
    assert parse("outgauge", synth.outgauge(flags=flags))["speed_unit"] == unit


# Lamps: a lamp the car lacks is unknown (None), not off.
@pytest.mark.parametrize("field, bit", [
    ("shift_light", outgauge.DL_SHIFT), ("pit_limiter", outgauge.DL_PITSPEED),
    ("tc_active", outgauge.DL_TC), ("abs_active", outgauge.DL_ABS),
    ("low_fuel", outgauge.DL_FUELWARN), ("engine_warning", outgauge.DL_ENGINE),
])
def test_outgauge_lamps_count_only_where_the_car_has_them(field, bit):
    def lamp(available, lit):
        return parse("outgauge", synth.outgauge(rpm=3000.0, dash_lights=available,
                                                show_lights=lit))[field]
    others = 0xFFFF & ~(bit | outgauge.DL_OILWARN)
    assert (lamp(bit, bit), lamp(bit, 0), lamp(others, others)) == (True, False, None)


@pytest.mark.parametrize("rpm, lit, warning", [
    (3000.0, outgauge.DL_OILWARN, True),
    (0.0, outgauge.DL_OILWARN, False),  # every stopped engine lights the oil lamp
    (0.0, outgauge.DL_BATTERY, False),  # BeamNG: battery lit whenever the engine is off
    (3000.0, outgauge.DL_BATTERY, False),
    (3000.0, outgauge.DL_ENGINE | outgauge.DLF_ENGINE_SEVERE, True),
    (0.0, outgauge.DL_ENGINE, True),
])
def test_outgauge_engine_warning(rpm, lit, warning):
    available = outgauge.DL_OILWARN | outgauge.DL_BATTERY | outgauge.DL_ENGINE
    update = parse("outgauge", synth.outgauge(rpm=rpm, dash_lights=available, show_lights=lit))
    assert update["engine_warning"] is warning


def test_outgauge_lamps_lit_without_being_declared():
    # Rigs of Rods lights the full beam it never declares; severe damage
    # rides along with the engine lamp.
    ror = synth.outgauge(car="RoR", dash_lights=outgauge.DL_HANDBRAKE,
                         show_lights=outgauge.DL_FULLBEAM | outgauge.DL_HANDBRAKE, id=1)
    assert parse("outgauge", ror)["state"] == m.RUNNING
    severe = synth.outgauge(dash_lights=outgauge.DL_ENGINE,
                            show_lights=outgauge.DL_ENGINE | outgauge.DLF_ENGINE_SEVERE)
    assert parse("outgauge", severe)["engine_warning"] is True


def test_rigs_of_rods_sends_no_fuel_and_a_walking_player():
    update = parse("outgauge", synth.outgauge(car="RoR", fuel=0.0, display1="Gavril", id=1))
    assert update["fuel_fraction"] is None and update["state"] == m.RUNNING
    walking = synth.outgauge(car="RoR", display2="not in vehicle", id=1)
    assert parse("outgauge", walking) == {"state": m.MENU}
    # Elsewhere a 0 is an empty tank.
    assert parse("outgauge", synth.outgauge(car="XRT", fuel=0.0))["fuel_fraction"] == 0.0


def test_outgauge_battery_alone_is_no_engine_warning_lamp():
    update = parse("outgauge", synth.outgauge(dash_lights=outgauge.DL_BATTERY,
                                              show_lights=outgauge.DL_BATTERY))
    assert update["engine_warning"] is None


@pytest.mark.parametrize("car, display1, car_id", [
    ("XRT", "12.5 L", "XRT"),  # LFS: the display is the fuel readout, not the car
    ("beam", "", "beam"), ("", "", None),
    ("RoR", "Gavril H-Series", "RoR Gavril H-Series"), ("RoR", "", "RoR"),
    (b"\x1b[2J", "", "[2J"), (b"\xff\x00ab", "", None),
])
def test_outgauge_car_id_is_printable_text(car, display1, car_id):
    update = parse("outgauge", synth.outgauge(car=car, display1=display1))
    assert update["car_id"] == car_id


# -- F1 ---------------------------------------------------------------------

YEARS = sorted(F1_DOCUMENTED_SIZES)
DECOY_TELEMETRY = dict(speed=99, gear=1, rpm=4444, rev_lights=1)


@pytest.mark.parametrize("year", YEARS)
@pytest.mark.parametrize("player", [0, 13, 21])
def test_f1_telemetry_of_the_player_car(year, player):
    datagram = synth.f1_car_telemetry(year, player=player, speed=288, gear=7, rpm=11234,
                                      rev_lights=0xFFFF, others=DECOY_TELEMETRY)
    assert subset(parse("f1", datagram), rpm=11234.0, gear=7, speed=80.0,
                  rev_lights=0x7FFF) is True


@pytest.mark.parametrize("year", YEARS)
def test_f1_status_of_the_player_car(year):
    datagram = synth.f1_car_status(year, player=4, pit_limiter=1, fuel_in_tank=22.0,
                                   fuel_capacity=110.0, fuel_remaining_laps=1.5, max_rpm=13000,
                                   idle_rpm=4000, max_gears=8, fia_flag=3,
                                   others=dict(max_rpm=9000, fia_flag=2))
    assert subset(parse("f1", datagram), pit_limiter=True, fuel=22.0, fuel_fraction=0.2,
                  fuel_laps=1.5, redline=13000.0, idle_rpm=4000.0, gear_count=8,
                  race_flag=m.FLAG_YELLOW) is True


@pytest.mark.parametrize("year", YEARS)
def test_f1_restricted_telemetry_is_unknown_fuel(year):
    # Another driver's default "Restricted" setting sends the fuel fields as
    # 0: no reading, so no low-fuel warning and blank fuel panels.
    full = parse("f1", synth.f1_car_status(year, fuel_in_tank=50.0, fuel_capacity=110.0,
                                           fuel_remaining_laps=20.0, max_rpm=13000))
    record = EMPTY.apply(full)
    assert record.fuel == 50.0
    restricted = parse("f1", synth.f1_car_status(year, max_rpm=13000), record)
    assert subset(restricted, fuel=None, fuel_fraction=None, fuel_laps=None,
                  redline=13000.0) is True
    # Capacity 0 is the mark, whatever the other two say.
    odd = synth.f1_car_status(year, fuel_in_tank=5.0, fuel_remaining_laps=1.0)
    assert subset(parse("f1", odd), fuel=None, fuel_fraction=None, fuel_laps=None) is True


@pytest.mark.parametrize("raw, gear_count, gear", [
    (-1, None, -1), (0, None, 0), (8, None, 8), (9, None, None), (12, None, None),
    (6, 6, 6), (7, 6, None), (8, 9, 8), (-2, None, None),
])
def test_f1_gear_the_gearbox_has(raw, gear_count, gear):
    record = EMPTY.apply({"gear_count": gear_count})
    assert parse("f1", synth.f1_car_telemetry(gear=raw), record)["gear"] == gear


@pytest.mark.parametrize("year", YEARS)
def test_f1_lap_data_of_the_player_car(year):
    datagram = synth.f1_lap_data(year, player=9, last_lap_ms=83456, current_lap_ms=61234,
                                 position=3, lap_number=12, pit_status=1,
                                 others=dict(last_lap_ms=1, position=20))
    assert subset(parse("f1", datagram), lap_time_last=83.456, lap_time_current=61.234,
                  position=3, lap_number=12, in_pit=True) is True


@pytest.mark.parametrize("year", YEARS)
@pytest.mark.parametrize("units, unit", [(0, m.MPH), (1, m.KMH), (7, None)])
def test_f1_session_gives_the_speed_unit(year, units, unit):
    assert parse("f1", synth.f1_session(year, speed_units=units))["speed_unit"] == unit


@pytest.mark.parametrize("flag, race_flag", [(-1, None), (0, None), (1, m.FLAG_GREEN),
                                             (2, m.FLAG_BLUE), (3, m.FLAG_YELLOW),
                                             (4, m.FLAG_RED), (9, None)])
def test_f1_vehicle_fia_flags(flag, race_flag):
    assert parse("f1", synth.f1_car_status(fia_flag=flag))["race_flag"] == race_flag


@pytest.mark.parametrize("pit_status, in_pit", [(0, False), (1, True), (2, True), (3, None)])
def test_f1_pit_status(pit_status, in_pit):
    assert parse("f1", synth.f1_lap_data(pit_status=pit_status))["in_pit"] is in_pit


@pytest.mark.parametrize("paused, state", [(0, m.RUNNING), (1, m.PAUSED)])
def test_f1_session_pause(paused, state):
    assert parse("f1", synth.f1_session(game_paused=paused))["state"] == state


def test_f1_follows_the_spectated_car():
    session = parse("f1", synth.f1_session(is_spectating=1, spectator_index=5, player=255))
    assert session["player_index"] == 5
    spectating = EMPTY.apply(session)
    datagram = synth.f1_car_telemetry(player=5, rpm=9000, others=DECOY_TELEMETRY)
    datagram = datagram[:27] + b"\xff" + datagram[28:]  # no player car while spectating
    assert parse("f1", datagram, spectating)["rpm"] == 9000.0
    assert parse("f1", synth.f1_session(), spectating)["player_index"] is None


def test_f1_best_lap_comes_from_the_player_history():
    laps = (91000, 88500, 90250)
    mine = synth.f1_session_history(player=2, car_index=2, best_lap_number=2, lap_times_ms=laps)
    assert parse("f1", mine) == {"lap_time_best": 88.5, "sequence": 0.0}
    other = synth.f1_session_history(player=2, car_index=3, best_lap_number=1, lap_times_ms=laps)
    assert parse("f1", other) == {}
    none_yet = synth.f1_session_history(car_index=0, best_lap_number=0, lap_times_ms=(0,))
    assert parse("f1", none_yet)["lap_time_best"] is None


@pytest.mark.parametrize("year", YEARS)
def test_f1_other_known_packets_give_an_empty_update(year):
    for packet_id in set(F1_DOCUMENTED_SIZES[year]) - {1, 2, 6, 7, 11}:
        assert parse("f1", synth.f1_packet(year, packet_id, player=255)) == {}


def test_f1_sequence_is_the_session_time():
    datagram = synth.f1_car_telemetry(session_time=123.5)
    assert parse("f1", datagram)["sequence"] == 123.5


# -- Forza ------------------------------------------------------------------

@pytest.mark.parametrize("size", [311, 324, 331])
def test_forza_dash_round_trip(size):
    datagram = synth.forza(size, engine_max_rpm=8500.0, engine_idle_rpm=900.0,
                           current_engine_rpm=6250.0, car_ordinal=3021, speed=52.25, fuel=0.5,
                           best_lap=81.5, last_lap=82.25, current_lap=13.5, lap_number=4,
                           race_position=2, gear=5, timestamp_ms=5000)
    assert subset(parse("forza", datagram), state=m.RUNNING, rpm=6250.0, redline_hint=8500.0,
                  idle_rpm=900.0, car_id="3021", speed=52.25, fuel_fraction=0.5,
                  lap_time_best=81.5, lap_time_last=82.25, lap_time_current=13.5,
                  lap_number=5, position=2, gear=5, sequence=5.0) is True


def test_forza_sled_has_speed_from_velocity_and_no_laps():
    update = parse("forza", synth.forza(232, current_engine_rpm=4000.0, velocity=(3.0, 0.0, 4.0),
                                        car_ordinal=12))
    assert subset(update, rpm=4000.0, speed=5.0, car_id="12") is True
    assert update["lap_time_current"] is None and update["gear"] is None


def test_a_forza_sled_packet_leaves_no_stale_dash_values():
    dash = synth.forza(331, speed=30.0, fuel=0.5, best_lap=80.0, last_lap=81.0, current_lap=12.0,
                       lap_number=2, race_position=3, gear=4)
    record = EMPTY.apply(parse("forza", dash))
    assert (record.lap_time_last, record.gear) == (81.0, 4)
    record = record.apply(parse("forza", synth.forza(232, velocity=(0.0, 0.0, 30.0)), record))
    assert (record.speed, record.lap_time_current, record.lap_time_last, record.lap_time_best,
            record.lap_number, record.position, record.gear, record.fuel_fraction) == \
        (30.0, None, None, None, None, None, None, None)


@pytest.mark.parametrize("size", [311, 324, 331])
@pytest.mark.parametrize("current, shown", [(0.0, None), (0.1, 0.1), (75.5, 75.5)])
def test_forza_current_lap_not_started_is_blank(size, current, shown):
    # Horizon's free roam sends 0 for the whole session.
    assert parse("forza", synth.forza(size, current_lap=current))["lap_time_current"] == \
        pytest.approx(shown)


def test_forza_never_gives_a_real_redline():
    assert "redline" not in parse("forza", synth.forza(331, engine_max_rpm=8000.0))


@pytest.mark.parametrize("size", FORZA_DOCUMENTED_SIZES)
def test_forza_race_off_is_a_menu_and_nothing_else(size):
    datagram = synth.forza(size, is_race_on=0, current_engine_rpm=5000.0, speed=30.0)
    assert parse("forza", datagram) == {"state": m.MENU}


@pytest.mark.parametrize("raw, gear", [(0, -1), (1, 1), (10, 10), (11, 0), (66, 0)])
def test_forza_gear(raw, gear):
    assert parse("forza", synth.forza(gear=raw))["gear"] == gear


def test_forza_horizon_dash_block_starts_12_bytes_later():
    horizon = bytearray(synth.forza(324, speed=33.0, gear=3, race_position=7))
    horizon[232:244] = b"\x42" * 12  # the Horizon-only bytes must not leak into the dash
    assert subset(parse("forza", bytes(horizon)), speed=33.0, gear=3, position=7) is True


# -- Project CARS 2 / Automobilista 2 --------------------------------------

@pytest.mark.parametrize("size", [538, 556, 559])
def test_pcars2_telemetry_round_trip(size):
    flags = pcars2.CAR_SPEED_LIMITER | pcars2.CAR_ABS | pcars2.CAR_TCS | pcars2.CAR_ENGINE_WARNING
    datagram = synth.pcars2_telemetry(size, viewed_participant_index=6, car_flags=flags,
                                      fuel_capacity=80, fuel_level=0.25, speed=45.5, rpm=7450,
                                      max_rpm=8200, gear=4, num_gears=6)
    assert subset(parse("pcars2", datagram), player_index=6, pit_limiter=True, abs_active=True,
                  tc_active=True, engine_warning=True, fuel=20.0, fuel_fraction=0.25,
                  speed=45.5, rpm=7450.0, redline=8200.0, gear=4, gear_count=6) is True


@pytest.mark.parametrize("raw, gears, gear", [
    (0, 6, 0), (1, 6, 1), (6, 6, 6), (15, 6, -1),
    (7, 6, None),      # a gear the gearbox does not have
    (14, 0, 14),       # no gear count: any gear goes
])
def test_pcars2_gear_nibble(raw, gears, gear):
    assert parse("pcars2", synth.pcars2_telemetry(gear=raw, num_gears=gears))["gear"] == gear


def test_pcars2_flags_off():
    update = parse("pcars2", synth.pcars2_telemetry(car_flags=0x02 | 0x01 | 0x20))
    assert subset(update, pit_limiter=False, abs_active=False, tc_active=False,
                  engine_warning=False) is True


def test_pcars2_no_viewed_participant():
    update = parse("pcars2", synth.pcars2_telemetry(viewed_participant_index=-1))
    assert update["player_index"] is None


def test_pcars2_another_viewed_car_drops_the_last_ones_times():
    viewing = EMPTY.apply({"player_index": 3, "position": 4, "lap_time_current": 65.4,
                           "lap_time_best": 80.0, "car_id": "12"})
    for index in (-1, 5):
        update = parse("pcars2", synth.pcars2_telemetry(viewed_participant_index=index), viewing)
        record = viewing.apply(update)
        assert (record.position, record.lap_time_current, record.lap_time_best,
                record.car_id) == (None, None, None, None)
    same = parse("pcars2", synth.pcars2_telemetry(viewed_participant_index=3), viewing)
    assert viewing.apply(same).lap_time_best == 80.0


@pytest.mark.parametrize("flags, damage, warning", [
    (0, 0, False), (pcars2.CAR_ENGINE_WARNING, 0, True), (0, 1, True), (0, 255, True),
])
def test_pcars2_engine_warning_or_damage(flags, damage, warning):
    datagram = synth.pcars2_telemetry(car_flags=flags, engine_damage=damage)
    assert parse("pcars2", datagram)["engine_warning"] is warning


def test_automobilista2_player_car_has_no_vehicle_index():
    datagram = synth.pcars2_timings(participant=2, car_index=0xFFFF)
    assert parse("pcars2", datagram, EMPTY.apply({"player_index": 2}))["car_id"] is None


@pytest.mark.parametrize("size", [993, 1059, 1063])
def test_pcars2_timings_of_the_viewed_participant(size):
    decoy = dict(race_position=9, pit_mode=0, current_lap=1, current_time=1.0)
    datagram = synth.pcars2_timings(size, participant=11, race_position=4, pit_mode=2,
                                    car_index=0x8000 | 321, current_lap=7, current_time=47.25,
                                    others=decoy)
    viewing = EMPTY.apply({"player_index": 11})
    assert parse("pcars2", datagram, viewing) == {"position": 4, "in_pit": True, "car_id": "321",
                                                  "lap_number": 7, "lap_time_current": 47.25}
    # Before any telemetry packet said which car is viewed there is nothing to read.
    assert parse("pcars2", datagram, EMPTY) == {}


@pytest.mark.parametrize("current, shown", [(0.0, None), (-1.0, None), (0.05, 0.05)])
def test_pcars2_current_lap_not_started_is_blank(current, shown):
    datagram = synth.pcars2_timings(participant=3, current_time=current)
    update = parse("pcars2", datagram, EMPTY.apply({"player_index": 3}))
    assert update["lap_time_current"] == pytest.approx(shown)


@pytest.mark.parametrize("size", [784, 1040])
def test_pcars2_time_stats_of_the_viewed_participant(size):
    datagram = synth.pcars2_time_stats(size, participant=31, fastest_lap_time=79.5,
                                       last_lap_time=80.25,
                                       others=dict(fastest_lap_time=1.0, last_lap_time=2.0))
    viewing = EMPTY.apply({"player_index": 31})
    assert parse("pcars2", datagram, viewing) == {"lap_time_best": 79.5, "lap_time_last": 80.25}
    unset = synth.pcars2_time_stats(size, participant=31, fastest_lap_time=-1.0)
    assert parse("pcars2", unset, viewing)["lap_time_best"] is None


@pytest.mark.parametrize("offset", [14, 15])
@pytest.mark.parametrize("game_state, state", [(1, m.MENU), (2, m.RUNNING), (3, m.PAUSED),
                                               (4, m.PAUSED), (6, m.MENU)])
def test_pcars2_game_state_at_either_offset(offset, game_state, state):
    datagram = synth.pcars2_game_state(game_state, 5, state_offset=offset)
    assert parse("pcars2", datagram) == {"state": state}


@pytest.mark.parametrize("packet_type", [1, 2, 8])
def test_pcars2_other_known_packets_give_an_empty_update(packet_type):
    for size in PCARS2_DOCUMENTED_SIZES[packet_type]:
        assert parse("pcars2", synth.pcars2_packet(packet_type, size)) == {}


# -- Codemasters extradata ---------------------------------------------------

DRIVING = dict(max_rpm=7000 * RAD_PER_S, idle_rpm=1000 * RAD_PER_S, max_gears=6)


def test_codemasters_round_trip():
    datagram = synth.codemasters(run_time=100.5, lap_time=42.25, speed=27.5, gear=3,
                                 current_lap=2, engine_rate=5500 * RAD_PER_S, race_position=4,
                                 last_lap_time=95.5, **DRIVING)
    assert subset(parse("codemasters", datagram), state=m.RUNNING, sequence=100.5,
                  lap_time_current=42.25, speed=27.5, gear=3, lap_number=3, position=4,
                  lap_time_last=95.5, gear_count=6) is True
    update = parse("codemasters", datagram)
    # rad/s, not rpm/10: x10 would be 4.7 % high.
    assert round(update["rpm"]) == 5500 and round(update["redline"]) == 7000
    assert round(update["idle_rpm"]) == 1000
    assert update["car_id"] == "7000-1000-6"


@pytest.mark.parametrize("raw, gears, gear", [
    (-1.0, 6, -1),  # DiRT Rally 2.0
    (10.0, 6, -1),  # DiRT Rally
    (10.0, 12, 10),
    (0.0, 6, 0), (1.0, 6, 1), (5.9999, 6, 6), (NAN, 6, None), (INF, 6, None), (99.0, 6, None),
    (7.0, 6, None), (-3.0, 6, None),  # gears the gearbox does not have
])
def test_codemasters_gear(raw, gears, gear):
    datagram = synth.codemasters(gear=raw, **dict(DRIVING, max_gears=gears))
    assert parse("codemasters", datagram)["gear"] == gear


@pytest.mark.parametrize("max_rpm, idle_rpm", [(0.0, 0.0), (0.0, 100.0), (NAN, 0.0), (-5.0, 0.0)])
def test_codemasters_not_driving_is_a_menu(max_rpm, idle_rpm):
    datagram = synth.codemasters(max_rpm=max_rpm, idle_rpm=idle_rpm, engine_rate=300.0, speed=9.0)
    assert parse("codemasters", datagram) == {"state": m.MENU}


def test_codemasters_pause_is_the_same_packet_with_the_clock_running():
    def drive(record, run_time, **values):
        return record.apply(parse("codemasters", synth.codemasters(run_time=run_time, **values),
                                  record))

    moving = dict(DRIVING, engine_rate=5000 * RAD_PER_S, speed=20.0, lap_time=30.0, gear=3)
    record = drive(EMPTY, 100.0, **moving)
    assert record.state == m.RUNNING
    for run_time in (100.5, 101.0):      # paused: only the run time moves
        record = drive(record, run_time, **moving)
        assert record.state == m.PAUSED
    record = drive(record, 101.02, **dict(moving, lap_time=30.02, speed=20.1))
    assert record.state == m.RUNNING
    # Standing at the start, idling at one steady rpm, is no pause.
    standing = dict(moving, speed=0.0, lap_time=0.0)
    record = drive(drive(EMPTY, 5.0, **standing), 5.5, **standing)
    assert record.state == m.RUNNING


def test_codemasters_circuit_fuel_only_when_the_game_fills_it():
    rally = parse("codemasters", synth.codemasters(**DRIVING))
    assert subset(rally, fuel=None, fuel_fraction=None, in_pit=None) is True
    filled = synth.codemasters(fuel_in_tank=30.0, fuel_capacity=120.0, in_pit=1.0, **DRIVING)
    assert subset(parse("codemasters", filled), fuel=30.0, fuel_fraction=0.25, in_pit=True) is True


def test_codemasters_rally_datagrams_clear_fuel_an_earlier_one_set():
    # GRID, or one damaged datagram, fills the circuit fields; the rally
    # datagrams after it must not keep the low-fuel LED lit.
    low = synth.codemasters(fuel_in_tank=3.0, fuel_capacity=120.0, in_pit=1.0, **DRIVING)
    record = EMPTY.apply(parse("codemasters", low))
    assert (record.fuel, record.in_pit) == (3.0, True)
    record = record.apply(parse("codemasters", synth.codemasters(**DRIVING), record))
    assert (record.fuel, record.fuel_fraction, record.in_pit) == (None, None, None)


# -- Datagrams that are skipped ---------------------------------------------

def _with(datagram, offset, fmt, *values):
    packet = bytearray(datagram)
    struct.pack_into(fmt, packet, offset, *values)
    return bytes(packet)


TELEMETRY_2025 = synth.f1_car_telemetry(2025)
SKIPPED = [
    ("outgauge", b"", "truncated"),
    ("outgauge", synth.outgauge()[:91], "truncated"),
    ("outgauge", synth.outgauge() + b"\0", "wrong size"),
    ("outgauge", synth.outgauge(id=1) + b"\0", "wrong size"),
    ("outgauge", b"BNG1" + bytes(84), "truncated"),  # BeamNG MotionSim on the same port
    ("f1", TELEMETRY_2025[:28], "truncated"),
    ("f1", TELEMETRY_2025[:-1], "truncated"),
    ("f1", TELEMETRY_2025 + b"\0", "wrong size"),
    ("f1", _with(TELEMETRY_2025, 0, "<H", 2022), "unknown packet format"),
    ("f1", _with(TELEMETRY_2025, 0, "<H", 2026), "unknown packet format"),
    ("f1", synth.f1_packet(2025, 15)[:6] + b"\x10" + synth.f1_packet(2025, 15)[7:],
     "unknown packet id"),
    ("f1", _with(synth.f1_packet(2025, 15), 0, "<H", 2023), "unknown packet id"),
    ("f1", _with(synth.f1_lap_data(2024), 0, "<H", 2023), "wrong size"),
    ("f1", _with(synth.f1_session(2023), 0, "<H", 2025), "truncated"),
    ("f1", synth.f1_car_telemetry(player=22), "player index out of range"),
    ("f1", synth.f1_car_status(player=255), "player index out of range"),
    ("f1", synth.f1_lap_data(player=200), "player index out of range"),
    ("forza", synth.forza(232)[:231], "truncated"),
    ("forza", synth.forza(331) + b"\0", "wrong size"),
    ("forza", bytes(300), "wrong size"),
    ("pcars2", bytes(11), "truncated"),
    ("pcars2", synth.pcars2_telemetry(538)[:537], "truncated"),
    ("pcars2", synth.pcars2_telemetry(559) + b"\0", "wrong size"),
    ("pcars2", synth.pcars2_telemetry(538) + bytes(5), "wrong size"),
    ("pcars2", synth.pcars2_timings(1063)[:1000], "wrong size"),
    ("pcars2", _with(bytes(24), 10, "<B", 5), "unknown packet type"),
    ("pcars2", _with(bytes(1500), 10, "<B", 9), "unknown packet type"),
    ("codemasters", synth.codemasters()[:263], "truncated"),
    ("codemasters", synth.codemasters() + bytes(4), "wrong size"),
    ("codemasters", bytes(256), "truncated"),  # a lower extradata level
    # OutGauge has no header: a value no car sends makes the datagram noise.
    ("outgauge", synth.outgauge(rpm=NAN), "garbage"),
    ("outgauge", synth.outgauge(rpm=-800.0), "garbage"),
    ("outgauge", synth.outgauge(rpm=1e12), "garbage"),
    ("outgauge", synth.outgauge(speed=INF), "garbage"),
    ("outgauge", synth.outgauge(speed=3e38), "garbage"),
    ("outgauge", synth.outgauge(speed=-72.0), "garbage"),  # showed as 162 mph
    ("outgauge", synth.outgauge(fuel=NAN), "garbage"),
    ("outgauge", synth.outgauge(fuel=1.7), "garbage"),
    ("outgauge", synth.outgauge(fuel=-0.5), "garbage"),
    ("outgauge", synth.outgauge(throttle=1.5), "garbage"),
    ("outgauge", synth.outgauge(brake=-0.2), "garbage"),
    ("outgauge", synth.outgauge(clutch=NAN), "garbage"),
    ("outgauge", synth.outgauge(gear=22), "garbage"),
    ("outgauge", synth.outgauge(gear=255), "garbage"),
    ("outgauge", synth.outgauge(dash_lights=0, show_lights=outgauge.DL_TC), "garbage"),
    ("outgauge", synth.outgauge(dash_lights=outgauge.DL_ABS,
                                show_lights=outgauge.DL_ABS | outgauge.DL_PITSPEED), "garbage"),
]


@pytest.mark.parametrize("game", sorted(FORMATS))
@pytest.mark.parametrize("datagram", [b"", b"\0", b"hello, world", bytes(range(256)) * 3])
def test_garbage_is_skipped(game, datagram):
    assert skip_reason(game, datagram)


@pytest.mark.parametrize("game, datagram, reason", SKIPPED,
                         ids=["%s-%d-%s" % (g, len(d), r) for g, d, r in SKIPPED])
def test_datagrams_that_are_skipped(game, datagram, reason):
    assert skip_reason(game, datagram) == reason


def _noise(size, seed, fixed=()):
    """Seeded random bytes of a format's size, with some bytes set as a header would be."""
    import random
    packet = bytearray(random.Random(seed).getrandbits(8 * size).to_bytes(size, "little"))
    for offset, value in fixed:
        packet[offset] = value
    return bytes(packet)


# Noise of exactly a known size: without a header to check, the floats tell.
NOISE = [("forza", size, ()) for size in (232, 311, 324, 331)] + [
    ("outgauge", 92, ()), ("outgauge", 96, ()),
    ("forza", 324, ((0, 1), (1, 0), (2, 0), (3, 0))),       # even with IsRaceOn 1
    ("pcars2", 538, ((10, 0),)), ("pcars2", 559, ((10, 0),)),
    ("codemasters", 264, ()),
]


@pytest.mark.parametrize("game, size, fixed", NOISE)
def test_noise_of_a_known_size_is_skipped(game, size, fixed):
    for seed in range(200):
        assert skip_reason(game, _noise(size, seed, fixed)) == "garbage", seed


def test_a_broken_float_or_two_is_no_noise():
    datagram = synth.codemasters(engine_rate=NAN, tyre_pressure_fl=INF, speed=3e38, **DRIVING)
    assert identify(datagram, 20777) == "codemasters"
    assert subset(parse("codemasters", datagram), rpm=None, speed=None, gear=0) is True


# -- Nonsense of a known size ----------------------------------------------

NONSENSE = [
    ("outgauge", synth.outgauge(speed=-12.0, fuel=1.0005), dict(speed=12.0, fuel_fraction=1.0)),
    ("outgauge", synth.outgauge(fuel=-0.0005), dict(fuel_fraction=0.0)),
    ("f1", synth.f1_car_telemetry(speed=65535, gear=-7, rpm=65535),
     dict(speed=None, gear=None, rpm=None)),
    ("f1", synth.f1_car_telemetry(gear=100), dict(gear=None)),
    ("f1", synth.f1_car_status(fuel_in_tank=NAN, fuel_capacity=0.0, fuel_remaining_laps=-INF,
                               max_rpm=0, idle_rpm=65535, max_gears=0, pit_limiter=7),
     dict(fuel=None, fuel_fraction=None, fuel_laps=None, redline=None, idle_rpm=None,
          gear_count=None, pit_limiter=None)),
    # A tank below empty is no reading at all, not an empty tank; laps
    # below 0 are how the game says the fuel will not last the race.
    ("f1", synth.f1_car_status(fuel_in_tank=-3.0, fuel_capacity=110.0, fuel_remaining_laps=-0.4),
     dict(fuel=None, fuel_fraction=None, fuel_laps=0.0)),
    ("f1", synth.f1_car_status(fuel_in_tank=-0.0001, fuel_capacity=110.0, fuel_remaining_laps=0.0),
     dict(fuel=0.0, fuel_fraction=0.0, fuel_laps=0.0)),
    ("f1", synth.f1_lap_data(last_lap_ms=0, current_lap_ms=0xFFFFFFFF, position=0, lap_number=0),
     dict(lap_time_last=None, lap_time_current=None, position=None, lap_number=None)),
    ("f1", synth.f1_session(session_time=NAN), dict(sequence=None)),
    ("forza", synth.forza(331, current_engine_rpm=NAN, engine_max_rpm=-1.0, speed=-INF,
                          current_lap=-3.0, last_lap=NAN, best_lap=INF, fuel=NAN,
                          race_position=0, lap_number=65535),
     dict(rpm=None, redline_hint=None, speed=None, lap_time_current=None, lap_time_last=None,
          lap_time_best=None, fuel_fraction=None, position=None, lap_number=None)),
    # Below empty is no reading: it must not light the low-fuel LED.
    ("forza", synth.forza(311, fuel=-1.0), dict(fuel_fraction=None)),
    ("pcars2", synth.pcars2_telemetry(fuel_level=-1.0, fuel_capacity=60),
     dict(fuel=None, fuel_fraction=None)),
    ("codemasters", synth.codemasters(fuel_in_tank=-5.0, fuel_capacity=60.0, **DRIVING),
     dict(fuel=None, fuel_fraction=None)),
    ("forza", synth.forza(232, velocity=(NAN, 0.0, 0.0)), dict(speed=None)),
    ("forza", synth.forza(232, velocity=(3e38, 3e38, 0.0)), dict(speed=None)),
    ("pcars2", synth.pcars2_telemetry(speed=NAN, fuel_level=INF, rpm=65535, max_rpm=0,
                                      viewed_participant_index=40),
     dict(speed=None, fuel_fraction=1.0, rpm=None, redline=None, player_index=None)),
    ("codemasters", synth.codemasters(engine_rate=-50.0, speed=NAN, lap_time=-1.0,
                                      race_position=-3.0, current_lap=INF, last_lap_time=NAN,
                                      idle_rpm=INF, max_gears=NAN, max_rpm=700.0),
     dict(rpm=None, speed=None, lap_time_current=None, position=None, lap_number=None,
          lap_time_last=None, idle_rpm=None, gear_count=None)),
]


@pytest.mark.parametrize("game, datagram, expected", NONSENSE,
                         ids=["%s-%d" % (case[0], n) for n, case in enumerate(NONSENSE)])
def test_nonsense_values_are_dropped_or_clamped(game, datagram, expected):
    assert subset(parse(game, datagram), **expected) is True


def test_an_update_changes_a_copy_and_only_its_fields():
    before = EMPTY.apply({"rpm": 5000.0, "gear": 3})
    after = before.apply({"rpm": 6000.0, "lap_time_last": None})
    assert (before.rpm, after.rpm, after.gear, after.lap_time_last) == (5000.0, 6000.0, 3, None)
    assert after == m.Telemetry(rpm=6000.0, gear=3) and hash(after) == hash(after.apply({}))
    with pytest.raises(AttributeError):
        after.rpm = 1.0                        # still frozen
    with pytest.raises(TypeError, match="no_such_field"):
        before.apply({"rpm": 1.0, "no_such_field": 1})
