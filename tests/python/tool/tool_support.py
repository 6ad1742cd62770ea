"""Helpers for the tests of the virtual SLI-F1 tool, its decoder and the demo dashboard."""
import os

from support import ROOT
from tools.vslif1 import decoder

TOOL = os.path.join(ROOT, "tools", "virtual-slif1")
DASHBOARD = os.path.join(ROOT, "examples", "dashboard.py")


def raw_writer(*chunks, then=""):
    """Python code that writes the given byte chunks to the board node, then runs `then`."""
    return ("import os\nfd = os.open('/dev/hidraw0', os.O_WRONLY)\n"
            + "".join("os.write(fd, %r)\n" % bytes(c) for c in chunks) + then)


def report(**fields):
    """A 54-byte report: marker 1, the rest given by field name (offsets as the board has them)."""
    data = bytearray(decoder.REPORT_SIZE)
    data[1] = 1
    data[decoder.GEAR_OFFSET] = fields.get("gear", decoder.BLANK)
    for n in fields.get("rpm", ()):
        data[decoder.RPM_OFFSET + n - 1] = 1
    for n in fields.get("warning", ()):
        data[decoder.WARNING_OFFSET + n - 1] = 1
    for n in fields.get("external", ()):
        data[decoder.EXTERNAL_OFFSET + n - 1] = 1
    for offset, name in ((decoder.LEFT_OFFSET, "left"), (decoder.RIGHT_OFFSET, "right")):
        codes = fields.get(name, b"    ")
        assert len(codes) == decoder.PANEL_DIGITS
        data[offset:offset + decoder.PANEL_DIGITS] = codes
    return bytes(data)
