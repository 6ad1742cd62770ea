"""What an SLI-F1 shows for one 54-byte output report.

This is the one decoder: the terminal tool, the SVG picture and the tests all
read reports through it.

Layout (offsets in bytes): 0 report ID, 1 marker, 2 gear, 3..17 RPM LEDs 1..15,
18..23 warning LEDs 1..6, 24..28 external LEDs 1..5, 29..32 left panel,
33..36 right panel, 37..53 unused. A digit byte holds a character code in its
low seven bits and the decimal point in bit 7.
"""

from collections import namedtuple

REPORT_SIZE = 54

GEAR_OFFSET = 2
RPM_OFFSET, RPM_COUNT = 3, 15
WARNING_OFFSET, WARNING_COUNT = 18, 6
EXTERNAL_OFFSET, EXTERNAL_COUNT = 24, 5
LEFT_OFFSET = 29
RIGHT_OFFSET = 33
PANEL_DIGITS = 4

POINT = 0x80
BLANK = 0x20
NOTHING = 0x00

# Codes the display draws as a character; 0x20 and 0x00 both light no segment.
_CHARACTERS = {code: chr(code) for code in b"0123456789-r"}


class ReportError(ValueError):
    """The bytes are not one SLI-F1 output report."""


class Digit(namedtuple("Digit", "code char point")):
    """One digit position.

    code: the raw byte. char: the character shown ('0'..'9', '-', 'r'), ' '
    for a position that lights no segment (blank 0x20 or nothing 0x00), '?' for
    a code the display does not know. point: the decimal point is lit.
    """

    __slots__ = ()

    @property
    def blank(self):
        """No segment lit (the point may still be)."""
        return self.char == " "

    @property
    def known(self):
        return self.char != "?"

    def text(self):
        return self.char + ("." if self.point else "")


def decode_digit(code):
    if not 0 <= code <= 0xFF:
        raise ReportError("a digit code is one byte, got %r" % (code,))
    low = code & 0x7F
    if low in _CHARACTERS:
        char = _CHARACTERS[low]
    elif low in (BLANK, NOTHING):
        char = " "
    else:
        char = "?"
    return Digit(code, char, bool(code & POINT))


def panel_text(digits):
    """A panel as text, each lit point after its digit: '12.34', ' 1.2 '."""
    return "".join(d.text() for d in digits)


class Display(namedtuple("Display", "report_id marker gear rpm warning external left right")):
    """Everything one report shows.

    rpm (15), warning (6), external (5): tuples of bools, True for a lit LED
    (any non-zero byte). gear: a Digit. left, right: tuples of four Digits,
    leftmost first.
    """

    __slots__ = ()

    @property
    def blank(self):
        """Nothing lit at all: no LED, no segment, no point."""
        return not (any(self.rpm) or any(self.warning) or any(self.external)
                    or any(not d.blank or d.point for d in self.digits()))

    def digits(self):
        return (self.gear,) + self.left + self.right

    @property
    def left_text(self):
        return panel_text(self.left)

    @property
    def right_text(self):
        return panel_text(self.right)

    def line(self):
        """One line of plain ASCII text: lit LEDs '*', dark ones '.'."""
        return "gear [%s]  left [%s]  right [%s]  rpm %s  warn %s  ext %s" % (
            self.gear.text(), self.left_text, self.right_text,
            _leds(self.rpm), _leds(self.warning), _leds(self.external))


def _leds(states):
    return "".join("*" if on else "." for on in states)


def decode(report):
    """Decodes one report (bytes-like, exactly 54 bytes) into a Display."""
    try:
        data = memoryview(report).tobytes()  # not bytes(): bytes(54) is 54 zeros
    except TypeError:
        raise ReportError("a report is bytes, got %s" % type(report).__name__) from None
    if len(data) != REPORT_SIZE:
        raise ReportError("a report is %d bytes, got %d" % (REPORT_SIZE, len(data)))

    def leds(offset, count):
        return tuple(b != 0 for b in data[offset:offset + count])

    def panel(offset):
        return tuple(decode_digit(b) for b in data[offset:offset + PANEL_DIGITS])

    return Display(
        report_id=data[0],
        marker=data[1],
        gear=decode_digit(data[GEAR_OFFSET]),
        rpm=leds(RPM_OFFSET, RPM_COUNT),
        warning=leds(WARNING_OFFSET, WARNING_COUNT),
        external=leds(EXTERNAL_OFFSET, EXTERNAL_COUNT),
        left=panel(LEFT_OFFSET),
        right=panel(RIGHT_OFFSET),
    )
