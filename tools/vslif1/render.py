"""Pictures of a decoded SLI-F1 display: terminal text and SVG."""

from xml.sax.saxutils import escape, quoteattr

from .decoder import RPM_COUNT, WARNING_COUNT

# Lit segments of each character the display knows; '?' marks an unknown code.
SEGMENTS = {
    "0": "abcdef", "1": "bc", "2": "abdeg", "3": "abcdg", "4": "bcfg",
    "5": "acdfg", "6": "acdefg", "7": "abc", "8": "abcdefg", "9": "abcdfg",
    "-": "g", "r": "eg", " ": "", "?": "abeg",
}

RPM_GROUP = 5           # green, yellow, red groups of five
WARNING_SIDE = 3        # warning LEDs 1..3 left of the RPM bar, 4..6 right
TERMINAL_WIDTH = 47     # columns of the terminal picture

_ANSI_RPM = ("92", "93", "91")
_ANSI_WARNING = ("38;5;214", "94")          # amber, blue
_ANSI_OFF = "90"
_ANSI_DIGIT = "1;91"
_ANSI_GHOST = "2;90"                        # unlit segments: faint grey
# Unlit segments are dots, lit ones bars: the shape tells them apart whatever
# the terminal's background, where a dim colour alone reads as lit on a light one.
_GHOST_CHAR = {True: "\u00b7", False: "."}

_SVG_RPM = ("#30d158", "#ffd60a", "#ff453a")
_SVG_WARNING = ("#ff9f0a", "#0a84ff")
_SVG_LED_OFF = "#2c2c2e"
_SVG_SEG_ON = "#ff3b30"
_SVG_SEG_OFF = "#2a1515"


def line(display):
    """The one-line text form (plain ASCII), for logs and pipes."""
    return display.line()


# ---------------------------------------------------------------- terminal

class _Row:
    """A line built from (text, ansi-style) pieces, so it can be drawn with or without colour."""

    def __init__(self):
        self.parts = []

    def add(self, text, style=None):
        self.parts.append((text, style))
        return self

    @property
    def width(self):
        return sum(len(t) for t, _ in self.parts)

    def plain(self):
        return "".join(t for t, _ in self.parts).rstrip()

    def coloured(self):
        runs = []  # [style, text], neighbours of one style merged
        for text, style in self.parts:
            if not text.strip():
                style = None
            if runs and runs[-1][0] == style:
                runs[-1][1] += text
            else:
                runs.append([style, text])
        while runs and runs[-1][0] is None and not runs[-1][1].strip():
            runs.pop()
        return "".join("\x1b[%sm%s\x1b[0m" % (s, t) if s else t for s, t in runs)


def _rpm_style(index):
    return _ANSI_RPM[min(index // RPM_GROUP, len(_ANSI_RPM) - 1)]


def _warning_style(index):
    return _ANSI_WARNING[0 if index < WARNING_SIDE else 1]


def _digit_cells(digit, ghost, unicode=True):
    """Three rows of four columns: the seven segments and the point column."""
    lit = set(SEGMENTS.get(digit.char, SEGMENTS["?"]))

    def seg(name, char):
        if name in lit:
            return (char, _ANSI_DIGIT)
        return (_GHOST_CHAR[unicode], _ANSI_GHOST) if ghost else (" ", None)

    point = (".", _ANSI_DIGIT) if digit.point else (" ", None)
    return [
        [(" ", None), seg("a", "_"), (" ", None), (" ", None)],
        [seg("f", "|"), seg("g", "_"), seg("b", "|"), (" ", None)],
        [seg("e", "|"), seg("d", "_"), seg("c", "|"), point],
    ]


def terminal_lines(display, colour=True, unicode=True, status=""):
    """The display as five text lines (ANSI colours when colour is true).

    Row 1: warning LEDs 1..3, the 15 RPM LEDs, warning LEDs 4..6.
    Rows 2..4: left panel, gear, right panel as seven-segment digits.
    Row 5: the external LEDs and the caller's status text.
    """
    on_char, off_char = ("\u25cf", "\u25cb") if unicode else ("O", ".")
    rows = [_Row() for _ in range(5)]

    def led(row, is_on, style):
        row.add(on_char if is_on else off_char, style if is_on else _ANSI_OFF)

    leds = rows[0]
    for i in range(WARNING_SIDE):
        if i:
            leds.add(" ")
        led(leds, display.warning[i], _warning_style(i))
    leds.add("   ")
    for i in range(RPM_COUNT):
        if i:
            leds.add("  " if i % RPM_GROUP == 0 else " ")
        led(leds, display.rpm[i], _rpm_style(i))
    leds.add("   ")
    for i in range(WARNING_SIDE, WARNING_COUNT):
        if i > WARNING_SIDE:
            leds.add(" ")
        led(leds, display.warning[i], _warning_style(i))

    groups = [display.left, (display.gear,), display.right]
    for r in range(3):
        row = rows[1 + r]
        row.add(" ")
        for g, digits in enumerate(groups):
            if g:
                row.add("     ")
            for digit in digits:
                for text, style in _digit_cells(digit, colour, unicode)[r]:
                    row.add(text, style if colour else None)

    last = rows[4]
    last.add(" ext ", _ANSI_OFF)
    for i, is_on in enumerate(display.external):
        led(last, is_on, _ANSI_RPM[0])
    if status:
        last.add("   " + status, _ANSI_OFF)

    return [row.coloured() if colour else row.plain() for row in rows]


# ---------------------------------------------------------------- SVG

_W, _H = 560, 240
_DIGIT_W, _DIGIT_H, _SEG_T = 36, 64, 7
_DIGIT_PITCH = 50
_DIGITS_Y = 84


def _segment_rects(x, y):
    w, h, t = _DIGIT_W, _DIGIT_H, _SEG_T
    half = (h - 3 * t) / 2
    return {
        "a": (x + t, y, w - 2 * t, t),
        "b": (x + w - t, y + t, t, half),
        "c": (x + w - t, y + (h + t) / 2, t, half),
        "d": (x + t, y + h - t, w - 2 * t, t),
        "e": (x, y + (h + t) / 2, t, half),
        "f": (x, y + t, t, half),
        "g": (x + t, y + (h - t) / 2, w - 2 * t, t),
    }


def _svg_digit(out, digit, x, y, where):
    lit = set(SEGMENTS.get(digit.char, SEGMENTS["?"]))
    out.append('<g class="digit" data-position=%s data-code="0x%02X" data-char=%s>'
               % (quoteattr(where), digit.code, quoteattr(digit.char)))
    for name, (sx, sy, sw, sh) in sorted(_segment_rects(x, y).items()):
        state = "on" if name in lit else "off"
        out.append('<rect class="seg %s" data-seg="%s" x="%g" y="%g" width="%g" height="%g" '
                   'rx="2" fill="%s"/>' % (state, name, sx, sy, sw, sh,
                                            _SVG_SEG_ON if state == "on" else _SVG_SEG_OFF))
    state = "on" if digit.point else "off"
    out.append('<circle class="point %s" cx="%g" cy="%g" r="4" fill="%s"/>'
               % (state, x + _DIGIT_W + 6, y + _DIGIT_H - _SEG_T / 2,
                  _SVG_SEG_ON if digit.point else _SVG_SEG_OFF))
    out.append("</g>")


def _svg_led(out, group, number, is_on, colour, cx, cy, r=9):
    state = "on" if is_on else "off"
    out.append('<circle class="led %s %s" data-led="%d" cx="%g" cy="%g" r="%g" fill="%s"/>'
               % (group, state, number, cx, cy, r, colour if is_on else _SVG_LED_OFF))


def svg(display, title="SLI-F1"):
    """A standalone SVG picture of the display (UTF-8 text)."""
    out = [
        '<?xml version="1.0" encoding="UTF-8"?>',
        '<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" viewBox="0 0 %d %d">'
        % (_W, _H, _W, _H),
        "<title>%s</title>" % escape("%s: %s" % (title, display.line())),
        '<rect x="0" y="0" width="%d" height="%d" rx="18" fill="#0b0b0c"/>' % (_W, _H),
        '<g font-family="sans-serif" font-size="11" fill="#8e8e93" text-anchor="middle">',
        '<text x="%g" y="186">LEFT</text>' % (30 + 2 * _DIGIT_PITCH - 7),
        '<text x="280" y="186">GEAR</text>',
        '<text x="%g" y="186">RIGHT</text>' % (344 + 2 * _DIGIT_PITCH - 7),
        '<text x="400" y="220" text-anchor="end">EXT</text>',
        "</g>",
    ]
    y = 40
    for i in range(WARNING_SIDE):
        _svg_led(out, "warning", i + 1, display.warning[i], _SVG_WARNING[0], 30 + 25 * i, y)
    for i in range(RPM_COUNT):
        colour = _SVG_RPM[min(i // RPM_GROUP, len(_SVG_RPM) - 1)]
        _svg_led(out, "rpm", i + 1, display.rpm[i], colour, 125 + 22 * i + 10 * (i // RPM_GROUP), y)
    for i in range(WARNING_SIDE, WARNING_COUNT):
        _svg_led(out, "warning", i + 1, display.warning[i], _SVG_WARNING[1],
                 480 + 25 * (i - WARNING_SIDE), y)
    for i, digit in enumerate(display.left):
        _svg_digit(out, digit, 30 + _DIGIT_PITCH * i, _DIGITS_Y, "left%d" % (i + 1))
    _svg_digit(out, display.gear, 280 - _DIGIT_W / 2, _DIGITS_Y, "gear")
    for i, digit in enumerate(display.right):
        _svg_digit(out, digit, 344 + _DIGIT_PITCH * i, _DIGITS_Y, "right%d" % (i + 1))
    for i, is_on in enumerate(display.external):
        _svg_led(out, "external", i + 1, is_on, _SVG_RPM[0], 420 + 24 * i, 216, r=6)
    out.append("</svg>")
    return "\n".join(out) + "\n"
