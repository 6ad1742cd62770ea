"""get_device_info, the module.key capsule and the input stand-ins, on
objects that have not taken a device."""
import sys
import time

import pytest

from kvslif1_lite import kvengine
from support import (MODULE_KEY_SIZE, NOTICE, capsule_address, capsule_api, key_block,
                     module_key)
UNKNOWN = "^Unknown parameter for get_device_info$"
INVALID = "^Invalid parameter for get_device_info$"

# Every key with its value before any init; "ticks" is checked on its own.
KEYS_BEFORE_INIT = [
    ("version", "0.2.0.1 (Lite)"),
    ("name", "kvslif1_lite"),
    ("type", 11),
    ("vendor id", 7634),
    ("product id", 259),
    ("firmware", ""),
    ("panel count", 2),
    ("serial number", ""),
    ("device path", ""),
    ("digits", 4),
    ("gear", 1),
    ("max rpm led", 15),
    ("max warning led", 6),
    ("max external led", 5),
    ("brightness", 255),
    ("digital", 0),
    ("analog", 0),
    ("rumble motor", 0),
]


@pytest.mark.parametrize("key, value", KEYS_BEFORE_INIT)
def test_keys_before_init(key, value, capfd):
    result = kvengine("a filter").get_device_info(key)
    assert type(result) is type(value)
    assert result == value
    assert capfd.readouterr().out == ""


@pytest.mark.parametrize("key, value", KEYS_BEFORE_INIT)
def test_keys_after_init_without_device(no_devices, key, value, capfd):
    engine = kvengine()
    engine.init()
    capfd.readouterr()
    expected = 4368 if key == "product id" else value
    assert engine.get_device_info(key) == expected
    engine.terminate()
    assert engine.get_device_info(key) == expected


def _boot_ticks():
    milliseconds = int(time.clock_gettime(time.CLOCK_BOOTTIME) * 1000) & 0xFFFFFFFF
    return milliseconds - (1 << 32) if milliseconds >= 1 << 31 else milliseconds


def test_ticks_follow_the_millisecond_counter():
    engine = kvengine()
    before = _boot_ticks()
    ticks = engine.get_device_info("ticks")
    after = _boot_ticks()
    assert type(ticks) is int and -2 ** 31 <= ticks < 2 ** 31
    # Compared modulo 2**32: the counter wraps.
    assert (ticks - before) % (1 << 32) <= (after - before) % (1 << 32) + 2
    time.sleep(0.05)
    later = engine.get_device_info("ticks")
    assert 40 <= (later - ticks) % (1 << 32) <= 2000


@pytest.mark.parametrize("key, value", [
    ("VERSION", "0.2.0.1 (Lite)"),
    ("Version", "0.2.0.1 (Lite)"),
    ("vErSiOn", "0.2.0.1 (Lite)"),
    ("Vendor ID", 7634),
    ("VENDOR ID", 7634),
    ("Max RPM Led", 15),
    ("MAX WARNING LED", 6),
    ("Rumble Motor", 0),
    ("TICKS", int),
])
def test_keys_fold_ascii_capitals(key, value):
    result = kvengine().get_device_info(key)
    if value is int:
        assert type(result) is int
    else:
        assert result == value


@pytest.mark.parametrize("key", [
    " version", "version ", "ver", "", "versions", "version\t", "vendor  id", "vendor_id",
    "vendorid", "v\u00e9rsion", "VERS\u0130ON", "\uff36\uff25\uff32\uff33\uff29\uff2f\uff2e",
    "\u00c4nalog", "\U0001F600", "x" * 100000,
], ids=lambda key: repr(key)[:30])
def test_unknown_keys(key, capfd):
    with pytest.raises(ValueError, match=UNKNOWN):
        kvengine().get_device_info(key)
    assert capfd.readouterr().out == ""


@pytest.mark.parametrize("args", [
    (), ("version", "name"), (1,), (None,), (b"version",), ("ver\0sion",), ("\ud800",),
    (["version"],),
], ids=["none", "two", "int", "None", "bytes", "embedded-nul", "lone-surrogate", "list"])
def test_invalid_arguments(args, capfd):
    with pytest.raises(ValueError, match=INVALID):
        kvengine().get_device_info(*args)
    assert capfd.readouterr().out == ""


# ------------------------------------------------------------ input stand-ins

@pytest.mark.parametrize("method, result", [
    ("get_input_data", (-3, 0, 0, 0, 0)),
    ("start_input_listener", None),
    ("stop_input_listener", None),
])
def test_input_stand_ins(method, result, capfd):
    engine = kvengine()
    for _ in range(2):
        value = getattr(engine, method)()
        assert value == result and type(value) is type(result)
        assert capfd.readouterr().out == NOTICE


def test_terminate_changes_nothing(capfd):
    engine = kvengine()
    assert engine.terminate() is True
    assert engine.terminate() is True
    assert engine.get_device_info("product id") == 259
    assert engine.show_me() is None
    assert capfd.readouterr().out == ""


# ------------------------------------------------------------ module.key

def _field(block, offset):
    return int.from_bytes(block[offset:offset + 4], "little")


def test_capsule_is_named_module_key():
    capsule = kvengine().get_module()
    api = capsule_api()
    assert type(capsule).__name__ == "PyCapsule"
    assert api.PyCapsule_GetName(capsule) == b"module.key"
    assert api.PyCapsule_IsValid(capsule, b"module.key") == 1
    assert api.PyCapsule_IsValid(capsule, b"module.other") == 0


def test_block_is_zero_before_init():
    assert key_block(kvengine().get_module()) == bytes(MODULE_KEY_SIZE)


def test_block_after_init_without_device(no_devices, capfd):
    engine = kvengine()
    capsule = engine.get_module()
    engine.init()
    capfd.readouterr()
    block = key_block(capsule)
    assert _field(block, 12) == 1  # step count: the first step found the end
    assert _field(block, 16) == 0  # found flag
    assert block[:12] == bytes(12)
    assert block[20:] == bytes(MODULE_KEY_SIZE - 20)  # identity at 608 empty too


def test_block_outlives_a_second_run_of_the_initialiser(no_devices, capfd):
    engine = kvengine()
    engine.init()
    capsule = engine.get_module()
    assert module_key(capsule).steps == 1
    engine.__init__("another filter")
    # The same block, cleared for an engine that has not searched yet...
    assert capsule_address(engine.get_module()) == capsule_address(capsule)
    assert key_block(capsule) == bytes(MODULE_KEY_SIZE)
    # ...then holding the new search's results.
    engine.init()
    assert (module_key(capsule).steps, module_key(capsule).found) == (1, 0)
    capfd.readouterr()


def test_every_capsule_points_at_the_same_block():
    engine = kvengine()
    api = capsule_api()
    references = sys.getrefcount(engine)
    first, second = engine.get_module(), engine.get_module()
    assert sys.getrefcount(engine) == references  # the capsules do not hold the object
    assert first is not second
    assert capsule_address(first) == capsule_address(second)
    assert capsule_address(kvengine().get_module()) != capsule_address(first)
