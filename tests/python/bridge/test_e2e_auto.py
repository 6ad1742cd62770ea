"""Every format end to end, automatic detection over several ports, and the
bundled recordings played onto the virtual SLI-F1."""
import glob
import os
import socket
import time

import pytest

from bridge_support import (ready, ROOT, boards, displays, free_port, limit, start_bridge,  # noqa: F401
                            wait_for_display)
from slif1dash.games import synth

# One datagram per format showing third gear at 20 m/s (72 km/h).
THIRD_AT_72 = {
    "outgauge": lambda: [synth.outgauge(gear=4, speed=20.0, rpm=4000.0)],
    "f1": lambda: [synth.f1_car_telemetry(gear=3, speed=72, rpm=8000)],
    "forza": lambda: [synth.forza(gear=3, speed=20.0, current_engine_rpm=4000.0,
                                  engine_max_rpm=8000.0)],
    "pcars2": lambda: [synth.pcars2_telemetry(gear=3, num_gears=6, speed=20.0, rpm=4000,
                                              max_rpm=8000)],
    "codemasters": lambda: [synth.codemasters(gear=3.0, speed=20.0, engine_rate=400.0,
                                              max_rpm=800.0, idle_rpm=80.0, max_gears=6.0)],
    "gt7": lambda: [synth.gt7(gears=0x03, speed=20.0, rpm=4000.0)],
    "ac-udp": lambda: [synth.ac_car_info(speed_kmh=72.0, gear=4, rpm=4000.0)],
    "wrc": lambda: [synth.wrc(gear=3, speed=20.0, rpm=4000.0, rpm_max=8000.0)],
    "rbr": lambda: [synth.rbr(gear=3, speed=72.0, rpm=4000.0)],
}

# The games that send only when asked, and the option that names whom to ask.
ASKED = {"gt7": "--console", "ac-udp": "--host"}


@pytest.fixture
def nobody():
    """A loopback address where nothing answers: the machine a game runs on."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        sock.bind(("127.0.0.1", 0))
        yield "127.0.0.1:%d" % sock.getsockname()[1]


# A short silence, for a test that waits for one; longer than the test
# itself may stall between two sends on a slow machine.
BLANK_AFTER = limit(0.5)


@pytest.mark.parametrize("game", sorted(THIRD_AT_72))
@pytest.mark.parametrize("mode", ["named", "auto"])
def test_each_format_over_loopback(boards, start_bridge, nobody, game, mode):
    board = boards.plug()
    asked = [ASKED[game], nobody] if game in ASKED else []
    bridge = ready(start_bridge("--game", game if mode == "named" else "auto", *asked), board)
    bridge.send(*THIRD_AT_72[game]())
    shown = wait_for_display(board, lambda d: d.gear.char == "3")
    assert shown.left_text == "  72"
    code, err = bridge.stop()
    assert code == 0, err
    assert ", 0 skipped" in err


def test_auto_listens_on_each_game_port_and_first_keeps_the_board(boards, start_bridge,
                                                                   tmp_path):
    ports = {"outgauge": free_port(), "forza": free_port()}
    settings = tmp_path / "two.toml"
    settings.write_text('[games]\nenabled = ["outgauge", "forza"]\n'
                        + "".join('[games.%s]\nlisten = "127.0.0.1:%d"\n' % item
                                  for item in ports.items())
                        + "[display]\nblank_after = %s\n" % BLANK_AFTER)
    board = boards.plug()
    bridge = ready(start_bridge("--config", str(settings), listen=False), board)

    bridge.send(synth.outgauge(gear=3, speed=10.0), port=ports["outgauge"])
    wait_for_display(board, lambda d: d.gear.char == "2")
    deadline = time.monotonic() + 3 * BLANK_AFTER
    while time.monotonic() < deadline:    # both send; OutGauge started first
        bridge.send(synth.outgauge(gear=3, speed=10.0), port=ports["outgauge"])
        bridge.send(THIRD_AT_72["forza"]()[0], port=ports["forza"])
        time.sleep(0.02)                  # the games' own pace
    assert {d.gear.char for d in displays(board)} == {" ", "2"}

    # OutGauge falls silent: Forza has the board once the silence is long
    # enough, and not before.
    last_outgauge = time.monotonic()
    reports = len(board.reports())
    deadline = time.monotonic() + limit(10)
    while not any(d.gear.char == "3" for d in displays(board)[reports:]):
        assert time.monotonic() < deadline, "Forza never had the board"
        bridge.send(THIRD_AT_72["forza"]()[0], port=ports["forza"])
        time.sleep(0.02)
    assert time.monotonic() - last_outgauge >= BLANK_AFTER
    code, err = bridge.stop()
    assert code == 0, err
    assert "has the board" in err


RECORDINGS = sorted(glob.glob(os.path.join(ROOT, "slif1dash", "recordings", "*.rec.gz")))


@pytest.mark.skipif(not RECORDINGS, reason="no bundled recordings")
@pytest.mark.parametrize("recording", RECORDINGS, ids=[os.path.basename(r) for r in RECORDINGS])
def test_bundled_recordings_replay_onto_the_board(boards, start_bridge, recording):
    board = boards.plug()
    bridge = start_bridge("--replay", recording, "--speed", "1000", listen=False)
    code, err = bridge.wait(timeout=120)
    assert code == 0, err
    board.sync(timeout=limit(5))
    shown = displays(board)
    assert any(d.gear.char not in " -" for d in shown), "no gear was ever shown"
    assert any(any(d.rpm) for d in shown), "no RPM LED ever lit"
    assert any(d.left_text.strip() for d in shown), "no speed was ever shown"
    assert shown[-1].blank
    assert ", 0 skipped" in err


# Sizes the formats take, from the layout documents, and a few no format does.
# Not 24: Project CARS 2's game state has too little in it to tell noise by
# (one random datagram in 256 reads as a state, which shows nothing).
NOISE_SIZES = (92, 96, 232, 311, 324, 331, 264, 1352, 1239, 1131, 1285, 538, 559,
               0x128, 0x13C, 0x158, 328, 408, 237, 664, 0, 1, 29, 1500)


def test_noise_on_every_port_lights_nothing_and_the_bridge_keeps_going(boards, start_bridge,
                                                                        tmp_path):
    import random
    udp = ("outgauge", "f1", "forza", "pcars2", "codemasters", "wrc", "rbr")
    ports = {game: free_port() for game in ("outgauge", "f1", "forza", "pcars2", "rbr")}
    # F1, Codemasters and WRC share a port, as they do by default.
    ports["codemasters"] = ports["wrc"] = ports["f1"]
    settings = tmp_path / "all.toml"
    settings.write_text('[games]\nenabled = [%s]\n' % ", ".join('"%s"' % g for g in udp)
                        + "".join('[games.%s]\nlisten = "127.0.0.1:%d"\n' % (game, ports[game])
                                  for game in udp))
    board = boards.plug()
    # --verbose says each skipped datagram: the test sends the next round
    # once the last was read, so that no socket's buffer overflows.
    bridge = ready(start_bridge("--config", str(settings), "--verbose", listen=False), board)
    noise = random.Random(72)
    sent = 0
    for _ in range(24):
        for size in NOISE_SIZES:
            for port in sorted(set(ports.values())):
                bridge.send(noise.randbytes(size), port=port)
                sent += 1
        bridge.wait_for_lines("skipped a ", sent)
    bridge.send(*THIRD_AT_72["outgauge"](), port=ports["outgauge"])
    shown = wait_for_display(board, lambda d: d.gear.char == "3")
    assert all(d.blank or d == shown for d in displays(board)), \
        [d.line() for d in displays(board) if not d.blank and d != shown][:3]
    code, err = bridge.stop()
    assert code == 0, err
    assert "%d datagrams received, %d skipped" % (sent + 1, sent) in err
