"""What the module writes to an emulated board once it has taken it."""
import enum

import pytest

from e2e_support import BLANK

from kvslif1_lite import kvengine


@pytest.fixture
def taken(one_board):
    engine = kvengine()
    assert engine.init() is True
    assert one_board.wait(1) == [BLANK]
    return engine


def image(**bytes_at):
    report = bytearray(BLANK)
    for offset, value in bytes_at.items():
        report[int(offset[1:])] = value
    return bytes(report)


INT32_MAX = 2 ** 31 - 1
INT32_MIN = -2 ** 31


class Gear(enum.IntEnum):
    FIFTH = 5


class Text(str):
    pass


# set_gear's arguments and the gear byte they put on the wire: the first ASCII
# character of a text (or "0"), an integer above 128 as the digit 128 lower
# with its point, the point argument read for its truth, keywords ignored.
@pytest.mark.parametrize("args, kwargs, gear", [
    ((5,), {}, 0x35),
    ((9,), {}, 0x39),
    ((10,), {}, 0x00),
    (("5",), {}, 0x35),
    (("5", True), {}, 0xB5),
    (("5", 2), {}, 0xB5),
    (("5", "any truthy object"), {}, 0xB5),
    (("5", []), {}, 0x35),
    ((133,), {}, 0xB5),
    ((133, True), {}, 0xB5),
    ((128,), {}, 0x00),
    ((129,), {}, 0xB1),
    ((255,), {}, 0x80),
    ((256,), {}, 0x80),
    ((384,), {}, 0xB0),
    (("",), {}, 0x30),
    (("\u00e4\u00f6\u00fc",), {}, 0x30),
    (("\u00e9",), {}, 0x30),
    (("\u00e45",), {}, 0x35),
    (("\U0001f600 3",), {}, 0x20),
    (("\x7f",), {}, 0x00),
    (("r",), {}, 0x72),
    (("-",), {}, 0x2D),
    (("N",), {}, 0x00),
    ((True,), {}, 0x31),
    ((INT32_MAX,), {}, 0x80),
    ((INT32_MIN,), {}, 0x30),
    ((-1,), {}, 0x00),
    ((Gear.FIFTH,), {}, 0x35),
    ((Text("7"),), {}, 0x37),
    (("5",), {"decimal_point": True}, 0x35),
    (("5", False), {"gear": 3, "point": True}, 0x35),
], ids=lambda value: repr(value)[:30])
def test_set_gear_on_the_wire(taken, one_board, args, kwargs, gear, capfd):
    assert taken.set_gear(*args, **kwargs) is None
    taken.show_me()
    assert one_board.settled() == [BLANK, image(b2=gear)]
    assert capfd.readouterr().out == ""


# Values the setters take without a word; what reaches the board is exactly
# what was asked for in range, nothing elsewhere.
@pytest.mark.parametrize("method, args, changed", [
    ("set_rpm_led", (0, 1), {}),
    ("set_rpm_led", (16, 1), {}),
    ("set_rpm_led", (15, 2), {}),
    ("set_rpm_led", (15, -1), {}),
    ("set_rpm_led", (INT32_MIN, INT32_MAX), {}),
    ("set_rpm_led", (INT32_MAX, INT32_MIN), {}),
    ("set_warning_led", (0, 1), {}),
    ("set_warning_led", (7, 1), {}),
    ("set_warning_led", (1, -5), {}),
    ("set_warning_led", (INT32_MIN, INT32_MAX), {}),
    ("set_warning_led", (6, INT32_MAX), {"b23": 1}),
    ("set_left_panel", ("",), {"b29": 0xAD, "b30": 0x2D, "b31": 0x2D, "b32": 0x2D}),
    ("set_left_panel", ("12.34",), {"b29": 0x31, "b30": 0xB2, "b31": 0x33, "b32": 0x34}),
    ("set_left_panel", ("8" * 12,), {"b29": 0x38, "b30": 0x38, "b31": 0x38, "b32": 0x38}),
    ("set_left_panel", ("8" * 13,), {"b29": 0xAD, "b30": 0x2D, "b31": 0x2D, "b32": 0x2D}),
    ("set_left_panel", ("\u00e4\u00f6",), {"b29": 0, "b30": 0, "b31": 0, "b32": 0}),
    ("set_left_panel", ("9" * 100000,), {"b29": 0xAD, "b30": 0x2D, "b31": 0x2D, "b32": 0x2D}),
    ("set_right_panel", ("-.---",), {"b33": 0xAD, "b34": 0x2D, "b35": 0x2D, "b36": 0x2D}),
    ("set_right_panel", ("....",), {"b33": 0, "b34": 0, "b35": 0, "b36": 0}),
    ("set_right_panel", ("5",), {"b33": 0x35, "b34": 0, "b35": 0, "b36": 0}),
    ("set_right_panel", (Text("1.2.3.4."),), {"b33": 0xB1, "b34": 0xB2, "b35": 0xB3, "b36": 0xB4}),
], ids=lambda value: repr(value)[:30])
def test_values_out_of_range_are_absorbed(taken, one_board, method, args, changed, capfd):
    assert getattr(taken, method)(*args) is None
    taken.show_me()
    assert one_board.settled() == [BLANK, image(**changed)]
    assert capfd.readouterr().out == ""


def test_setters_write_nothing_until_show_me(taken, one_board):
    taken.set_gear(133)
    taken.set_left_panel("12.34")
    taken.set_right_panel("r 1")
    taken.set_rpm_led(15, 1)
    taken.set_warning_led(2, 1)
    assert one_board.settled() == [BLANK]

    taken.show_me()
    expected = bytes([0x00, 0x01, 0xB5]) + bytes(14) + b"\x01" + b"\x00\x01" + bytes(4) \
        + bytes(5) + bytes([0x31, 0xB2, 0x33, 0x34, 0x72, 0x20, 0x31, 0x00]) + bytes(17)
    assert len(expected) == 54
    assert one_board.settled() == [BLANK, expected]


def test_every_show_me_writes_the_whole_image(taken, one_board):
    # Many reports in a row: the node must keep taking them, each complete.
    for n in range(400):
        taken.set_rpm_led(n % 15 + 1, 1)
        taken.show_me()
    reports = one_board.wait(401)
    assert len(reports) == 401
    assert reports[-1] == image(**{"b%d" % offset: 1 for offset in range(3, 18)})
    assert reports[1] == image(b3=1)
