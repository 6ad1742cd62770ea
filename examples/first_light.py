"""Lights the SLI-F1 for a moment: gear, both panels and a sweep of the RPM LEDs."""
import sys
import time

import kvslif1_lite


def main() -> int:
    board = kvslif1_lite.kvengine()
    if not board.init():
        print("No SLI-F1 found: plug one in (see udev/ for access rights) and try again.")
        return 1
    board.set_gear(5)
    board.set_left_panel("12.34")
    board.set_right_panel("r 1")
    for led in range(1, 16):
        board.set_rpm_led(led, 1)
        board.show_me()
        time.sleep(0.05)
    time.sleep(1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
