"""Argument handling and notices of the display methods. What accepted
arguments do to the report image needs a device and is checked on the wire
where one is emulated."""
import decimal

import pytest

from kvslif1_lite import kvengine
from support import NOTICE
GEAR_TYPE_ERROR = r"^set_gear - First argument must be a string or integer\.$"
INT32_MAX = 2 ** 31 - 1
INT32_MIN = -2 ** 31


class Indexable:
    def __index__(self):
        return 5


class BadTruth:
    def __bool__(self):
        raise ZeroDivisionError("no truth here")


@pytest.fixture(params=["engine", "bare"])
def any_engine(request):
    """An object with an engine, and one without: argument errors come first."""
    if request.param == "engine":
        return kvengine()
    return kvengine.__new__(kvengine)


# ------------------------------------------------------------ set_gear

@pytest.mark.parametrize("gear", [
    5.0, float("nan"), b"5", bytearray(b"5"), None, ["5"], ("5",), 5j,
    decimal.Decimal(5), Indexable(),
], ids=repr)
def test_set_gear_rejects_other_types(any_engine, gear, capfd):
    with pytest.raises(TypeError, match=GEAR_TYPE_ERROR):
        any_engine.set_gear(gear)
    assert capfd.readouterr().out == ""


@pytest.mark.parametrize("args, kwargs, error", [
    ((2 ** 40,), {}, OverflowError),
    ((-2 ** 40,), {}, OverflowError),
    ((INT32_MAX + 1,), {}, OverflowError),
    ((INT32_MIN - 1,), {}, OverflowError),
    ((2 ** 100,), {}, OverflowError),
    ((), {}, TypeError),
    ((), {"gear": "5"}, TypeError),
    (("5", True, 1), {}, TypeError),
    (("5", BadTruth()), {}, ZeroDivisionError),
], ids=["2**40", "-2**40", "int32-max+1", "int32-min-1", "2**100", "no-args",
        "keyword-only", "three-args", "bad-truth"])
def test_set_gear_argument_errors(any_engine, args, kwargs, error, capfd):
    with pytest.raises(error):
        any_engine.set_gear(*args, **kwargs)
    assert capfd.readouterr().out == ""


# ------------------------------------------------------------ the other setters

LED_METHODS = ["set_rpm_led", "set_warning_led", "set_external_led"]

BAD_LED_ARGUMENTS = [
    ((), TypeError),
    ((1,), TypeError),
    ((1, 1, 1), TypeError),
    (("1", 1), TypeError),
    ((1, "1"), TypeError),
    ((1.0, 1), TypeError),
    ((None, 1), TypeError),
    ((INT32_MAX + 1, 1), OverflowError),
    ((1, INT32_MIN - 1), OverflowError),
]

BAD_ARGUMENTS = [(method, args, error) for method in LED_METHODS
                 for args, error in BAD_LED_ARGUMENTS] + [
    ("set_brightness", (), TypeError),
    ("set_brightness", (1, 2), TypeError),
    ("set_brightness", ("255",), TypeError),
    ("set_brightness", (0.5,), TypeError),
    ("set_brightness", (2 ** 40,), OverflowError),
] + [(method, args, error) for method in ("set_left_panel", "set_right_panel")
     for args, error in [
         ((), TypeError),
         (("1", "2"), TypeError),
         ((1234,), TypeError),
         ((b"12.34",), TypeError),
         ((None,), TypeError),
         (("12\0.34",), ValueError),
         (("\ud800",), UnicodeEncodeError),
     ]] + [(method, (1,), TypeError) for method in (
         "show_me", "init", "terminate", "get_module", "get_input_data",
         "start_input_listener", "stop_input_listener")]


@pytest.mark.parametrize("method, args, error", BAD_ARGUMENTS,
                         ids=lambda value: repr(value)[:30])
def test_argument_errors(any_engine, method, args, error, capfd):
    with pytest.raises(error):
        getattr(any_engine, method)(*args)
    assert capfd.readouterr().out == ""


@pytest.mark.parametrize("method, args", [
    ("set_rpm_led", (1, 1)),
    ("set_warning_led", (1, 1)),
    ("set_external_led", (1, 1)),
    ("set_brightness", (1,)),
    ("set_left_panel", ("1",)),
    ("set_right_panel", ("1",)),
    ("get_device_info", ("version",)),
])
def test_keyword_arguments_refused_where_only_positions_count(method, args, capfd):
    with pytest.raises(TypeError, match="keyword"):
        getattr(kvengine(), method)(*args, extra=1)
    assert capfd.readouterr().out == ""


# ------------------------------------------------------------ notices

@pytest.mark.parametrize("led", list(range(-1, 14)) + [INT32_MIN, INT32_MAX])
def test_set_external_led_notice(led, capfd):
    assert kvengine().set_external_led(led, 1) is None
    expected = NOTICE if 1 <= led <= 5 or 7 <= led <= 11 else ""
    assert capfd.readouterr().out == expected


@pytest.mark.parametrize("brightness", [0, 1, 255, 256, -1, INT32_MIN, INT32_MAX])
def test_set_brightness_notice_always(brightness, capfd):
    engine = kvengine()
    assert engine.set_brightness(brightness) is None
    assert capfd.readouterr().out == NOTICE
    assert engine.get_device_info("brightness") == 255
