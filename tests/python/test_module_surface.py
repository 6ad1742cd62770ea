"""What Python and native callers see of the module: the module, its one
type, the method table and the names the library exports."""
import ctypes
import gc
import shutil
import struct
import subprocess

import pytest

import kvslif1_lite
from kvslif1_lite import kvengine
from support import NOTICE

METHOD_DOCS = [
    ("set_gear", "Set gear"),
    ("init", "Initialize the manager."),
    ("get_module", "Retrieve module Reference."),
    ("get_device_info", "Retrieve device information."),
    ("get_input_data", "Retrieve input data."),
    ("start_input_listener", "Start Input Listener"),
    ("stop_input_listener", "Stop Input Listener"),
    ("show_me", "Send report to board"),
    ("set_rpm_led", "Set one RPM LED state"),
    ("set_warning_led", "Set warning LED state"),
    ("set_external_led", "Set external LED state"),
    ("set_brightness", "Set global brightness"),
    ("set_right_panel", "Set right digits display"),
    ("set_left_panel", "Set left digits display"),
    ("terminate", "Close Python module"),
]
METHOD_NAMES = [name for name, _ in METHOD_DOCS]

EXPORTED = {
    "PyInit_kvslif1_lite", "BuildEx", "PyDev_set_gear", "PyInitMgr", "PyGetModuleKey",
    "PyGetDeviceInfo", "PyGetInputData", "PyStartInputListener", "PyStopInputListener",
    "PySendReport", "PySetOneRPMLed", "PySetWarnLed", "PySetExternalLed",
    "PySetGlobalBrightness", "PySetRightDigits", "PySetLeftDigits", "PyClose",
}

Py_TPFLAGS_BASETYPE = 1 << 10
Py_TPFLAGS_HAVE_GC = 1 << 14


def test_module_identity():
    assert kvslif1_lite.__name__ == "kvslif1_lite"
    assert kvslif1_lite.__doc__ == "Manages SLI-F1 device Lite Version"
    assert kvslif1_lite.kvengine is kvengine
    assert isinstance(kvengine, type)
    assert (kvengine.__module__, kvengine.__name__) == ("kvslif1_lite", "kvengine")
    public = [name for name in dir(kvslif1_lite) if not name.startswith("__")]
    assert public == ["kvengine"]


@pytest.mark.parametrize("name", METHOD_NAMES)
def test_methods_belong_to_the_type_only(name):
    assert not hasattr(kvslif1_lite, name)


def test_type_has_exactly_the_fifteen_methods():
    own = {name for name in vars(kvengine) if not name.startswith("__")}
    assert own == set(METHOD_NAMES)


@pytest.mark.parametrize("name, doc", METHOD_DOCS)
def test_method_docs(name, doc):
    assert getattr(kvengine, name).__doc__ == doc


def test_type_shape():
    assert kvengine.__doc__ is None
    assert kvengine.__basicsize__ == object.__basicsize__ + struct.calcsize("P")
    assert kvengine.__itemsize__ == 0
    assert not kvengine.__flags__ & Py_TPFLAGS_BASETYPE
    assert not kvengine.__flags__ & Py_TPFLAGS_HAVE_GC
    assert not gc.is_tracked(kvengine())


def test_cannot_be_subclassed():
    with pytest.raises(TypeError, match="not an acceptable base type"):
        type("Derived", (kvengine,), {})


def test_instances_carry_no_attributes_of_their_own():
    engine = kvengine()
    with pytest.raises(AttributeError):
        engine.extra = 1


def _defined_dynamic_symbols(path):
    nm = shutil.which("nm")
    if nm is None:
        pytest.fail("nm (binutils) is needed to read the dynamic symbol table")
    output = subprocess.run([nm, "-D", "--defined-only", path], check=True,
                            stdout=subprocess.PIPE, universal_newlines=True).stdout
    return {line.split()[-1] for line in output.splitlines() if line.strip()}


def test_library_exports_exactly_seventeen_names():
    assert _defined_dynamic_symbols(kvslif1_lite.__file__) == EXPORTED


@pytest.fixture
def library():
    # The same mapping the import made: dlopen of the same file shares it.
    return ctypes.PyDLL(kvslif1_lite.__file__)


def _noargs(library, name):
    function = getattr(library, name)
    function.argtypes = [ctypes.py_object, ctypes.c_void_p]
    function.restype = ctypes.py_object
    return lambda self: function(self, None)


def _varargs(library, name):
    function = getattr(library, name)
    function.argtypes = [ctypes.py_object, ctypes.py_object]
    function.restype = ctypes.py_object
    return function


def test_exported_implementations_are_the_methods(library, capfd):
    engine = kvengine()
    assert _varargs(library, "PyGetDeviceInfo")(engine, ("Version",)) == "0.2.0.1 (Lite)"
    assert _noargs(library, "PyClose")(engine) is True
    assert _noargs(library, "PyGetInputData")(engine) == (-3, 0, 0, 0, 0)
    assert _noargs(library, "PyStopInputListener")(engine) is None
    assert _noargs(library, "PyStartInputListener")(engine) is None
    assert _varargs(library, "PySetOneRPMLed")(engine, (1, 1)) is None
    set_gear = library.PyDev_set_gear
    set_gear.argtypes = [ctypes.py_object, ctypes.py_object, ctypes.c_void_p]
    set_gear.restype = ctypes.py_object
    assert set_gear(engine, ("5", True), None) is None
    with pytest.raises(TypeError, match=r"^set_gear - First argument must be a string or integer\.$"):
        set_gear(engine, (1.5,), None)
    with pytest.raises(ValueError, match="^Unknown parameter for get_device_info$"):
        _varargs(library, "PyGetDeviceInfo")(engine, ("ver",))
    assert capfd.readouterr().out == NOTICE * 3


def test_exported_init_on_an_object_without_engine(library, capfd):
    assert _noargs(library, "PyInitMgr")(kvengine.__new__(kvengine)) is False
    assert capfd.readouterr().out == "Error: kvengine Not initialized!"
