"""The life of a kvengine object: construction, objects without an engine,
init without a device, and the exported failure printer."""
import copy
import ctypes
import gc
import pickle
import sys

import pytest

import kvslif1_lite
from kvslif1_lite import kvengine
from support import ENGINE_MISSING, NO_INTERFACE, NOTICE, init_report


@pytest.fixture
def bare():
    """An object allocated without running the initialiser: no engine."""
    return kvengine.__new__(kvengine)


# ------------------------------------------------------------ construction

@pytest.mark.parametrize("args, kwargs", [
    ((), {}),
    (("",), {}),
    (("KVE100221A1B2964",), {}),
    (("\u00e9t\u00e9 \u2603",), {}),
    ((), {"filter": "KVE100221A1B2964"}),
    (("x",), {"anything": None, "more": 1}),
], ids=["none", "empty", "identity", "non-ascii", "keyword-only", "text-and-keywords"])
def test_constructor_accepts(args, kwargs, capfd):
    engine = kvengine(*args, **kwargs)
    assert engine.get_device_info("version") == "0.2.0.1 (Lite)"
    assert capfd.readouterr().out == ""


@pytest.mark.parametrize("args, error", [
    ((None,), TypeError),
    ((b"KVE100221A1B2964",), TypeError),
    (("a", "b"), TypeError),
    ((5,), TypeError),
    (("a\0b",), ValueError),
    (("\ud800",), UnicodeEncodeError),
], ids=["None", "bytes", "two-texts", "int", "embedded-nul", "lone-surrogate"])
def test_constructor_rejects(args, error, capfd):
    with pytest.raises(error):
        kvengine(*args)
    assert capfd.readouterr().out == ""


def test_rerunning_the_initialiser_replaces_the_engine(no_devices, capfd):
    engine = kvengine()
    engine.init()
    assert engine.get_device_info("product id") == 4368
    engine.__init__("another filter")
    assert engine.get_device_info("product id") == 259
    assert capfd.readouterr().out.count("#1001") == 1


def test_failed_rerun_keeps_the_engine(no_devices, capfd):
    engine = kvengine()
    engine.init()
    with pytest.raises(TypeError):
        engine.__init__(None)
    assert engine.get_device_info("product id") == 4368
    capfd.readouterr()


def test_initialiser_gives_a_bare_object_its_engine(bare):
    bare.__init__()
    assert bare.get_device_info("panel count") == 2


@pytest.mark.parametrize("call", [
    lambda: kvengine.show_me(object()),
    lambda: kvengine.set_gear(5, 5),
    lambda: kvengine.get_device_info("version", "version"),
    lambda: kvengine.__init__(object()),
    lambda: copy.copy(kvengine()),
    lambda: copy.deepcopy(kvengine()),
    lambda: pickle.dumps(kvengine()),
], ids=["method-foreign-self", "set-gear-int-self", "info-str-self", "init-foreign-self",
        "copy", "deepcopy", "pickle"])
def test_foreign_objects_and_copies_refused(call, capfd):
    # A copy would share the engine and free it twice.
    with pytest.raises(TypeError):
        call()
    assert capfd.readouterr().out == ""


# ------------------------------------------------------------ engine missing

@pytest.mark.parametrize("method, args", [
    ("show_me", ()),
    ("set_gear", ("5",)),
    ("set_gear", (133,)),
    ("set_rpm_led", (1, 1)),
    ("set_warning_led", (1, 1)),
    ("set_external_led", (1, 1)),
    ("set_brightness", (5,)),
    ("set_left_panel", ("12.34",)),
    ("set_right_panel", ("12.34",)),
    ("get_module", ()),
])
def test_engine_missing_raises_system_error(bare, method, args, capfd):
    with pytest.raises(SystemError) as raised:
        getattr(bare, method)(*args)
    assert str(raised.value) == "kvengine Not initialized!"
    assert capfd.readouterr().out == ENGINE_MISSING


@pytest.mark.parametrize("args", [("version",), ("nonsense",), (), (1, 2)])
def test_engine_missing_get_device_info_checks_engine_first(bare, args, capfd):
    with pytest.raises(SystemError, match="^kvengine Not initialized!$"):
        bare.get_device_info(*args)
    assert capfd.readouterr().out == ENGINE_MISSING + "\n"


@pytest.mark.parametrize("method, result, printed", [
    ("init", False, ENGINE_MISSING),
    ("terminate", True, ""),
    ("get_input_data", (-3, 0, 0, 0, 0), NOTICE),
    ("start_input_listener", None, NOTICE),
    ("stop_input_listener", None, NOTICE),
])
def test_engine_missing_methods_that_still_answer(bare, method, result, printed, capfd):
    assert getattr(bare, method)() == result
    assert capfd.readouterr().out == printed


def test_engine_missing_argument_checks_come_first(bare, capfd):
    with pytest.raises(TypeError, match=r"^set_gear - First argument must be a string or integer\.$"):
        bare.set_gear(5.0)
    with pytest.raises(TypeError):
        bare.set_rpm_led(1)
    assert capfd.readouterr().out == ""


@pytest.mark.parametrize("make", [
    lambda: kvengine.__new__(kvengine),
    lambda: kvengine(),
], ids=["bare", "never-initialised"])
def test_destruction_without_device_prints_nothing(make, capfd):
    engine = make()
    del engine
    gc.collect()
    assert capfd.readouterr().out == ""


# ------------------------------------------------------------ init without a device

def test_init_without_device(no_devices, capfd):
    engine = kvengine()
    assert engine.get_device_info("product id") == 259
    assert engine.init() is False
    assert capfd.readouterr().out == init_report(NO_INTERFACE)
    assert engine.get_device_info("product id") == 4368
    # Every failed init searches again and reports again.
    assert engine.init() is False
    assert capfd.readouterr().out == init_report(NO_INTERFACE)


def test_init_without_device_keeps_display_methods_working(no_devices, capfd):
    engine = kvengine()
    engine.init()
    for call in (lambda: engine.set_gear(3), lambda: engine.set_rpm_led(3, 1),
                 lambda: engine.set_left_panel("12.34"), engine.show_me):
        assert call() is None
    assert engine.terminate() is True
    assert capfd.readouterr().out == init_report(NO_INTERFACE)


# ------------------------------------------------------------ BuildEx

@pytest.fixture
def build_ex():
    function = ctypes.PyDLL(kvslif1_lite.__file__).BuildEx
    function.argtypes = [ctypes.c_char_p, ctypes.c_int] + [ctypes.c_char_p] * 4
    function.restype = ctypes.py_object
    return function


@pytest.mark.parametrize("args, printed", [
    ((b"x", 7, None, b"p", b"q", None), "Error x #7\n P1:p\n\n"),
    ((b"x", 7, None, None, None, None), "Error x #7\n\n"),
    ((b"x", 7, b"init", b"p", b"q", b"r"), "Error x #7\n F:init\n\n"),
    ((b"x", 7, None, None, b"q", b"r"), "Error x #7\n P2:q\n\n"),
    ((b"x", 7, None, None, None, b"r"), "Error x #7\n P3:r\n\n"),
    ((b"msg", -2147483648, b"", None, None, None), "Error msg #-2147483648\n F:\n\n"),
    ((b"100%s %n", 1, b"%d", None, None, None), "Error 100%s %n #1\n F:%d\n\n"),
    ((None, 7, None, None, None, None), "Error  #7\n\n"),
], ids=["first-parameter", "all-null", "function-wins", "second", "third", "min-int",
        "format-characters", "null-message"])
def test_build_ex(build_ex, args, printed, capfd):
    assert build_ex(*args) is False
    assert capfd.readouterr().out == printed


@pytest.mark.parametrize("message, function", [
    (b"m" * 300, None),
    (b"m" * 300, b"f"),
    (b"x", b"f" * 300),
    (b"m" * 5000, b"f" * 5000),
])
def test_build_ex_cuts_each_stage_at_255_characters(build_ex, message, function, capfd):
    assert build_ex(message, 7, function, None, None, None) is False
    first = ("%s #7\n" % message.decode())[:255]
    composed = first if function is None else ("%s F:%s\n" % (first, function.decode()))[:255]
    assert capfd.readouterr().out == "Error %s\n" % composed


@pytest.mark.skipif(sys.version_info >= (3, 12), reason="False is immortal: its count says nothing")
def test_build_ex_result_is_a_new_reference(build_ex, capfd):
    # ctypes takes each result as a reference of its own. Kept, a thousand
    # results must hold as many references to False as a thousand from
    # PyBool_FromLong, which returns a new one; dropped, they give them back.
    from_long = ctypes.pythonapi.PyBool_FromLong
    from_long.argtypes, from_long.restype = [ctypes.c_long], ctypes.py_object

    def held(call):
        before = sys.getrefcount(False)
        results = [call() for _ in range(1000)]
        during = sys.getrefcount(False) - before
        del results
        return during, sys.getrefcount(False) - before

    expected = held(lambda: from_long(0))
    assert expected[0] >= 1000
    assert held(lambda: build_ex(b"x", 1, None, None, None, None)) == expected
    capfd.readouterr()
