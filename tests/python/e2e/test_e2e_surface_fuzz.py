"""Random arguments of every kind, to every method and to the constructor, on
engines with a device, without one, and made with __new__ alone.

Every call returns what the method returns or raises one of the errors its
argument checks raise; after every call on the engine with a device, the
report show_me sends is a valid image. The number of examples is fixed by the
suite's Hypothesis profile; scripts/test prints the seed of each run.
"""
import enum

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from support import limit
from tools.vslif1 import decoder, device

from kvslif1_lite import kvengine

ENGINE_MISSING = "kvengine Not initialized!"
LED_BYTES = range(decoder.RPM_OFFSET, decoder.EXTERNAL_OFFSET)
EXTERNAL_BYTES = range(decoder.EXTERNAL_OFFSET, decoder.EXTERNAL_OFFSET + decoder.EXTERNAL_COUNT)
UNUSED_BYTES = range(37, decoder.REPORT_SIZE)


class Raised(Exception):
    """Raised by the odd argument objects themselves."""


class RaisesEverywhere:
    def __index__(self):
        raise Raised("__index__")

    def __int__(self):
        raise Raised("__int__")

    def __str__(self):
        raise Raised("__str__")

    def __bool__(self):
        raise Raised("__bool__")


class Gear(enum.IntEnum):
    REVERSE = ord("r")


class Text(str):
    def __str__(self):
        raise Raised("__str__ of a str subclass")


class Number(int):
    def __index__(self):
        raise Raised("__index__ of an int subclass")


def _text_with(alphabet):
    return st.text(alphabet=alphabet, max_size=40)


INTEGERS = st.one_of(
    st.integers(min_value=-300, max_value=300),
    st.integers(min_value=-2 ** 70, max_value=2 ** 70),
    st.sampled_from([2 ** 31 - 1, 2 ** 31, -2 ** 31, -2 ** 31 - 1, 2 ** 32, 2 ** 63,
                     -2 ** 63 - 1, 2 ** 64, 128, 129, 133, 255, 256]),
)
TEXTS = st.one_of(
    st.text(max_size=30),
    _text_with("0123456789.:-r \x00\x01\x09"),
    st.integers(min_value=0xD800, max_value=0xDFFF).map(chr),  # lone surrogates
    st.builds(lambda char, count: char * count, st.characters(), st.integers(0, 70000)),
    st.sampled_from(["", "KVE100221A1B2964", "version", "serial number", "\U0001F600" * 5]),
)
VALUES = st.one_of(
    INTEGERS, TEXTS, st.booleans(), st.none(), st.floats(), st.binary(max_size=20),
    st.builds(bytearray, st.binary(max_size=8)), st.complex_numbers(),
    st.lists(st.integers(), max_size=3), st.tuples(st.text(max_size=3)),
    st.builds(RaisesEverywhere), st.sampled_from(list(Gear)),
    st.builds(Text, st.text(max_size=5)), st.builds(Number, INTEGERS),
)
# Drawn evenly: every LED number and state in range and just beyond it.
SMALL = st.sampled_from(list(range(-1, 18)) + [128, 133, 256, 2 ** 31 - 1, -2 ** 31])
KEYS = st.sampled_from(["version", "name", "type", "vendor id", "product id", "firmware",
                        "panel count", "serial number", "device path", "digits", "gear",
                        "max rpm led", "max warning led", "max external led", "brightness",
                        "digital", "analog", "rumble motor", "ticks", "VERSION", "Ticks"])
# Arguments of the shape each method takes, values at and around its bounds:
# drawn as often as arguments of any shape.
SHAPED = {
    "set_gear": st.one_of(st.tuples(st.one_of(SMALL, INTEGERS, TEXTS)),
                          st.tuples(st.one_of(SMALL, TEXTS), VALUES)),
    "set_rpm_led": st.tuples(SMALL, SMALL),
    "set_warning_led": st.tuples(SMALL, SMALL),
    "set_external_led": st.tuples(SMALL, SMALL),
    "set_brightness": st.tuples(INTEGERS),
    "set_left_panel": st.tuples(TEXTS),
    "set_right_panel": st.tuples(TEXTS),
    "get_device_info": st.tuples(st.one_of(KEYS, TEXTS)),
}
KEYWORDS = st.dictionaries(st.sampled_from(["gear", "point", "key", "filter", "x"]), VALUES,
                           max_size=2)
ARGUMENTS = st.lists(VALUES, max_size=4)

METHODS = ["show_me", "set_gear", "set_rpm_led", "set_warning_led", "set_external_led",
           "set_brightness", "set_left_panel", "set_right_panel", "init", "terminate",
           "get_module", "get_device_info", "get_input_data", "start_input_listener",
           "stop_input_listener"]
NO_RESULT = {"show_me", "set_gear", "set_rpm_led", "set_warning_led", "set_external_led",
             "set_brightness", "set_left_panel", "set_right_panel", "start_input_listener",
             "stop_input_listener"}


def check_result(kind, method, result):
    if method in NO_RESULT:
        assert result is None
    elif method == "init":
        assert result is {"device": True, "none": False, "bare": False}[kind]
    elif method == "terminate":
        assert result is True
    elif method == "get_module":
        assert type(result).__name__ == "PyCapsule"
    elif method == "get_input_data":
        assert result == (-3, 0, 0, 0, 0)
    else:
        assert type(result) in (int, str)


def check_image(report):
    shown = decoder.decode(report)
    assert (shown.report_id, shown.marker) == (0, 1)
    assert all(digit.known for digit in shown.digits()), report.hex()
    assert all(report[i] in (0, 1) for i in LED_BYTES), report.hex()
    assert all(report[i] == 0 for i in EXTERNAL_BYTES), report.hex()
    assert all(report[i] == 0 for i in UNUSED_BYTES), report.hex()


@pytest.fixture(scope="module")
def engines():
    """The three engines: one has taken a board, one has looked for its own and
    found none, one was never initialised."""
    assert device.in_mock_environment(), "not running under umockdev-wrapper"
    testbed = device.make_testbed([device.SliF1(serial="A1B2", node=0)])
    reader = device.ReportReader(testbed, device.node_path(0))
    with_device = kvengine()
    assert with_device.init() is True
    without = kvengine("KVE100221NONE964")
    assert without.init() is False
    made = {"device": with_device, "none": without, "bare": kvengine.__new__(kvengine)}
    yield made, reader
    made.clear()
    reader.close()
    del testbed


FUZZ = settings(suppress_health_check=[HealthCheck.function_scoped_fixture,
                                       HealthCheck.too_slow], deadline=None)


def call(engine, method, args, kwargs, kind):
    """Makes one call; checks its result, or that it raised a documented error."""
    try:
        result = getattr(engine, method)(*args, **kwargs)
    except SystemError as error:
        assert kind == "bare" and str(error) == ENGINE_MISSING
    except (TypeError, ValueError, OverflowError, Raised):
        pass
    else:
        check_result(kind, method, result)


def cleared(made):
    """The engine with a device, its display dark again: each example starts
    from the same image, whatever the one before left."""
    engine = made["device"]
    for led in range(1, 16):
        engine.set_rpm_led(led, 0)
    for led in range(1, 7):
        engine.set_warning_led(led, 0)
    engine.set_gear(" ")
    engine.set_left_panel(" ")
    engine.set_right_panel(" ")
    return engine


def shown(engine, reader):
    """The report show_me sends now, checked."""
    sent = len(reader.reports())
    engine.show_me()
    reports = reader.sync(timeout=limit(5))
    assert len(reports) > sent, "show_me sent nothing"
    check_image(reports[-1])


@pytest.mark.parametrize("method", METHODS)
@FUZZ
@given(data=st.data(), kind=st.sampled_from(["device", "none", "bare"]),
       kwargs=st.one_of(st.just({}), KEYWORDS))
def test_every_method_with_random_arguments(engines, method, data, kind, kwargs):
    made, reader = engines
    args = data.draw(st.one_of(SHAPED.get(method, st.just(())), ARGUMENTS), label="args")
    engine = cleared(made) if kind == "device" else made[kind]
    call(engine, method, args, kwargs, kind)
    if kind == "device":
        shown(engine, reader)


CALLS = st.sampled_from(METHODS).flatmap(lambda method: st.tuples(
    st.just(method), st.one_of(SHAPED.get(method, st.just(())), SHAPED.get(method, ARGUMENTS),
                               ARGUMENTS)))


@FUZZ
@given(calls=st.lists(CALLS, min_size=1, max_size=12))
def test_call_sequences_on_a_board(engines, calls):
    made, reader = engines
    engine = cleared(made)
    for method, args in calls:
        call(engine, method, args, {}, "device")
        shown(engine, reader)


@FUZZ
@given(args=ARGUMENTS, kwargs=KEYWORDS)
def test_constructor_with_random_arguments(args, kwargs):
    try:
        engine = kvengine(*args, **kwargs)
    except (TypeError, ValueError, Raised):
        return
    assert engine.get_device_info("version") == "0.2.0.1 (Lite)"
