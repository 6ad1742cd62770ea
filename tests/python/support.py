"""Constants and helpers shared by the Python tests: the texts the module
prints, the module.key block read through its capsule, and the environment of
the processes the tests start."""
import ctypes
import os
import select
import sys
import types

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
if ROOT not in sys.path:
    sys.path.insert(0, ROOT)  # tools.vslif1

NOTICE = "Not Implemented In Lite Version - Use The Full Version.\n"
ENGINE_MISSING = "Error: kvengine Not initialized!"

def init_report(message):
    """The whole report of a failed init with this message."""
    return "Error %s #1001\n F:init\n\n" % message


# The messages, one for each reason init can fail.
NO_INTERFACE = ("error: no SLI-F1 device found! No HID interface has its ids "
                "(vendor 0x1DD2, product 0x1110).")
DEVICE_INIT_FAILED = "error: device init failed!"
UDEV_HINT = " The rule in udev/70-slif1.rules gives access to it."


def filtered_out(seen):
    return ("error: no SLI-F1 device has the identity given to kvengine! "
            "%d seen, each with another identity." % seen)


def not_opened(reason, hint=""):
    return "error: SLI-F1 device could not be opened! %s.%s" % (reason, hint)

MODULE_KEY_SIZE = 1648

# One factor for every time limit of the suite, for slow machines and
# sanitizer builds: KV_TEST_TIME_SCALE=3 gives everything three times as long.
TIME_SCALE = float(os.environ.get("KV_TEST_TIME_SCALE", "1"))
assert TIME_SCALE > 0, "KV_TEST_TIME_SCALE must be positive"


def readable(fileobj, timeout):
    """True once fileobj (a descriptor, or anything with fileno()) has data or
    has ended, False after timeout seconds.

    poll, not select: a whole run of the suite holds descriptors past
    select's limit of 1024 (each umockdev testbed keeps a few for good).
    """
    poller = select.poll()
    poller.register(fileobj, select.POLLIN)
    return bool(poller.poll(max(0.0, timeout) * 1000))


def limit(seconds):
    """A time limit of the suite, scaled for this machine."""
    return seconds * TIME_SCALE


def capsule_api():
    """ctypes' view of the C API's capsule functions, with their signatures set."""
    api = ctypes.pythonapi
    api.PyCapsule_GetPointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
    api.PyCapsule_GetPointer.restype = ctypes.c_void_p
    api.PyCapsule_GetName.argtypes = [ctypes.py_object]
    api.PyCapsule_GetName.restype = ctypes.c_char_p
    api.PyCapsule_IsValid.argtypes = [ctypes.py_object, ctypes.c_char_p]
    api.PyCapsule_IsValid.restype = ctypes.c_int
    return api


def capsule_address(capsule):
    """The address a module.key capsule holds."""
    address = capsule_api().PyCapsule_GetPointer(capsule, b"module.key")
    assert address
    return address


def key_block(capsule):
    """The ModuleKey block as bytes, read in place through the capsule's pointer."""
    return ctypes.string_at(capsule_address(capsule), MODULE_KEY_SIZE)


def module_key(engine_or_capsule):
    """The ModuleKey block of an engine (or behind a capsule), with its main fields."""
    capsule = getattr(engine_or_capsule, "get_module", None)
    raw = key_block(capsule() if capsule else engine_or_capsule)
    return types.SimpleNamespace(
        steps=int.from_bytes(raw[12:16], "little", signed=True),
        found=int.from_bytes(raw[16:20], "little", signed=True),
        identity=raw[608:].decode("utf-16-le").split("\0", 1)[0],
        raw=raw)


def child_environment(testbed=False, unset=(), **extra):
    """The environment of a process the tests start: the built module on PYTHONPATH.

    testbed: the child sees this process's umockdev testbed; otherwise it sees
    none of its own unless UMOCKDEV_DIR is given in extra. unset: names removed.
    """
    import kvslif1_lite
    environment = dict(os.environ)
    environment.pop("UMOCKDEV_DIR", None)
    if testbed:
        # The testbed exports its folder through the C environment only.
        libc = ctypes.CDLL(None)
        libc.getenv.restype = ctypes.c_char_p
        folder = libc.getenv(b"UMOCKDEV_DIR")
        if folder:
            environment["UMOCKDEV_DIR"] = os.fsdecode(folder)
    site = os.path.dirname(os.path.abspath(kvslif1_lite.__file__))
    environment["PYTHONPATH"] = os.pathsep.join(
        [site] + [p for p in environment.get("PYTHONPATH", "").split(os.pathsep) if p])
    environment.update(extra)
    for name in unset:
        environment.pop(name, None)
    return environment
