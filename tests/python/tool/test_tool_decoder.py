"""The report decoder: against reports the module itself sends, and against bad input."""
import array

import pytest

from tool_support import report
from tools.vslif1 import decoder

# Panel text sent -> what the panel shows (each lit point after its digit).
PANEL_TEXTS = [
    ("0123", "0123"),
    ("4567", "4567"),
    ("89-r", "89-r"),
    ("12.34", "12.34"),
    ("1:2", "1.2  "),
    ("5", "5   "),
    ("r 1", "r 1 "),
    (".5", "5   "),
    ("8..", "8   "),
    ("a.", " .   "),          # a point on a position that shows nothing
    ("R-", " -  "),
    ("", "-.---"),
    ("1234567", "1234"),
]


def test_panels_show_the_texts_the_module_encodes(board):
    for text, shown in PANEL_TEXTS:
        board.engine.set_left_panel(text)
        board.engine.set_right_panel(text)
        display = board.show()
        assert (display.left_text, display.right_text) == (shown, shown), text
    # Each panel decodes from its own bytes.
    board.engine.set_left_panel("12.34")
    board.engine.set_right_panel("9-8.r")
    display = board.show()
    assert (display.left_text, display.right_text) == ("12.34", "9-8.r")


def test_blank_and_empty_positions_both_show_nothing(board):
    board.engine.set_left_panel("r 1")
    display = board.show()
    codes = [d.code for d in display.left]
    assert codes[1] == decoder.BLANK and codes[3] == decoder.NOTHING
    assert [d.blank for d in display.left] == [False, True, False, True]
    assert display.left[3].known and display.left[1].known


@pytest.mark.parametrize("point", [False, True])
def test_gear_shows_every_display_code(board, point):
    for char in "0123456789-r ":
        board.engine.set_gear(char, point)
        gear = board.show().gear
        assert (gear.char, gear.point) == (char, point), repr(char)
    board.engine.set_gear("n", point)                 # not a display code: nothing shown
    gear = board.show().gear
    assert (gear.blank, gear.point, gear.code & 0x7F) == (True, point, decoder.NOTHING)


def test_gear_number_with_its_point(board):
    board.engine.set_gear(133)
    assert board.show().gear.text() == "5."


def test_init_shows_the_blank_display(board):
    assert board.first.blank
    assert board.first.line() == decoder.decode(report()).line()


def test_each_led_lights_alone(board):
    for n in range(1, decoder.RPM_COUNT + 1):
        board.engine.set_rpm_led(n, 1)
        display = board.show()
        assert display.rpm == tuple(i == n for i in range(1, 16)), n
        assert not any(display.warning)
        board.engine.set_rpm_led(n, 0)
    for n in range(1, decoder.WARNING_COUNT + 1):
        board.engine.set_warning_led(n, 1)
        display = board.show()
        assert display.warning == tuple(i == n for i in range(1, 7)), n
        assert not any(display.rpm) and not any(display.external)
        board.engine.set_warning_led(n, 0)
    assert board.show().blank


def test_whole_frame(board):
    e = board.engine
    e.set_gear("r", True)
    e.set_left_panel(" 123")
    e.set_right_panel("1:23.4")
    for n in (1, 2, 3, 15):
        e.set_rpm_led(n, 1)
    e.set_warning_led(6, 1)
    assert board.show().line() == (
        "gear [r.]  left [ 123]  right [1.23.4]  rpm ***...........*  warn .....*  ext .....")


# ------------------------------------------------------------ bytes alone

@pytest.mark.parametrize("data", [b"", bytes(53), bytes(55), bytes(108), bytearray(1)])
def test_wrong_length_is_refused(data):
    with pytest.raises(decoder.ReportError, match=r"54 bytes, got %d" % len(data)):
        decoder.decode(data)


@pytest.mark.parametrize("value", [54, None, "x" * 54, 5.4])
def test_non_bytes_are_refused(value):
    with pytest.raises(decoder.ReportError, match="bytes"):
        decoder.decode(value)


def test_any_bytes_like_of_54_bytes_decodes():
    data = report(gear=0xB5)
    for form in (data, bytearray(data), memoryview(data), array.array("B", data)):
        assert decoder.decode(form).gear.text() == "5."


def test_external_leds_and_unknown_codes():
    display = decoder.decode(report(external=(1, 5), left=b"A\xc1\x00\x80", gear=0x7F))
    assert display.external == (True, False, False, False, True)
    assert [d.text() for d in display.left] == ["?", "?.", " ", " ."]
    assert not display.left[0].known and not display.gear.known
    assert not display.blank
