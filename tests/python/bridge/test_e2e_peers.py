"""The games that send only when asked, end to end on the virtual SLI-F1: a
fake GT7 console, a fake Assetto Corsa server; and EA SPORTS WRC beside F1
24 on one port."""
import struct
import time

import pytest

from bridge_support import (boards, displays, free_port, limit, start_bridge,  # noqa: F401
                            wait_for_display)
from fake_peers import FakeAcServer, FakeConsole
from test_ac_wrc_rbr import ac_car, ac_response, wrc
from test_gt7 import encrypt, plain

pytestmark = pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")

GT7_SIZES = {b"A": 0x128, b"B": 0x13C, b"~": 0x158}


def third_gear(heartbeat, number):
    """The console's packet for this heartbeat: third gear at 25 m/s (90 km/h)."""
    return encrypt(plain(GT7_SIZES[heartbeat], rpm=5000.0, speed=25.0, packet_id=number,
                         gears=0x03, low=6000, high=7500), seed=number * 7919)


def ready(bridge, board):
    assert len(board.wait_for(1, timeout=limit(10))) >= 1, "the bridge never took the board"
    return bridge


def showing(board, check):
    """What the board shows now, or shows next, passes check."""
    board.sync(timeout=limit(5))
    return wait_for_display(board, check, since=max(0, len(displays(board)) - 1))


def gaps(times):
    return [b - a for a, b in zip(times, times[1:])]


@pytest.fixture
def console():
    made = FakeConsole(third_gear, window=1.5)
    yield made
    made.close()


def test_gt7_console_is_asked_again_while_it_streams_only_when_asked(boards, start_bridge,
                                                                    console):
    board = boards.plug()
    bridge = ready(start_bridge("--game", "gt7", "--console", "127.0.0.1:%d" % console.port),
                   board)
    wait_for_display(board, lambda d: d.gear.char == "3" and d.left_text == "  90")
    # The console stops 1.5 s after each heartbeat; the bridge asks again
    # as the stream stops, so the board keeps showing it.
    heard = console.wait_for(lambda got: len(got) >= 4, timeout=20, what="4 heartbeats")
    showing(board, lambda d: d.gear.char == "3")
    assert {data for _, _, data in heard} == {b"A"}
    assert min(gaps([t for t, _, _ in heard])) > 0.9  # asked at a pace, never in a loop
    code, err = bridge.stop()
    assert code == 0, err
    assert ", 0 skipped" in err and "does not answer" not in err


def test_gt7_console_that_falls_silent_blanks_the_board_and_is_asked_until_it_answers(
        boards, start_bridge, tmp_path):
    console = FakeConsole(third_gear, window=30.0)
    try:
        board = boards.plug()
        bridge = ready(start_bridge("--game", "gt7", "--console",
                                    "127.0.0.1:%d" % console.port), board)
        wait_for_display(board, lambda d: d.gear.char == "3")
        console.on = False
        off = len(console.requests())
        wait_for_display(board, lambda d: d.blank, timeout=5)
        # Asked every 2 s while it says nothing; told after 5 s of it.
        heard = console.wait_for(lambda got: len(got) >= off + 4, timeout=20,
                                 what="heartbeats to a silent console")
        assert min(gaps([t for t, _, _ in heard[off:]])) > 1.5
        console.on = True
        since = len(displays(board))
        wait_for_display(board, lambda d: d.gear.char == "3", since=since, timeout=10)
        code, err = bridge.stop()
        assert code == 0, err
        assert "the GT7 console at 127.0.0.1:%d does not answer" % console.port in err
        assert "the GT7 console at 127.0.0.1:%d answers" % console.port in err
    finally:
        console.close()


def test_gt7_console_that_never_answers_costs_a_message(boards, start_bridge):
    silent = FakeConsole(third_gear)
    silent.on = False
    try:
        board = boards.plug()
        bridge = ready(start_bridge("--game", "gt7", "--console",
                                    "127.0.0.1:%d" % silent.port), board)
        silent.wait_for(lambda got: len(got) >= 4, timeout=20, what="4 heartbeats")
        code, err = bridge.stop()
        assert code == 0, err
        assert "the GT7 console at 127.0.0.1:%d does not answer" % silent.port in err
        assert all(d.blank for d in displays(board))
    finally:
        silent.close()


@pytest.mark.parametrize("address, named", [
    ("no-such-console.invalid", "cannot find the GT7 console 'no-such-console.invalid'"),
    ("255.255.255.255", "is not one machine's address"),
])
def test_gt7_wrong_address_is_named(boards, start_bridge, address, named):
    boards.plug()
    bridge = start_bridge("--game", "gt7", "--console", address)
    code, err = bridge.wait()
    assert code == 1 and named in err


def test_gt7_without_an_address_says_how_to_give_one(start_bridge):
    bridge = start_bridge("--game", "gt7")
    code, err = bridge.wait()
    assert code == 1 and "--console HOST" in err


@pytest.fixture
def ac_server():
    made = FakeAcServer(ac_response("ks_bmw_m3_e30"),
                        lambda: ac_car(ms=20.0, kmh=72.0, gear=4, rpm=5000.0, abs_acting=1))
    yield made
    made.close()


def test_ac_handshake_subscription_restart_and_dismissal(boards, start_bridge, ac_server):
    board = boards.plug()
    bridge = ready(start_bridge("--game", "ac-udp", "--host", "127.0.0.1:%d" % ac_server.port),
                   board)
    wait_for_display(board, lambda d: d.gear.char == "3" and d.left_text == "  72")
    assert ac_server.operations()[:2] == [0, 1]
    # The game restarts: it forgets the subscription and sends nothing until
    # a new handshake.
    ac_server.restart()
    shaken = ac_server.operations().count(0)
    ac_server.wait_for(lambda got: ac_server.operations().count(0) > shaken
                       and ac_server.operations()[-1] == 1, what="a new subscription")
    showing(board, lambda d: d.gear.char == "3")
    code, err = bridge.stop()
    assert code == 0, err
    assert ac_server.operations()[-1] == 3 and len(ac_server.dismissed) == 1
    assert ", 0 skipped" in err


@pytest.mark.parametrize("junk", [b"", b"\x00" * 408, b"nope" * 300],
                         ids=["empty", "408 zeros", "1200 bytes of text"])
def test_ac_server_answering_with_junk_costs_a_message(boards, start_bridge, junk):
    server = FakeAcServer(junk, lambda: ac_car(gear=4))
    try:
        board = boards.plug()
        bridge = ready(start_bridge("--game", "ac-udp", "--host",
                                    "127.0.0.1:%d" % server.port), board)
        server.wait_for(lambda got: len(got) >= 3, timeout=20, what="3 handshakes")
        code, err = bridge.stop()
        assert code == 0, err
        assert set(server.operations()) == {0}  # never subscribed, nothing to dismiss
        assert min(gaps([t for t, _, _ in server.requests()])) > 1.5
        if junk:
            assert "none of its packets" in err
        assert all(d.blank for d in displays(board))
    finally:
        server.close()


def test_wrc_and_f1_24_on_one_port_in_auto_mode(boards, start_bridge, tmp_path):
    port = free_port()
    settings = tmp_path / "rally.toml"
    settings.write_text('[games]\nenabled = ["f1", "wrc"]\n'
                        '[games.f1]\nlisten = "127.0.0.1:%d"\n'
                        '[games.wrc]\nlisten = "127.0.0.1:%d"\n'
                        '[display]\nblank_after = 0.5\n' % (port, port))
    # F1 24's Motion Ex: format 2024, packet id 13, as long as WRC's packet.
    motion_ex = bytearray(237)
    struct.pack_into("<H", motion_ex, 0, 2024)
    motion_ex[2], motion_ex[6] = 24, 13
    f1_telemetry = bytearray(1352)
    struct.pack_into("<H", f1_telemetry, 0, 2024)
    f1_telemetry[2], f1_telemetry[6] = 24, 6
    struct.pack_into("<HfffBbH", f1_telemetry, 29, 150, 1.0, 0.0, 0.0, 0, 6, 11000)
    board = boards.plug()
    bridge = ready(start_bridge("--config", str(settings), port=port, listen=False), board)
    for _ in range(20):
        bridge.send(wrc(gear=4, speed=30.0, rpm=6000.0), bytes(motion_ex), port=port)
    shown = wait_for_display(board, lambda d: d.gear.char == "4")
    assert shown.left_text == " 108"
    first = displays(board).index(shown)
    bridge.send(bytes(motion_ex), wrc(gear=4, speed=30.0, rpm=6000.0), port=port)
    board.sync(timeout=limit(5))
    assert all(d.gear.char == "4" for d in displays(board)[first:])
    # WRC falls silent: F1 24 takes the board.
    deadline = time.monotonic() + limit(10)
    while time.monotonic() < deadline and not any(
            d.gear.char == "6" for d in displays(board)[first:]):
        bridge.send(bytes(f1_telemetry), port=port)
        time.sleep(0.05)
    wait_for_display(board, lambda d: d.gear.char == "6" and d.left_text == " 150", since=first)
    code, err = bridge.stop()
    assert code == 0, err
    assert ", 0 skipped" in err


def test_auto_asks_the_console_named_in_the_config_file(boards, start_bridge, tmp_path,
                                                        console):
    settings = tmp_path / "console.toml"
    settings.write_text('[games]\nenabled = ["outgauge", "gt7", "ac-udp"]\n'
                        '[games.outgauge]\nlisten = "127.0.0.1:%d"\n'
                        '[games.gt7]\nlisten = "127.0.0.1:%d"\nconsole = "127.0.0.1:%d"\n'
                        % (free_port(), free_port(), console.port))
    board = boards.plug()
    bridge = ready(start_bridge("--config", str(settings), listen=False), board)
    wait_for_display(board, lambda d: d.gear.char == "3" and d.left_text == "  90")
    code, err = bridge.stop()
    assert code == 0, err
    # Assetto Corsa, enabled without an address, is left out, not asked anywhere.
    assert "asking 127.0.0.1:%d" % console.port in err and err.count("asking") == 1


def test_ac_shared_memory_shows_everything_but_abs_and_tc_activity(boards, start_bridge,
                                                                   tmp_path, ac_server):
    from shm_images import AC_NAMES, ac_pages, bridge_file
    shm = tmp_path / "shm"
    shm.mkdir()
    settings = tmp_path / "both.toml"
    settings.write_text('[games]\nenabled = ["ac", "ac-udp"]\n'
                        '[games.ac-udp]\nlisten = "127.0.0.1:0"\nhost = "127.0.0.1:%d"\n'
                        % ac_server.port)
    board = boards.plug()
    bridge = ready(start_bridge("--config", str(settings), "--shm-dir", str(shm), listen=False),
                   board)
    # The server's car: 4th gear at 72 km/h, ABS acting. The shared memory's
    # (the same car, read another way): 2nd gear at 90 km/h.
    wait_for_display(board, lambda d: d.gear.char == "3")
    for name, page in zip(AC_NAMES, ac_pages(gear=3, speed_kmh=90.0)):
        with open(str(shm / name), "wb") as f:
            f.write(bridge_file(page))
    abs_led = 2  # the default LEDs: pit_limiter, tc, abs, ...
    shown = wait_for_display(board, lambda d: d.gear.char == "2" and d.warning[abs_led],
                             timeout=5)
    assert shown.left_text == "  90"
    code, err = bridge.stop()
    assert code == 0, err
    assert len(ac_server.dismissed) == 1


def test_gt7_recorded_forwarded_and_replayed_as_the_console_sent_it(boards, start_bridge,
                                                                     tmp_path, console):
    import socket
    recording = str(tmp_path / "gt7.rec")
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as other_tool:
        other_tool.bind(("127.0.0.1", 0))
        other_tool.settimeout(limit(10))
        board = boards.plug()
        bridge = ready(start_bridge("--game", "gt7", "--console", "127.0.0.1:%d" % console.port,
                                    "--record", recording, "--forward",
                                    "127.0.0.1:%d" % other_tool.getsockname()[1]), board)
        wait_for_display(board, lambda d: d.gear.char == "3")
        forwarded = other_tool.recv(2048)
        code, err = bridge.stop()
        assert code == 0, err
    # Passed on encrypted, as it came: the console's packet, byte for byte.
    number = int.from_bytes(decrypt_id(forwarded), "little")
    assert forwarded == third_gear(b"A", number)
    replayed = boards.plug("C3D4")
    again = start_bridge("--replay", recording, "--serial", "C3D4", listen=False)
    code, err = again.wait(timeout=30)
    assert code == 0, err
    assert any(d.gear.char == "3" and d.left_text == "  90" for d in displays(replayed))
    assert ", 0 skipped" in err


def decrypt_id(datagram):
    """The packet id (0x70) of a console's packet, read through the parser's decryption."""
    from slif1dash.games import gt7
    return gt7.decrypt(datagram)[0x70:0x74]
