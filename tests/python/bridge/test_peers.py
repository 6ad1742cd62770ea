"""The sources that ask a game for its packets (GT7's heartbeat, Assetto
Corsa's handshake), on loopback sockets, against a clock the test turns."""
import logging
import socket
import struct

import pytest

import parser_support  # noqa: F401  (puts the repository on sys.path)
from slif1dash import peers, settings
from slif1dash.settings import ConfigError
from support import readable

GT7_SIZE = 0x128


class Peer:
    """The game's end: a bound socket the test reads and writes by hand."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.address = self.sock.getsockname()

    def requests(self):
        """What arrived so far (the source's sends are done when poll returns)."""
        got = []
        while readable(self.sock, 0.2 if not got else 0):
            data, sender = self.sock.recvfrom(2048)
            got.append(data)
            self.sender = sender
        return got

    def send(self, data):
        self.sock.sendto(data, self.sender)

    def close(self):
        self.sock.close()


class Clock:
    def __init__(self):
        self.now = 0.0

    def __call__(self):
        return self.now


@pytest.fixture
def peer():
    made = Peer()
    yield made
    made.close()


def source(kind, peer, game):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    sock.setblocking(False)
    return kind(sock, game, peer.address, "%s:%d" % peer.address)


def settle(src, clock, delivered):
    """One poll once the datagrams sent so far have arrived."""
    readable(src.sock, 0.2)
    src.poll(clock, lambda game, payload, arrival, port: delivered.append(payload))


def test_gt7_heartbeat_at_start_then_every_10_s_while_streaming(peer):
    clock, delivered = Clock(), []
    gt7 = source(peers.Gt7Source, peer, "gt7")
    gt7.start(0.0)
    assert peer.requests() == [b"A"]
    for step in range(1, 25 * 2):  # 25 s of stream, a packet every half second
        clock.now = step * 0.5
        peer.send(bytes(GT7_SIZE))
        settle(gt7, clock, delivered)
        assert gt7.answered
    heartbeats = peer.requests()
    assert heartbeats == [b"A", b"A"]  # at 10 and 20 s
    assert len(delivered) == 49
    # The next at 30 s, or a second after the last packet if the stream stops.
    assert gt7.due() == pytest.approx(25.5)
    gt7.close()


def test_gt7_asks_again_when_the_stream_stops_and_keeps_a_slow_pace(peer):
    clock, delivered = Clock(), []
    gt7 = source(peers.Gt7Source, peer, "gt7")
    gt7.start(0.0)
    peer.requests()
    clock.now = 0.1
    peer.send(bytes(GT7_SIZE))
    settle(gt7, clock, delivered)
    assert gt7.due() == pytest.approx(1.1)  # a second of silence
    asked = []
    for tick in range(1, 81):  # 8 s with no packet
        clock.now = 0.1 + tick * 0.1
        if gt7.due() is not None and clock.now >= gt7.due():
            gt7.poll(clock, lambda *a: None)
            asked.append(round(clock.now, 1))
    assert asked == [1.1, 3.1, 5.1, 7.1]
    assert peer.requests() == [b"A"] * 4
    assert not gt7.answered
    gt7.close()


def test_gt7_console_that_never_answers_is_named_once(peer, caplog):
    clock = Clock()
    gt7 = source(peers.Gt7Source, peer, "gt7")
    with caplog.at_level(logging.WARNING, logger="slif1dash"):
        gt7.start(0.0)
        for tick in range(1, 200):
            clock.now = tick * 0.1
            gt7.poll(clock, lambda *a: None)
    told = [r.getMessage() for r in caplog.records if "does not answer" in r.getMessage()]
    assert len(told) == 1 and "%s:%d" % peer.address in told[0]
    assert len(peer.requests()) == 10  # every 2 s
    gt7.close()


def test_gt7_only_the_consoles_packets_count_as_an_answer(peer):
    clock, delivered = Clock(), []
    gt7 = source(peers.Gt7Source, peer, "gt7")
    gt7.start(0.0)
    peer.requests()
    stranger = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    stranger.bind(("127.0.0.2", 0))
    stranger.sendto(bytes(GT7_SIZE), gt7.sock.getsockname())
    stranger.close()
    peer.send(b"\0" * 10)  # from the console, but no packet of GT7's size
    clock.now = 0.5
    settle(gt7, clock, delivered)
    settle(gt7, clock, delivered)
    assert len(delivered) == 2  # still handed on: the bridge counts what it skips
    assert not gt7.answered
    gt7.close()


def ac_response():
    packet = bytearray(408)
    packet[0:8] = "car1".encode("utf-16-le")
    struct.pack_into("<i", packet, 200, 4242)
    return bytes(packet)


def ac_car():
    packet = bytearray(328)
    packet[0:1] = b"a"
    struct.pack_into("<i", packet, 4, 328)
    return bytes(packet)


def operations(data):
    assert all(len(d) == 12 for d in data), data
    return [struct.unpack("<iii", d) for d in data]


def test_ac_handshake_subscribe_and_dismiss(peer):
    clock, delivered = Clock(), []
    ac = source(peers.AcSource, peer, "ac-udp")
    ac.start(0.0)
    assert operations(peer.requests()) == [(1, 1, 0)]
    clock.now = 0.1
    peer.send(ac_response())
    settle(ac, clock, delivered)
    assert operations(peer.requests()) == [(1, 1, 1)]
    for step in range(2, 40):
        clock.now = step * 0.05
        peer.send(ac_car())
        settle(ac, clock, delivered)
    assert ac.answered and len(delivered) == 39
    assert peer.requests() == []
    ac.close()
    assert operations(peer.requests()) == [(1, 1, 3)]


def test_ac_handshake_again_when_the_game_restarts(peer):
    clock, delivered = Clock(), []
    ac = source(peers.AcSource, peer, "ac-udp")
    ac.start(0.0)
    clock.now = 0.1
    peer.requests()
    peer.send(ac_response())
    settle(ac, clock, delivered)
    clock.now = 0.2
    peer.send(ac_car())
    settle(ac, clock, delivered)
    peer.requests()
    # The game restarts: no more updates. A second later, a new handshake;
    # then every 2 s until it answers.
    sent = []
    for tick in range(3, 60):
        clock.now = tick * 0.1
        ac.poll(clock, lambda *a: None)
        sent += [(round(clock.now, 1), op) for _, _, op in operations(peer.requests())] \
            if readable(peer.sock, 0) else []
    assert sent == [(1.2, 0), (3.2, 0), (5.2, 0)]
    ac.close()
    assert peer.requests() == []  # never answered since: nothing to dismiss


@pytest.mark.parametrize("junk", [b"", b"\xff" * 408, b"x" * 5000, ac_car()[:100]],
                         ids=["empty", "408 bytes of ff", "5000 bytes", "a cut car record"])
def test_ac_junk_answer_costs_a_message_and_the_handshake_goes_on(peer, caplog, junk):
    clock, delivered = Clock(), []
    ac = source(peers.AcSource, peer, "ac-udp")
    with caplog.at_level(logging.WARNING, logger="slif1dash"):
        ac.start(0.0)
        peer.requests()
        for tick in range(1, 60):
            clock.now = tick * 0.1
            if tick % 5 == 0:
                peer.send(junk)
                settle(ac, clock, delivered)
            else:
                ac.poll(clock, lambda *a: None)
    assert [op for _, _, op in operations(peer.requests())] == [0, 0]  # at 2 and 4 s
    junk_messages = [r for r in caplog.records if "none of its packets" in r.getMessage()]
    assert len(junk_messages) == 1
    assert not ac.shaken
    ac.close()
    assert peer.requests() == []


@pytest.mark.parametrize("host, message", [
    ("no-such-host.invalid", "cannot find the GT7 console 'no-such-host.invalid'"),
    ("255.255.255.255", "not one machine's address"),
    ("224.0.0.1", "not one machine's address"),
    ("0.0.0.0", "not one machine's address"),
])
def test_an_address_that_is_no_single_machine_is_refused_by_name(host, message):
    with pytest.raises(ConfigError) as caught:
        peers.resolve(host, 33739, socket.AF_INET, "the GT7 console")
    assert message in str(caught.value)


def test_a_refused_send_costs_a_message_not_the_source(caplog):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    sock.setblocking(False)
    # The loopback network's broadcast address: the system refuses to send
    # there without SO_BROADCAST, which the bridge never sets.
    gt7 = peers.Gt7Source(sock, "gt7", ("127.255.255.255", 33739), "127.255.255.255")
    with caplog.at_level(logging.WARNING, logger="slif1dash"):
        gt7.start(0.0)
        gt7.poll(lambda: 2.5, lambda *a: None)
    failures = [r.getMessage() for r in caplog.records if "cannot reach" in r.getMessage()]
    assert len(failures) == 1 and "broadcast" in failures[0]
    gt7.close()


def test_probe_says_whether_the_machine_answered(peer):
    config = settings.validate(settings.defaults(), {"games": {
        "ac-udp": {"host": "127.0.0.1:%d" % peer.address[1], "listen": "127.0.0.1:0"}}})
    import threading
    def answer():
        if readable(peer.sock, 5):
            data, sender = peer.sock.recvfrom(64)
            peer.sock.sendto(ac_response(), sender)
    thread = threading.Thread(target=answer)
    thread.start()
    answered, text = peers.probe("ac-udp", config, wait=5.0)
    thread.join()
    assert answered is True and "answered" in text
    assert operations(peer.requests()) == [(1, 1, 3)]  # dismissed after the handshake
    answered, text = peers.probe("ac-udp", config, wait=0.2)
    assert answered is False and "did not answer" in text
    assert peers.probe("gt7", settings.defaults())[0] is None


def test_doctor_says_which_asked_games_answered(peer):
    from slif1dash import doctor
    import threading
    config = settings.validate(settings.defaults(), {"games": {
        "ac-udp": {"host": "127.0.0.1:%d" % peer.address[1], "listen": "127.0.0.1:0"},
        "gt7": {"console": "no-such-console.invalid"}}})

    def answer():
        if readable(peer.sock, 10):
            data, sender = peer.sock.recvfrom(64)
            peer.sock.sendto(ac_response(), sender)
    thread = threading.Thread(target=answer)
    thread.start()
    found = {f.subject: f for f in doctor.check_asked(config, ["ac-udp", "f1", "gt7"])}
    thread.join()
    assert sorted(found) == ["ac-udp", "gt7"]
    assert not found["ac-udp"].problem and "answered" in found["ac-udp"].text
    assert found["gt7"].problem and "no-such-console.invalid" in found["gt7"].text
    assert "--console" in found["gt7"].next_step
    unset = doctor.check_asked(settings.defaults(), ["gt7"])
    assert not unset[0].problem and "no address given" in unset[0].text


# -- Assetto Corsa's two sources -------------------------------------------------

def test_remote_telemetry_lends_only_abs_and_tc_to_the_shared_memory(tmp_path, monkeypatch):
    from test_loop import make_bridge
    from slif1dash import games, model
    from slif1dash.games import synth

    def shared_memory(datagram, telemetry):  # a stand-in: gear from the first byte
        return {"state": model.RUNNING, "gear": datagram[0], "speed": 10.0,
                "abs_active": False, "tc_active": None}

    stand_in = games.Format("ac", "Assetto Corsa (shared memory)", shared_memory)
    monkeypatch.setitem(games.FORMATS, "ac", stand_in)
    remote = synth.ac_car_info(speed_kmh=180.0, gear=6, rpm=7000.0, abs_in_action=True,
                               tc_in_action=True)
    abs_led = 2  # the default LEDs: pit_limiter, tc, abs, ...
    tc_led = 1

    bridge, board = make_bridge(tmp_path, games=("ac", "ac-udp"))
    bridge.receive(b"\x02", 0, 1.0, "ac")
    bridge.receive(remote, 0, 1.01, "ac-udp")
    shown = board.images[-1]
    assert (shown.gear, shown.left.strip()) == ("2", "36")  # the shared memory's
    assert shown.warning[abs_led] and shown.warning[tc_led]  # the remote's activity
    assert bridge.active == "ac"

    # The remote telemetry first: the shared memory takes the board at once.
    bridge, board = make_bridge(tmp_path, games=("ac", "ac-udp"))
    bridge.receive(remote, 0, 1.0, "ac-udp")
    assert board.images[-1].gear == "5"
    bridge.receive(b"\x03", 0, 1.1, "ac")
    assert bridge.active == "ac" and board.images[-1].gear == "3"

    # The shared memory silent: the remote telemetry drives the board alone.
    bridge.receive(remote, 0, 1.2 + bridge.settings.blank_after, "ac-udp")
    assert bridge.active == "ac-udp" and board.images[-1].gear == "5"
    # And an old ABS light is not lent once the remote telemetry falls silent.
    bridge.receive(b"\x04", 0, 10.0, "ac")
    bridge.receive(b"\x04", 0, 14.0, "ac")
    image = bridge.image(14.0)
    assert image.gear == "4" and not image.warning[abs_led]


def test_ac_late_answer_is_taken_when_it_comes(peer):
    clock, delivered = Clock(), []
    ac = source(peers.AcSource, peer, "ac-udp")
    ac.start(0.0)
    for tick in range(1, 45):  # 4.4 s unanswered: handshakes at 0, 2 and 4 s
        clock.now = tick * 0.1
        ac.poll(clock, lambda *a: None)
    assert [op for _, _, op in operations(peer.requests())] == [0, 0, 0]
    clock.now = 4.5
    peer.send(ac_response())  # the answer to the first, late
    settle(ac, clock, delivered)
    assert ac.shaken and operations(peer.requests()) == [(1, 1, 1)]
    clock.now = 4.6
    peer.send(ac_car())
    settle(ac, clock, delivered)
    assert ac.answered and len(delivered) == 2
    ac.close()


def _ipv6_here():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_DGRAM) as probe:
            probe.bind(("::", 0))
    except OSError:
        return False
    return True


@pytest.mark.skipif(not _ipv6_here(), reason="no IPv6 on this machine")
def test_an_ipv4_console_is_asked_from_an_ipv6_listen_address(peer):
    config = settings.validate(settings.defaults(), {"games": {
        "gt7": {"console": "127.0.0.1:%d" % peer.address[1], "listen": "[::]:0"}}})
    host, port = config.address("gt7")
    address = peers.peer_address("gt7", host, config)
    gt7 = peers.open_source("gt7", host, port, config, address)
    try:
        gt7.start(0.0)
        assert peer.requests() == [b"A"]
        peer.send(bytes(GT7_SIZE))
        settle(gt7, Clock(), [])
        assert gt7.answered
    finally:
        gt7.close()


def test_an_ipv6_console_from_an_ipv4_listen_address_is_refused_saying_how():
    config = settings.validate(settings.defaults(), {"games": {"gt7": {"console": "[fe80::1]"}}})
    with pytest.raises(ConfigError) as caught:
        peers.peer_address("gt7", config.address("gt7")[0], config)
    assert "'fe80::1' is an IPv6 address" in str(caught.value)
    assert "[::]:PORT" in str(caught.value)
