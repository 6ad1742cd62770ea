"""The display policy: telemetry record and clock in, board image out."""
from dataclasses import replace

import pytest

import bridge_support  # noqa: F401  (puts the repository on sys.path)
from slif1dash import config, model as m
from slif1dash.policy import BLANK, compose, fit, lap_time_text

NOW = 100.0
DEFAULTS = config.defaults()
DRIVING = m.Telemetry(game="outgauge", car_id="XRT", state=m.RUNNING, gear=3, rpm=3000.0,
                      speed=25.0, lap_time_current=83.45)


def show(settings=DEFAULTS, learned=None, now=NOW, last=NOW - 0.1, **fields):
    return compose(replace(DRIVING, **fields), now, settings, learned, last)


def lit(image):
    return sum(image.rpm)


# Redline 10,000: LED 1 at 7,500 rpm, all 15 (the shift point) at 9,700.
@pytest.mark.parametrize("rpm, count", [
    (0, 0), (7499, 0), (7500, 1), (7657, 1), (7658, 2), (8600, 8), (9699, 14), (9700, 15),
    (float("nan"), 0), (-500, 0), (1e9, 0), (None, 0),
])
def test_rpm_leds_light_linearly_to_the_shift_point(rpm, count):
    image = show(rpm=rpm, redline=10000.0)
    assert lit(image) == count
    assert image.rpm == (1,) * count + (0,) * (15 - count)


@pytest.mark.parametrize("lamp, rpm, learned, lit_count, at_shift", [
    (True, 3000.0, None, 15, True),       # the game's shift lamp: shift now, redline or not
    (True, 3000.0, 8000.0, 15, True),
    (False, 6000.0, 8000.0, 1, False),    # off: the learned redline's scale
    (False, 7900.0, 8000.0, 15, True),    # and its shift point
    (None, 7900.0, 8000.0, 15, True),     # a car without the lamp
])
def test_game_shift_lamp(lamp, rpm, learned, lit_count, at_shift):
    image = show(rpm=rpm, shift_light=lamp, learned=learned, now=100.0)
    assert (lit(image), image.gear_point) == (lit_count, at_shift)


def test_game_shift_lamp_gives_way_to_configured_and_linear():
    linear = replace(DEFAULTS, rev_lights="linear")
    assert not show(linear, rpm=3000.0, shift_light=True, learned=8000.0).gear_point


@pytest.mark.parametrize("redline", [4020.0, 6148.0, 13372.0, 19996.0])
def test_thresholds_hold_for_any_redline(redline):
    # Exactly 75% lights LED 1 and exactly 97% is the shift point, however
    # the redline's shares round.
    assert lit(show(rpm=redline * 0.75, redline=redline)) == 1
    assert lit(show(rpm=redline * 0.75 * 0.9999, redline=redline)) == 0
    for rpm in (redline * 0.97, redline * 97 / 100):
        assert show(rpm=rpm, redline=redline, now=100.0).gear_point


@pytest.mark.parametrize("fields, learned, count", [
    (dict(redline=10000.0), 8000.0, 8),        # the game's redline wins over the learned one
    (dict(), 10000.0, 8),                      # learned
    (dict(redline_hint=10000.0), None, 8),     # the hint until one is learned,
    (dict(redline_hint=10000.0), 9000.0, 14),  # then the learned one, below the hint too
    (dict(redline_hint=9000.0), 10000.0, 8),
    (dict(), None, 0),                         # nothing known: no LED
    (dict(redline=float("nan")), 10000.0, 8),  # nonsense is no redline
])
def test_redline_sources(fields, learned, count):
    assert lit(show(rpm=8600.0, learned=learned, **fields)) == count


@pytest.mark.parametrize("cue, expected", [
    (0b1, (1,) + (0,) * 14),                    # bit 0 on LED 1
    (0b101, (1, 0, 1) + (0,) * 12),
    (0x7FFF | 0x18000, None),                   # bits above 15 are dropped; all 15: flashing
])
def test_game_rev_lights_are_shown_as_given(cue, expected):
    image = show(rev_lights=cue, rpm=1000.0, redline=10000.0, now=100.0)
    if expected is None:
        assert image.rpm == (1,) * 15 and image.gear_point
        assert show(rev_lights=cue, now=100.125).rpm == (0,) * 15
    else:
        assert image.rpm == expected and not image.gear_point


def test_linear_lights_when_asked_even_with_a_game_cue():
    settings = replace(DEFAULTS, rev_lights="linear")
    assert lit(show(settings, rev_lights=0b1, rpm=8600.0, redline=10000.0)) == 8


@pytest.mark.parametrize("now, on", [
    (100.0, True), (100.124, True), (100.125, False), (100.249, False), (100.25, True),
])
def test_shift_point_flashes_all_leds_at_4_hz(now, on):
    image = show(rpm=9800.0, redline=10000.0, now=now, last=now - 0.1)
    assert image.rpm == ((1,) if on else (0,)) * 15
    assert image.gear_point  # steady, not flashing


def test_flash_rate_zero_is_steady():
    settings = replace(DEFAULTS, flash_shift=0.0)
    assert all(lit(show(settings, rpm=9800.0, redline=10000.0, now=100.0 + k / 16)) == 15
               for k in range(8))


@pytest.mark.parametrize("gear, rpm, shift_rpm", [
    (1, 6400, 6500), (2, 6750, 6800), (4, 7050, 7100),   # per gear, then the car's own
    (5, 7050, 7100), (0, 7050, 7100),
])
def test_configured_shift_points_override_redlines(gear, rpm, shift_rpm):
    settings = replace(DEFAULTS, cars={"outgauge:XRT": config.CarShift(7100.0, (6500.0, 6800.0))})
    below = show(settings, gear=gear, rpm=rpm, redline=20000.0, rev_lights=0)
    at = show(settings, gear=gear, rpm=shift_rpm, redline=20000.0, rev_lights=0)
    assert 0 < lit(below) < 15 and not below.gear_point
    assert lit(at) == 15 and at.gear_point


def test_configured_shift_point_without_the_game_prefix():
    settings = replace(DEFAULTS, cars={"XRT": config.CarShift(5000.0)})
    assert show(settings, rpm=5000.0).gear_point
    assert not show(settings, rpm=5000.0, car_id="FZR").gear_point


@pytest.mark.parametrize("keys, game, car, shift", [
    (("outgauge:XRT", "XRT", "outgauge:*"), "outgauge", "XRT", 5000.0),  # "game:car" first,
    (("XRT", "outgauge:*"), "outgauge", "XRT", 6000.0),                  # then the bare id,
    (("outgauge:*",), "outgauge", "XRT", 7000.0),                        # then "game:*"
    (("outgauge:*",), "outgauge", None, 7000.0),
    (("outgauge:XRT", "XRT"), "forza", "XRT", 6000.0),  # another game's car of that name
    (("forza:XRT", "outgauge:*"), "outgauge", "XRT", 7000.0),
    (("XRT",), "outgauge", "FZR", None),
])
def test_which_configured_car_applies(keys, game, car, shift):
    values = {"outgauge:XRT": 5000.0, "forza:XRT": 5000.0, "XRT": 6000.0, "outgauge:*": 7000.0}
    settings = replace(DEFAULTS, cars={key: config.CarShift(values[key]) for key in keys})
    assert settings.shift_rpm(game, car, 3) == shift


@pytest.mark.parametrize("gear, shown", [
    (-1, "r"), (0, "-"), (1, "1"), (9, "9"), (10, " "), (-2, " "), (None, " "),
    (float("nan"), " "), (2.5, " "), (True, " "),
])
def test_gear_digit(gear, shown):
    assert show(gear=gear).gear == shown


@pytest.mark.parametrize("speed, unit, setting, text", [
    (25.0, None, "game", "  90"),          # km/h when the game does not say
    (25.0, m.MPH, "game", "  56"),
    (25.0, m.MPH, "kmh", "  90"),
    (25.0, m.KMH, "mph", "  56"),
    (0.0, None, "game", "   0"),
    (-10.0, None, "game", "  36"),         # reversing
    (0.138, None, "game", "   0"),
    (0.139, None, "game", "   1"),         # 0.5 km/h rounds up
    (5000.0, None, "game", "9999"),
    (None, None, "game", "    "),
    (float("inf"), None, "game", "    "),
    (1e308, None, "game", "    "),          # finite, but infinite in km/h
])
def test_left_panel_speed(speed, unit, setting, text):
    settings = replace(DEFAULTS, speed_unit=setting)
    assert show(settings, speed=speed, speed_unit=unit).left == text


@pytest.mark.parametrize("seconds, text", [
    (0.0, "0:00.0"),
    (83.45, "1:23.4"),        # cut, not rounded
    (83.4, "1:23.4"),         # 83.4 is 83.39999... in binary
    (59.99, "0:59.9"),
    (599.99, "9:59.9"),
    (600.0, "10:00"),
    (3599.9, "59:59"),
    (5999.9, "99:59"),
    (6000.0, "--:--"),
    (1e308, "--:--"),
    (None, ""),
    (-1.0, ""),
    (float("nan"), ""),
])
def test_lap_time_text(seconds, text):
    assert lap_time_text(seconds, allow_zero=True) == text


def test_right_panel_is_the_current_lap_then_the_rpm():
    assert show(lap_time_current=83.45).right == "1:23.4"
    assert show(lap_time_current=None).right == "3000"
    assert show(lap_time_current=None, rpm=None).right == "    "


@pytest.mark.parametrize("panel, fields, text", [
    ("lap_last", dict(lap_time_last=95.07), "1:35.0"),
    ("lap_best", dict(lap_time_best=0.0), "    "),     # no best lap yet
    ("position", dict(position=3), "   3"),
    ("lap_number", dict(lap_number=12), "  12"),
    ("fuel", dict(fuel=42.57), " 42.5"),
    ("fuel", dict(fuel=5.0), "  5.0"),
    ("fuel", dict(fuel=1234.5), "1234"),
    ("fuel_laps", dict(fuel_laps=3.25), "  3.2"),
    ("rpm", dict(rpm=7543.9), "7543"),
    ("rpm", dict(rpm=12560.0), " 12.5"),
    ("gear", dict(gear=-1), "   r"),
    ("blank", dict(), "    "),
])
def test_other_panel_contents(panel, fields, text):
    assert show(replace(DEFAULTS, right_panel=panel), **fields).right == text


@pytest.mark.parametrize("text, fitted", [
    ("", "    "), ("7", "   7"), ("1:23.4", "1:23.4"), ("12.5", " 12.5"), ("12345", "----"),
])
def test_fit_counts_digit_positions_not_points(text, fitted):
    assert fit(text) == fitted


@pytest.mark.parametrize("fields, leds", [
    (dict(), (0, 0, 0, 0, 0, 0)),
    (dict(pit_limiter=True), (1, 0, 0, 0, 0, 0)),
    (dict(tc_active=True, abs_active=True), (0, 1, 1, 0, 0, 0)),
    (dict(fuel_laps=1.9), (0, 0, 0, 1, 0, 0)),
    (dict(fuel_laps=2.0, fuel_fraction=0.01), (0, 0, 0, 0, 0, 0)),   # laps come first
    (dict(fuel_fraction=0.09), (0, 0, 0, 1, 0, 0)),
    (dict(fuel_fraction=0.10), (0, 0, 0, 0, 0, 0)),
    (dict(low_fuel=True), (0, 0, 0, 1, 0, 0)),                        # the game's own lamp
    (dict(race_flag=m.FLAG_YELLOW), (0, 0, 0, 0, 1, 0)),
    (dict(race_flag=m.FLAG_BLUE), (0, 0, 0, 0, 1, 0)),
    (dict(race_flag=m.FLAG_GREEN), (0, 0, 0, 0, 0, 0)),
    (dict(engine_warning=True), (0, 0, 0, 0, 0, 1)),
    (dict(pit_limiter=1, tc_active="yes"), (0, 0, 0, 0, 0, 0)),       # only True lights
])
def test_warning_leds(fields, leds):
    assert show(**fields).warning == leds


def test_warning_assignment_and_flash_rate_are_settings():
    settings = replace(DEFAULTS, warning_leds=("none",) * 5 + ("pit_limiter",),
                       flash_warning={"pit_limiter": 2.0})
    assert show(settings, pit_limiter=True, now=100.0).warning == (0,) * 5 + (1,)
    assert show(settings, pit_limiter=True, now=100.25).warning == (0,) * 6


@pytest.mark.parametrize("state, last, blank", [
    (m.RUNNING, NOW - 1.99, False),
    (m.RUNNING, NOW - 2.0, True),          # two seconds of silence
    (m.RUNNING, None, True),               # nothing received yet
    (m.PAUSED, NOW, True),
    (m.MENU, NOW, True),
    (None, NOW, False),                    # a game that does not say is running
])
def test_blank_display(state, last, blank):
    image = show(state=state, last=last, pit_limiter=True)
    assert (image == BLANK) is blank


def test_blank_after_is_a_setting():
    settings = replace(DEFAULTS, blank_after=0.5)
    assert show(settings, last=NOW - 0.5) == BLANK


def test_blank_image_is_what_a_blank_board_shows():
    assert BLANK.rpm == (0,) * 15 and BLANK.warning == (0,) * 6
    assert (BLANK.gear, BLANK.left, BLANK.right) == (" ", "    ", "    ")
