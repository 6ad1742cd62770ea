"""Devices that report odd things: never a crash, and the device is taken or
passed over exactly as discovery's rules say."""
import re

import pytest

from e2e_support import BLANK
from support import limit, module_key
from tools.vslif1 import device

from kvslif1_lite import kvengine


class Edited(device.SliF1):
    """An SLI-F1 whose udev description is rewritten by edit(text)."""

    def __init__(self, edit, **fields):
        super().__init__(**fields)
        self.edit = edit

    def description(self, bus_port):
        return self.edit(super().description(bus_port))


def without_usb(text):
    # Keep the hid device and its node, as a Bluetooth board would have them.
    blocks = [b for b in text.split("\n\n") if "SUBSYSTEM=usb" not in b]
    return "\n\n".join(blocks).replace("0003:", "0005:").replace("/usb1/1-", "/bt/hci0-") + "\n"


# Fields of the board -> "serial number", the ModuleKey identity, "firmware"
# (None: not compared).
@pytest.mark.parametrize("fields, serial_number, key_identity, firmware", [
    (dict(serial=""), "KVE100221964", "KVE100221964", "1.00"),
    (dict(serial=None, uniq="U9"), "KVE100221U9964", "KVE100221U9964", "1.00"),
    (dict(serial=None, uniq=""), "KVE100221964", "KVE100221964", "1.00"),
    # Only the low eight bits of each character enter the identity; the block keeps it whole.
    (dict(serial="\u01411"), "KVE100221A1964", "KVE100221\u01411964", "1.00"),
    # A character whose low byte is 0 cuts nothing.
    (dict(serial="A\u0100B"), "KVE100221A\0B964", "KVE100221A\u0100B964", "1.00"),
    # Windows hands out 126 characters at most.
    (dict(serial="7" * 300), "KVE100221" + "7" * 126 + "964",
     "KVE100221" + "7" * 126 + "964", "1.00"),
    # ...and a cut never leaves half a surrogate pair behind.
    (dict(serial="A" + "\U0001F600" * 64), None,
     "KVE100221A" + "\U0001F600" * 62 + "964", "1.00"),
    (dict(product="P" * 2000, manufacturer="\u00e9\u2603" * 400), "KVE100221A1B2964",
     "KVE100221A1B2964", "1.00"),
    (dict(bcd_device=0x8081), "KVE100221A1B2964", "KVE100221A1B2964", "80.81"),
    (dict(bcd_device=0x01A0), "KVE100221A1B2964", "KVE100221A1B2964", "1.a0"),
], ids=["empty-serial", "serial-from-hid-uniq", "no-serial-at-all", "serial-above-latin1",
        "serial-zero-low-byte", "serial-too-long", "serial-cut-at-a-pair", "long-strings",
        "firmware-80.81", "firmware-1.a0"])
def test_odd_identity_strings(bed, fields, serial_number, key_identity, firmware, capfd):
    board = bed.add(device.SliF1(**dict(dict(serial="A1B2"), **fields)))
    engine = kvengine()
    assert engine.init() is True
    assert board.settled() == [BLANK]
    if serial_number is not None:
        assert engine.get_device_info("serial number") == serial_number
    assert module_key(engine).identity == key_identity
    assert engine.get_device_info("firmware") == firmware
    assert capfd.readouterr().out == ""


def test_board_without_usb_parent(bed):
    # No USB device above the hid device: release 0, serial from HID_UNIQ.
    board = bed.add(Edited(without_usb, serial="AABB"))
    engine = kvengine()
    assert engine.init() is True
    assert board.settled() == [BLANK]
    assert engine.get_device_info("firmware") == "0.00"
    assert engine.get_device_info("serial number") == "KVE100221AABB964"
    assert engine.get_device_info("digital") == 32


GARBAGE = bytes((i * 73 + 41) % 256 for i in range(600))

# 33 input button capabilities, more than the connection keeps: buttons 1 to 8
# in one entry, then 32 entries of one button each.
MANY_BUTTON_CAPS = (
    b"\x05\x01\x09\x04\xa1\x01\x05\x09\x15\x00\x25\x01\x75\x01"
    + b"\x19\x01\x29\x08\x95\x08\x81\x02"
    + b"".join(b"\x09" + bytes([9 + i]) + b"\x95\x01\x81\x02" for i in range(32))
    + b"\xc0")


# Report descriptors -> ("digital", "analog"), None where any answer will do.
# A board whose descriptor cannot be read or parsed is still taken.
@pytest.mark.parametrize("descriptor, counts", [
    (b"", (0, 0)),
    (device.SLIF1_DESCRIPTOR + bytes(5000), (0, 0)),  # longer than any the kernel hands out
    (device.SLIF1_DESCRIPTOR[:-9], None),  # cut inside the output item
    (bytes(device.SLIF1_DESCRIPTOR[:6]) + bytes(device.SLIF1_DESCRIPTOR[-17:]), (0, 0)),
    (b"\xff" * 64, None),
    (b"\xfe\xff\x00" + b"\x00" * 8, None),  # a long item claiming 255 bytes
    (b"\xa1\x01" * 2000, None),  # collections nested ever deeper, never closed
    (b"\x05\x09\x19\x01\x2a\xff\xff\x75\x01\x96\xff\xff\x81\x02", None),
    (GARBAGE, None),
    (MANY_BUTTON_CAPS, (8, 0)),  # counted from the first entry all the same
], ids=["empty", "oversized", "truncated", "no-inputs", "all-ff", "long-item",
        "deep-collections", "huge-range", "garbage", "many-button-caps"])
def test_odd_report_descriptors(bed, descriptor, counts, capfd):
    board = bed.add(device.SliF1(descriptor=descriptor))
    engine = kvengine()
    assert engine.init() is True
    assert board.settled() == [BLANK]
    found = (engine.get_device_info("digital"), engine.get_device_info("analog"))
    if counts is not None:
        assert found == counts
    assert all(isinstance(n, int) for n in found)
    engine.set_gear(1)
    engine.show_me()
    assert len(board.wait(2)) == 2
    assert capfd.readouterr().out == ""


def mangle_hid_id(value):
    return lambda text: re.sub(r"HID_ID=\S*", "HID_ID=" + value, text)


# Devices discovery must pass over, each placed before a good board.
@pytest.mark.parametrize("odd", [
    lambda: Edited(mangle_hid_id("garbage")),
    lambda: Edited(mangle_hid_id("0003:00001DD2")),
    lambda: Edited(mangle_hid_id("0003:00011DD2:00001110")),  # vendor beyond 16 bits
    lambda: Edited(lambda t: t.replace("E: HID_ID=", "E: X_HID_ID=")),
], ids=["hid-id-garbage", "hid-id-short", "hid-id-wide", "no-hid-id"])
def test_odd_devices_passed_over(bed, odd, capfd):
    spec = odd()
    spec.node = 0
    odd_board, good = bed.add(spec, device.SliF1(serial="C3D4", node=1))
    engine = kvengine()
    assert engine.init() is True
    assert odd_board.settled() == []
    assert good.settled() == [BLANK]
    assert engine.get_device_info("device path") == "/dev/hidraw1"
    assert module_key(engine).steps == 2


@pytest.mark.parametrize("later_board", [True, False], ids=["then-a-board", "alone"])
def test_vanished_node(bed, later_board, capfd):
    # Listed in sysfs, but its /dev node is gone by the time discovery opens it.
    gone = bed.add(device.SliF1(serial="A1B2", node=0))
    bed.unlink_node(gone)
    good = bed.add(device.SliF1(serial="C3D4", node=1)) if later_board else None
    engine = kvengine()
    assert engine.init() is later_board
    key = module_key(engine)
    assert (key.steps, key.found) == ((2, 1) if later_board else (2, 0))
    if later_board:
        assert good.settled() == [BLANK]
        assert engine.get_device_info("serial number") == "KVE100221C3D4964"
    else:
        assert engine.get_device_info("device path") == ""
        capfd.readouterr()


def test_node_named_like_another_device(bed, capfd):
    # /dev/input/hidraw3 belongs to a keyboard; hidraw3 is the name of the
    # board's own device. The keyboard must not be taken for the board.
    def elsewhere(text):
        return text.replace("N: hidraw0", "N: input/hidraw3").replace(
            "DEVNAME=/dev/hidraw0", "DEVNAME=/dev/input/hidraw3")
    keyboard = Edited(elsewhere, node=0, vendor_id=0x046D, product_id=0xC31C, serial="K1")
    board = bed.add(device.SliF1(serial="C3D4", node=3))
    device.add_devices(bed.testbed, [keyboard])
    keyboard_reader = device.ReportReader(bed.testbed, "/dev/input/hidraw3")
    try:
        engine = kvengine()
        assert engine.init() is True
        assert board.settled() == [BLANK]
        assert keyboard_reader.sync(limit(5)) == []
        assert engine.get_device_info("device path") == "/dev/hidraw3"
        assert module_key(engine).steps == 2
    finally:
        keyboard_reader.close()
