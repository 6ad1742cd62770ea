"""The page beside the bridge as a program, on a virtual SLI-F1: a storm of
hostile page clients while a game sends, and the board never notices."""
import re
import socket
import threading
import time

from bridge_support import (boards, displays, limit, start_bridge,  # noqa: F401
                            wait_for_display)
from slif1dash.games import synth


def page_address(bridge):
    line = bridge.wait_for_line("the page is at ", timeout=20)
    return int(re.search(r"http://127\.0\.0\.1:(\d+)/", line).group(1))


def hostile(port, n):
    """One of a hundred ways to open a connection and walk away."""
    try:
        sock = socket.create_connection(("127.0.0.1", port), timeout=limit(10))
    except OSError:
        return
    host = "127.0.0.1:%d" % port
    try:
        kind = n % 5
        if kind == 0:     # a stream, read a little, reset
            sock.sendall(("GET /api/events HTTP/1.1\r\nHost: %s\r\n\r\n" % host).encode())
            sock.recv(64)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\0\0\0\0\0\0\0")
        elif kind == 1:   # a stream never read
            sock.sendall(("GET /api/events HTTP/1.1\r\nHost: %s\r\n\r\n" % host).encode())
        elif kind == 2:   # half the headers
            sock.sendall(b"GET /api/state HTTP/1.1\r\nHost: 127.0.0")
        elif kind == 3:   # a body promised and never sent
            sock.sendall(("PUT /api/settings HTTP/1.1\r\nHost: %s\r\nContent-Length: 5000\r\n"
                          "Content-Type: application/json\r\n\r\n{" % host).encode())
        else:             # a rebound name
            sock.sendall(b"GET /api/state HTTP/1.1\r\nHost: evil.example\r\n\r\n")
            sock.recv(64)
    except OSError:
        pass
    finally:
        sock.close()


def test_a_storm_of_page_clients_costs_the_board_nothing(boards, start_bridge):  # noqa: F811
    board = boards.plug()
    bridge = start_bridge("--game", "outgauge", "--ui", "127.0.0.1:0")
    port = page_address(bridge)
    assert len(board.wait_for(1, timeout=limit(10))) >= 1, "the bridge never took the board"

    gear = [3]
    stop = threading.Event()

    def drive():
        while not stop.is_set():
            bridge.send(synth.outgauge(gear=gear[0] + 1, speed=30.0, rpm=4000.0))
            time.sleep(1 / 60)

    sender = threading.Thread(target=drive)
    sender.start()
    try:
        wait_for_display(board, lambda d: d.gear.char == "3", timeout=10)
        storm = [threading.Thread(target=hostile, args=(port, n)) for n in range(100)]
        for thread in storm:
            thread.start()
        # Mid-storm, the game shifts: the board follows as promptly as ever.
        for shifted in (4, 5, 2):
            gear[0] = shifted
            since = len(board.reports())
            started = time.monotonic()
            wait_for_display(board, lambda d: d.gear.char == str(shifted), since=since, timeout=10)
            # Far below the 10 s a client stuck in the bridge's way would cost.
            assert time.monotonic() - started < limit(2.0)
        for thread in storm:
            thread.join()
    finally:
        stop.set()
        sender.join()
    with socket.create_connection(("127.0.0.1", port), timeout=limit(10)) as sock:
        sock.sendall(("GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % port).encode())
        assert sock.recv(12) == b"HTTP/1.1 200"
    code, err = bridge.stop()
    assert code == 0, err
    assert displays(board)[-1].blank
    assert "0 skipped" in err
