"""How the bridge ends: every ending signal, at any moment from start-up to
exit, leaves the board blank and exits 0 after the summary; what stands in
the way of an ending (a full disk) never turns it into a traceback; and a
second bridge on the same board waits for the first."""
import signal

import pytest

from bridge_support import boards, displays, limit, start_bridge, wait_for_display  # noqa: F401
from slif1dash.games import synth

ENDING = [signal.SIGTERM, signal.SIGINT, signal.SIGHUP]


def lit(bridge, board):
    bridge.wait_for_line("board taken")
    bridge.send(synth.outgauge(gear=4, speed=30.0, rpm=5000.0))
    wait_for_display(board, lambda d: d.gear.char == "3", timeout=10)


# Each moment: what to start with, and what to wait for before the signal.
MOMENTS = {
    # The first module the command line imports after taking the signals.
    "start-up": (("-X", "importtime"), lambda bridge, board: bridge.wait_for_line("| argparse")),
    # -X importtime names each module as it is loaded: the games come while
    # the rest is still being imported.
    "imports": (("-X", "importtime"), lambda bridge, board: bridge.wait_for_line("slif1dash.games")),
    "listening": ((), lambda bridge, board: bridge.wait_for_line("listening on")),
    "board taken": ((), lambda bridge, board: bridge.wait_for_line("board taken")),
    "board lit": ((), lit),
}


@pytest.mark.parametrize("moment", sorted(MOMENTS))
@pytest.mark.parametrize("sig", ENDING, ids=[s.name for s in ENDING])
def test_an_ending_signal_at_any_moment_blanks_the_board_and_exits_0(boards, start_bridge,
                                                                     moment, sig):
    board = boards.plug()
    python, reach = MOMENTS[moment]
    bridge = start_bridge("--game", "outgauge", python=python)
    reach(bridge, board)
    code, err = bridge.stop(sig)
    assert code == 0, err
    assert "Traceback" not in err and "KeyboardInterrupt" not in err, err
    assert "datagrams received" in err           # the usual summary
    board.sync(timeout=limit(5))                 # the last report may still be on its way
    shown = displays(board)
    assert not shown or shown[-1].blank
    if moment == "board lit":
        assert any(not d.blank for d in shown)


@pytest.mark.parametrize("second", ENDING, ids=[s.name for s in ENDING])
def test_a_second_signal_while_ending_changes_nothing(boards, start_bridge, second):
    board = boards.plug()
    bridge = start_bridge("--game", "outgauge")
    bridge.wait_for_line("board taken")
    lit(bridge, board)
    bridge.process.send_signal(signal.SIGTERM)
    bridge.process.send_signal(second)
    bridge.wait_for_line("datagrams received")
    bridge.process.send_signal(second)            # after the summary, on the way out
    code, err = bridge.wait()
    assert code == 0, err
    assert "Traceback" not in err, err
    board.sync(timeout=limit(5))
    assert displays(board)[-1].blank


def test_recording_onto_a_full_disk_then_sigterm_ends_cleanly(boards, start_bridge):
    board = boards.plug()
    bridge = start_bridge("--game", "outgauge", "--record", "/dev/full")
    bridge.wait_for_line("board taken")
    lit(bridge, board)
    bridge.wait_for_line("recording stopped")      # the first flush fails
    assert bridge.process.poll() is None            # and the bridge goes on
    bridge.send(synth.outgauge(gear=5, speed=30.0))
    wait_for_display(board, lambda d: d.gear.char == "4")
    code, err = bridge.stop(signal.SIGTERM)
    assert code == 0, err
    assert "Traceback" not in err and "OSError" not in err, err
    assert "No space left on device" in err
    assert err.count("recording stopped") == 1     # said once
    board.sync(timeout=limit(5))
    assert displays(board)[-1].blank


def test_a_log_file_onto_a_full_disk_costs_only_its_messages(boards, start_bridge):
    board = boards.plug()
    bridge = start_bridge("--game", "outgauge", "--log-file", "/dev/full")
    lit(bridge, board)
    bridge.wait_for_line("cannot write the log file /dev/full")
    bridge.send(synth.outgauge(gear=5, speed=30.0))
    wait_for_display(board, lambda d: d.gear.char == "4")
    code, err = bridge.stop(signal.SIGTERM)
    assert code == 0, err
    assert "Traceback" not in err and "Logging error" not in err, err
    assert err.count("cannot write the log file") == 1     # said once
    assert "datagrams received" in err
    board.sync(timeout=limit(5))
    assert displays(board)[-1].blank


def test_a_second_bridge_says_who_holds_the_board_and_waits_for_it(boards, start_bridge):
    board = boards.plug()
    first = start_bridge("--game", "outgauge")
    first.wait_for_line("board taken")
    second = start_bridge("--game", "outgauge")
    line = second.wait_for_line("in use by another slif1dash")
    assert "process %d" % first.process.pid in line
    # What the second is sent never reaches the board while the first holds it.
    reports = len(board.reports())
    second.send(synth.outgauge(gear=6, speed=40.0))
    first.send(synth.outgauge(gear=3, speed=10.0))
    wait_for_display(board, lambda d: d.gear.char == "2", since=reports)
    assert all(d.gear.char != "5" for d in displays(board))
    assert first.stop()[0] == 0
    second.wait_for_line("board taken")
    second.send(synth.outgauge(gear=6, speed=40.0))
    wait_for_display(board, lambda d: d.gear.char == "5")
    code, err = second.stop()
    assert code == 0, err
