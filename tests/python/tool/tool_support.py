"""Helpers for the tests of the virtual SLI-F1 tool, its decoder and the demo dashboard."""
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
if ROOT not in sys.path:
    sys.path.insert(0, ROOT)

from tools.vslif1 import decoder  # noqa: E402

TOOL = os.path.join(ROOT, "tools", "virtual-slif1")
DASHBOARD = os.path.join(ROOT, "examples", "dashboard.py")


def child_environment(**extra):
    """The environment of a program the tests start: the module on PYTHONPATH."""
    import kvslif1_lite
    env = dict(os.environ)
    site = os.path.dirname(os.path.abspath(kvslif1_lite.__file__))
    env["PYTHONPATH"] = os.pathsep.join(
        [site] + [p for p in env.get("PYTHONPATH", "").split(os.pathsep) if p])
    env.pop("UMOCKDEV_DIR", None)
    env.update(extra)
    return env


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
