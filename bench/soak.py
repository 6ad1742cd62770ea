# mypy: allow-untyped-calls
"""Soak run on the virtual SLI-F1: many frames with changing contents, each
checked on arrival against the image it was sent as.

    PYTHONPATH=build/site umockdev-wrapper /usr/bin/python3 bench/soak.py [FRAMES]

Frame n shows n itself: its low 15 bits on the RPM LEDs, the next 6 on the
warning LEDs, n % 10 on the gear, n % 10000 and n // 10000 on the panels. No
two frames look alike, so a lost, repeated, reordered or torn report is seen.
Exits 1 when any frame did not arrive exactly as sent.
"""
import os
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)
from tools.vslif1 import decoder, device  # noqa: E402

import kvslif1_lite  # noqa: E402


def expected(n: int) -> bytes:
    """The report frame n must arrive as."""
    report = bytearray(decoder.REPORT_SIZE)
    report[1] = 1
    report[decoder.GEAR_OFFSET] = ord("0") + n % 10
    for led in range(decoder.RPM_COUNT):
        report[decoder.RPM_OFFSET + led] = n >> led & 1
    for led in range(decoder.WARNING_COUNT):
        report[decoder.WARNING_OFFSET + led] = n >> (decoder.RPM_COUNT + led) & 1
    report[decoder.LEFT_OFFSET:decoder.LEFT_OFFSET + 4] = b"%04d" % (n % 10000)
    report[decoder.RIGHT_OFFSET:decoder.RIGHT_OFFSET + 4] = b"%04d" % (n // 10000 % 10000)
    return bytes(report)


def main() -> int:
    frames = int(sys.argv[1]) if len(sys.argv) > 1 else 200000
    assert device.in_mock_environment(), "run under umockdev-wrapper"
    bed = device.make_testbed([device.SliF1(serial="A1B2", node=0)])
    reader = device.ReportReader(bed, device.node_path(0))
    engine = kvslif1_lite.kvengine()
    assert engine.init() is True, "the module did not take the virtual board"

    rpm = [1 << led for led in range(decoder.RPM_COUNT)]
    warning = [1 << (decoder.RPM_COUNT + led) for led in range(decoder.WARNING_COUNT)]
    panels = ["%04d" % n for n in range(10000)]
    started = time.perf_counter()
    previous = -1
    for n in range(frames):
        changed = n ^ previous
        previous = n
        # Only what changed is set, as a dashboard would.
        for led, bit in enumerate(rpm):
            if changed & bit:
                engine.set_rpm_led(led + 1, 1 if n & bit else 0)
        for led, bit in enumerate(warning):
            if changed & bit:
                engine.set_warning_led(led + 1, 1 if n & bit else 0)
        engine.set_gear(n % 10)
        engine.set_left_panel(panels[n % 10000])
        engine.set_right_panel(panels[n // 10000 % 10000])
        engine.show_me()
    sending = time.perf_counter() - started
    reports = reader.sync(timeout=120)
    received = time.perf_counter() - started

    reports = reports[1:]  # the blank report of init
    wrong = [n for n in range(min(frames, len(reports))) if reports[n] != expected(n)]
    print("frames sent:     %d in %.2f s, %.0f frames/s (through Python, to the node)"
          % (frames, sending, frames / sending))
    print("frames received: %d, all by %.2f s, %.0f frames/s end to end"
          % (len(reports), received, len(reports) / received))
    print("stray bytes:     %d" % (len(reader.raw()) % decoder.REPORT_SIZE))
    if len(reports) != frames or wrong:
        print("FAILED: %d frames expected, %d received, %d differ from their image%s"
              % (frames, len(reports), len(wrong),
                 " (first: frame %d)" % wrong[0] if wrong else ""))
        return 1
    print("every frame arrived once, in order, byte-identical to its image")
    reader.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
