"""Run inside a Debian root with an installed wheel, under umockdev-wrapper:
imports the module, drives an emulated SLI-F1 with every setter and checks the
report that reaches its node, byte by byte at the report's offsets.

    umockdev-wrapper python3 root_probe.py PROJECT_DIR

Reads the node in this process (no helper process), so it also runs where
the interpreter is started through qemu and cannot start another.
"""
import os
import select
import sys
import time

sys.path.insert(0, sys.argv[1])  # tools.vslif1: the emulated board
from tools.vslif1 import device  # noqa: E402

import kvslif1_lite  # noqa: E402
import slif1dash  # noqa: E402

REPORT = 54


def read_reports(fd, count, timeout):
    data = b""
    deadline = time.monotonic() + timeout
    while len(data) < count * REPORT and time.monotonic() < deadline:
        if select.select([fd], [], [], 0.5)[0]:
            data += os.read(fd, 4096)
    return [data[i:i + REPORT] for i in range(0, len(data) - REPORT + 1, REPORT)]


def main():
    bed = device.make_testbed([device.SliF1(serial="A1B2")])
    fd = bed.get_dev_fd(device.node_path(0))
    engine = kvslif1_lite.kvengine("KVE100221A1B2964")
    assert engine.init() is True, "init found no board"
    assert engine.get_device_info("serial number") == "KVE100221A1B2964"
    engine.set_gear(5, True)
    engine.set_left_panel("12.34")
    engine.set_right_panel("-r 7")
    for led in range(1, 16):
        engine.set_rpm_led(led, led % 2)
    for led in range(1, 7):
        engine.set_warning_led(led, 1 if led in (2, 6) else 0)
    engine.set_external_led(1, 1)     # a notice, nothing changes
    engine.set_brightness(10)         # likewise
    engine.show_me()
    # init blanks the board with one report; show_me sends the second.
    reports = read_reports(fd, 2, float(os.environ.get("KV_PROBE_TIMEOUT", "20")))
    assert len(reports) >= 2, "reports reached the node: %d" % len(reports)
    report = reports[-1]
    expected = bytearray(REPORT)
    expected[1] = 1                                   # every report's marker
    expected[2] = 0x35 | 0x80                         # "5."
    expected[3:18] = bytes(led % 2 for led in range(1, 16))
    expected[18:24] = bytes([0, 1, 0, 0, 0, 1])
    expected[29:33] = bytes([0x31, 0xB2, 0x33, 0x34])   # "12.34"
    expected[33:37] = bytes([0x2D, 0x72, 0x20, 0x37])   # "-r 7"
    assert report == bytes(expected), "report %s, expected %s" % (report.hex(), expected.hex())
    del engine
    print("probe: %s on %s drove the emulated board (%d reports); slif1dash %s"
          % (kvslif1_lite.__file__, os.uname().machine, len(reports), slif1dash.__version__),
          flush=True)


main()
