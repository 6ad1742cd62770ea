#!/usr/bin/env python3
"""A telemetry demo for the SLI-F1: a few seconds of a simulated lap.

The engine revs through the gears from reverse to sixth: the RPM LEDs sweep
green, yellow and red, the gear digit lights its point when it is time to
shift, the left panel shows the speed and the right one the lap time; the
warning LEDs flash for the pit limiter, the shift light and low fuel. It ends
on a fixed frame (FINAL below) and then lets the module blank the display.

Run it with the module on PYTHONPATH, on a real board:

    PYTHONPATH=build/site python3 examples/dashboard.py

or on the virtual one:

    PYTHONPATH=build/site tools/virtual-slif1 -- /usr/bin/python3 examples/dashboard.py
"""

import argparse
import sys
import time
from typing import TYPE_CHECKING, Any, Collection, Dict, Iterator, List, Optional, Set

if TYPE_CHECKING:
    import kvslif1_lite

RPM_LEDS = 15
IDLE_RPM, MAX_RPM, SHIFT_RPM = 3000, 12500, 11800
GEARS = ["r", "-", "1", "2", "3", "4", "5", "6"]   # "-" is neutral
RATIO = {"r": 0.012, "-": 0.0, "1": 0.010, "2": 0.0135, "3": 0.017,
         "4": 0.0205, "5": 0.024, "6": 0.028}           # km/h per rpm
LAP_START = 80.0                                         # seconds on the lap clock
FRAME = 0.04

PIT_LIMITER, FUEL_LOW, SHIFT_LIGHTS = 1, 3, (4, 5, 6)

Frame = Dict[str, Any]  # gear, gear_point, left, right, rpm, warning

# The last frame before the display is blanked: back in the pits with the best lap.
FINAL: Frame = {
    "gear": "-",
    "gear_point": False,
    "left": "   0",          # speed, right-aligned
    "right": "1:23.4",       # shows as 1.23.4
    "rpm": 3,                # idle: the first three LEDs
    "warning": (PIT_LIMITER,),
}


def rpm_leds(rpm: float) -> int:
    """How many RPM LEDs light for an engine speed."""
    share = (rpm - IDLE_RPM) / (MAX_RPM - IDLE_RPM)
    return max(0, min(RPM_LEDS, round(share * RPM_LEDS)))


def lap_text(seconds: float) -> str:
    """The lap time as m:ss.t, which the panel shows as m.ss.t in four digits."""
    tenths = int(round(seconds * 10)) % 60000
    return "%d:%02d.%d" % (tenths // 600, tenths // 10 % 60, tenths % 10)


def show(board: "kvslif1_lite.kvengine", gear: str, gear_point: bool, left: str, right: str,
         rpm_lit: int, warnings: Collection[int]) -> None:
    board.set_gear(gear, gear_point)
    board.set_left_panel(left)
    board.set_right_panel(right)
    for led in range(1, RPM_LEDS + 1):
        board.set_rpm_led(led, 1 if led <= rpm_lit else 0)
    for led in range(1, 7):
        board.set_warning_led(led, 1 if led in warnings else 0)
    board.show_me()


def frames(seconds: float) -> Iterator[Frame]:
    """The simulated lap: one dict of display values per frame."""
    per_gear = seconds / len(GEARS)
    count = int(seconds / FRAME)
    for n in range(count):
        t = n * FRAME
        index = min(int(t / per_gear), len(GEARS) - 1)
        gear = GEARS[index]
        into = (t - index * per_gear) / per_gear            # 0..1 through this gear
        if gear in ("r", "-"):
            rpm = IDLE_RPM + (MAX_RPM - IDLE_RPM) * 0.35 * into
        else:
            rpm = 6000 + (MAX_RPM - 6000) * into
        speed = int(rpm * RATIO[gear])
        blink = int(t / 0.25) % 2 == 0
        warnings: Set[int] = set()
        if gear in ("r", "-") and blink:
            warnings.add(PIT_LIMITER)
        if rpm >= SHIFT_RPM and blink:
            warnings.update(SHIFT_LIGHTS)
        if t > seconds * 0.7 and int(t / 0.5) % 2 == 0:
            warnings.add(FUEL_LOW)
        yield {
            "gear": gear,
            "gear_point": rpm >= SHIFT_RPM,
            "left": "%4d" % speed,
            "right": lap_text(LAP_START + t),
            "rpm": rpm_leds(rpm),
            "warning": warnings,
        }


def run(board: "kvslif1_lite.kvengine", seconds: float) -> None:
    start = time.monotonic()
    for n, frame in enumerate(frames(seconds)):
        show(board, frame["gear"], frame["gear_point"], frame["left"], frame["right"],
             frame["rpm"], frame["warning"])
        delay = start + (n + 1) * FRAME - time.monotonic()
        if delay > 0:
            time.sleep(delay)
    show(board, FINAL["gear"], FINAL["gear_point"], FINAL["left"], FINAL["right"],
         FINAL["rpm"], FINAL["warning"])
    time.sleep(1.0)


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(description="SLI-F1 telemetry demo")
    parser.add_argument("--seconds", type=float, default=8.0,
                        help="length of the simulated lap (default 8)")
    args = parser.parse_args(argv)
    if not 0 < args.seconds <= 3600:
        parser.error("--seconds must be between 0 and 3600")

    try:
        import kvslif1_lite
    except ImportError:
        print("dashboard: the kvslif1_lite module was not found. Build it with "
              "scripts/build-wheel and run with PYTHONPATH=build/site.", file=sys.stderr)
        return 2

    board = kvslif1_lite.kvengine()
    if not board.init():
        print("\ndashboard: no SLI-F1 found. Plug one in (and check that you may open "
              "its /dev/hidraw node), or run the demo on the virtual board:\n"
              "    PYTHONPATH=build/site tools/virtual-slif1 -- /usr/bin/python3 "
              "examples/dashboard.py", file=sys.stderr)
        return 1
    try:
        run(board, args.seconds)
    except KeyboardInterrupt:
        print("dashboard: interrupted", file=sys.stderr)
        return 130
    finally:
        del board      # destroying the engine blanks the display
    return 0


if __name__ == "__main__":
    sys.exit(main())
