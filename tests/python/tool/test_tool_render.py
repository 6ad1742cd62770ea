"""Terminal and SVG pictures of a decoded display."""
import xml.etree.ElementTree as ET

import pytest

from tool_support import report
from tools.vslif1 import decoder, render

SVG = "{http://www.w3.org/2000/svg}"

# The first digit of the left panel, three rows of four columns (the fourth is the point).
GLYPHS = {
    "0": [" _  ", "| | ", "|_| "],
    "1": ["    ", "  | ", "  | "],
    "2": [" _  ", " _| ", "|_  "],
    "3": [" _  ", " _| ", " _| "],
    "4": ["    ", "|_| ", "  | "],
    "5": [" _  ", "|_  ", " _| "],
    "6": [" _  ", "|_  ", "|_| "],
    "7": [" _  ", "  | ", "  | "],
    "8": [" _  ", "|_| ", "|_| "],
    "9": [" _  ", "|_| ", " _| "],
    "-": ["    ", " _  ", "    "],
    "r": ["    ", " _  ", "|   "],
    " ": ["    ", "    ", "    "],
}


def first_digit(display):
    rows = render.terminal_lines(display, colour=False)[1:4]
    return [row.ljust(render.TERMINAL_WIDTH)[1:5] for row in rows]


@pytest.mark.parametrize("char", sorted(GLYPHS))
def test_digit_glyphs(char):
    plain = report(left=char.encode() + b"   ")
    assert first_digit(decoder.decode(plain)) == GLYPHS[char]
    pointed = report(left=bytes([ord(char) | 0x80]) + b"   ")
    expected = GLYPHS[char][:2] + [GLYPHS[char][2][:3] + "."]
    assert first_digit(decoder.decode(pointed)) == expected


def test_terminal_leds_and_colour():
    display = decoder.decode(report(rpm=(1, 6, 15), warning=(2, 5), external=(3,)))
    plain = render.terminal_lines(display, colour=False)
    assert len(plain) == 5 and all(len(row) <= render.TERMINAL_WIDTH for row in plain)
    leds = plain[0].replace(" ", "")
    # Warning LEDs 1..3, RPM LEDs 1..15, warning LEDs 4..6.
    assert leds == "\u25cb\u25cf\u25cb" + "\u25cf" + "\u25cb" * 4 + "\u25cf" + "\u25cb" * 8 + "\u25cf" \
        + "\u25cb\u25cf\u25cb"
    assert "\u25cb\u25cb\u25cf\u25cb\u25cb" in plain[4]
    assert "\x1b[" not in "".join(plain)
    coloured = render.terminal_lines(display, colour=True)
    assert "\x1b[92m\u25cf" in coloured[0] and "\x1b[91m\u25cf" in coloured[0]
    ascii_only = render.terminal_lines(display, colour=False, unicode=False)
    assert all(row.isascii() for row in ascii_only)


def svg_facts(text):
    root = ET.fromstring(text)
    assert root.tag == SVG + "svg"
    leds = {}
    for circle in root.iter(SVG + "circle"):
        classes = circle.get("class", "").split()
        if "led" in classes:
            leds.setdefault(classes[1], []).append("on" in classes)
    digits = {}
    for group in root.iter(SVG + "g"):
        if group.get("class") == "digit":
            lit = sorted(r.get("data-seg") for r in group.iter(SVG + "rect")
                         if "on" in r.get("class").split())
            point = [c for c in group.iter(SVG + "circle") if "point" in c.get("class")]
            digits[group.get("data-position")] = ("".join(lit), "on" in point[0].get("class"))
    return root, leds, digits


def test_svg_shows_lit_leds_and_digits():
    display = decoder.decode(report(rpm=(1, 2, 15), warning=(4,), gear=ord("r") | 0x80,
                                    left=b"1\xb2 \x00", right=b"-8\x80 "))
    root, leds, digits = svg_facts(render.svg(display))
    assert leds["rpm"] == [n in (1, 2, 15) for n in range(1, 16)]
    assert leds["warning"] == [n == 4 for n in range(1, 7)]
    assert leds["external"] == [False] * 5
    assert digits["gear"] == ("eg", True)
    assert [digits["left%d" % n] for n in range(1, 5)] == [
        ("bc", False), ("abdeg", True), ("", False), ("", False)]
    assert [digits["right%d" % n] for n in range(1, 5)] == [
        ("g", False), ("abcdefg", False), ("", True), ("", False)]
    assert display.line() in root.find(SVG + "title").text


def test_svg_escapes_its_title():
    text = render.svg(decoder.decode(report()), title="<&\"'>")
    assert ET.fromstring(text).find(SVG + "title").text.startswith("<&\"'>")
