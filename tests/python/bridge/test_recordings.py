"""The bundled demo recordings: reproducible, and a whole lap in every format."""
import gzip

import pytest

import parser_support  # noqa: F401  (puts the repository on sys.path)
from slif1dash import model as m
from slif1dash import record, recordings
from slif1dash.games import FORMATS, identify
from slif1dash.recordings import generate


def test_generator_reproduces_the_bundled_files(tmp_path):
    # Compared uncompressed: another zlib may pack the same lap differently.
    generate.generate(str(tmp_path))
    for game in recordings.GAMES:
        with gzip.open(str(tmp_path / (game + ".rec.gz"))) as made, \
                gzip.open(recordings.path(game)) as bundled:
            # A difference means the generator or a layout it writes with
            # has changed: find which, and whether the change is right.
            assert made.read() == bundled.read(), \
                "%s.rec.gz differs from what the generator makes now: a layout or the " \
                "generated lap changed" % game


def replay(game):
    """Every model the recording goes through, with the time it arrived."""
    with open(recordings.path(game), "rb") as stream:
        name, entries = record.read(stream)
        assert name == game
        telemetry = m.Telemetry(game=name)
        timeline = []
        for entry in entries:
            if FORMATS[game].shared is None:
                assert entry.port == FORMATS[game].port
                assert identify(entry.datagram, entry.port) == game
            else:
                assert (entry.game, entry.port) == (game, 0)
            telemetry = telemetry.apply(FORMATS[game].parse(entry.datagram, telemetry))
            timeline.append((entry.time, telemetry))
    return timeline


@pytest.fixture(scope="module", params=recordings.GAMES)
def timeline(request):
    return request.param, replay(request.param)


def seen(timeline, field):
    return {getattr(t, field) for _, t in timeline}


def test_a_lap_of_about_a_minute(timeline):
    game, timeline = timeline
    assert 60.0 <= timeline[-1][0] <= 90.0
    # Driving nearly all of it (OutGauge says nothing of the game's state).
    driving = [t for _, t in timeline if t.state not in (m.PAUSED, m.MENU)]
    assert len(driving) > 0.9 * len(timeline)
    top = max(t.rpm or 0.0 for _, t in timeline)
    gears = seen(timeline, "gear") - {None}
    assert max(gears) >= 5 and {1, 2, 3} <= gears
    assert max(t.speed or 0.0 for _, t in timeline) > 50.0
    redline = generate.RECORDINGS[game][0].redline
    assert all(abs(t.redline - redline) < 1.0 for _, t in timeline if t.redline is not None)
    # Upshifts just short of the redline, one on the limiter: the shift lights
    # get their moment. (Codemasters' rad/s loses a hair on the way back.)
    assert 0.97 * redline <= top <= redline * (1.0 + 1e-6)
    limited = [time for time, t in timeline if t.rpm is not None and t.rpm >= redline * 0.999]
    assert limited and limited[-1] - limited[0] >= 0.75


def test_what_each_format_shows_of_the_lap(timeline):
    game, timeline = timeline
    has = {
        "f1": ("pit_limiter", "in_pit", "race_flag", "fuel_laps", "lap_time_last",
               "lap_time_best", "rev_lights", "speed_unit", "position"),
        "outgauge": ("pit_limiter", "low_fuel", "shift_light", "tc_active", "abs_active"),
        "forza": ("lap_time_last", "lap_time_best", "position", "fuel_fraction"),
        "pcars2": ("pit_limiter", "in_pit", "lap_time_last", "position", "fuel_fraction"),
        "codemasters": ("lap_time_current", "position"),
        "gt7": ("lap_time_last", "lap_time_best", "rev_lights", "fuel_fraction", "tc_active",
                "position", "car_id"),
        "ac-udp": ("pit_limiter", "in_pit", "abs_active", "tc_active", "lap_time_last",
                   "lap_time_best", "car_id"),
        "wrc": ("rev_lights", "idle_rpm", "gear_count", "lap_time_current"),
        "rbr": ("lap_time_current",),
        "ac": ("pit_limiter", "in_pit", "lap_time_last", "lap_time_best", "position",
               "fuel_fraction", "car_id"),
        "acc": ("pit_limiter", "in_pit", "race_flag", "tc_active", "abs_active", "fuel_laps",
                "lap_time_last", "position", "car_id"),
        "iracing": ("rev_lights", "pit_limiter", "in_pit", "abs_active", "race_flag",
                    "speed_unit", "idle_rpm", "gear_count", "lap_time_last", "position",
                    "fuel_fraction", "car_id"),
        "rf2": ("pit_limiter", "in_pit", "race_flag", "gear_count", "lap_time_last", "position",
                "fuel_fraction", "car_id"),
        "lmu": ("pit_limiter", "in_pit", "race_flag", "gear_count", "lap_time_last", "position",
                "fuel_fraction", "car_id"),
        "r3e": ("rev_lights", "pit_limiter", "in_pit", "abs_active", "tc_active", "race_flag",
                "fuel_laps", "lap_time_last", "position", "car_id"),
    }[game]
    for field in has:
        assert seen(timeline, field) - {None, False, 0}, field
    if "pit_limiter" in has:
        on = [time for time, t in timeline if t.pit_limiter]
        assert on and on[-1] - on[0] > 3.0
    if "race_flag" in has:
        assert m.FLAG_YELLOW in seen(timeline, "race_flag")
    if game == "f1":
        assert min(seen(timeline, "fuel_laps") - {None}) < 2.0
    else:
        fractions = seen(timeline, "fuel_fraction") - {None}
        assert not fractions or min(fractions) < 0.10 < max(fractions)
    currents = [t.lap_time_current for _, t in timeline if t.lap_time_current is not None]
    assert not currents or max(currents) > 55.0
