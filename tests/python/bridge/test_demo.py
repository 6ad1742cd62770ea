"""The demo as scripts/demo plays it: the bundled F1 lap, by the game's name,
onto the virtual SLI-F1, reaching the shift point."""
import subprocess
import sys

from bridge_support import boards, environment, start_bridge, wait_for_display  # noqa: F401


def test_the_f1_lap_flashes_the_shift_lights(boards, start_bridge):
    board = boards.plug()
    # Four times as fast: the second on the limiter lasts a quarter of a
    # second, two phases of the 4 Hz flash.
    bridge = start_bridge("--replay", "f1", "--speed", "4", listen=False)
    at_shift = wait_for_display(board, lambda d: all(d.rpm) and d.gear.point, timeout=30)
    assert at_shift.gear.char in "12345678"
    # The flash's dark phase: the gear point stays, the LEDs go out.
    wait_for_display(board, lambda d: not any(d.rpm) and d.gear.point
                     and d.gear.char == at_shift.gear.char, timeout=5)
    code, err = bridge.stop()
    assert code == 0, err


def test_a_replay_that_is_neither_a_file_nor_a_game(tmp_path):
    done = subprocess.run([sys.executable, "-m", "slif1dash", "--replay", "f2"], cwd=str(tmp_path),
                          env=environment(), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True, timeout=60)
    assert done.returncode == 1
    assert "cannot read f2" in done.stderr and "f1, outgauge" in done.stderr
