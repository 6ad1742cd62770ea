"""A fake GT7 console and a fake Assetto Corsa telemetry server on loopback,
each on a thread, each keeping a log of what it was sent.

Their packets are written from the layout document with literal offsets
(test_gt7.plain / test_ac_wrc_rbr.ac_car build them), never with the
parsers' structures.
"""
import socket
import struct
import threading
import time

from support import limit


class _Peer:
    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.005)
        self.port = self.sock.getsockname()[1]
        self.received = []   # (monotonic time, sender, bytes)
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        next_packet = time.monotonic()
        while not self._stop.is_set():
            try:
                data, sender = self.sock.recvfrom(2048)
            except socket.timeout:
                data = None
            except OSError:
                data = None
            now = time.monotonic()
            if data is not None:
                with self._lock:
                    self.received.append((now, sender, data))
                self.request(data, sender, now)
            if now >= next_packet:
                next_packet = now + 1 / 60
                self.stream(now)

    def requests(self):
        with self._lock:
            return list(self.received)

    def wait_for(self, check, timeout=10.0, what="a request"):
        """The requests once check(requests) holds; fails after timeout."""
        deadline = time.monotonic() + limit(timeout)
        while time.monotonic() < deadline:
            got = self.requests()
            if check(got):
                return got
            time.sleep(0.01)
        raise AssertionError("never got %s; got %r" % (what, [d for _, _, d in self.requests()]))

    def send(self, data, to):
        try:
            self.sock.sendto(data, to)
        except OSError:
            pass

    def close(self):
        self._stop.set()
        self._thread.join()
        self.sock.close()


class FakeConsole(_Peer):
    """Streams packet() at 60 Hz to whoever sent a heartbeat, for `window`
    seconds after the latest one; `on` False is a console that is switched
    off (it hears and says nothing)."""

    def __init__(self, packet, window=30.0):
        self.packet = packet      # (heartbeat byte, packet number) -> datagram
        self.window = window
        self.on = True
        self._asker = None
        self._heard_at = None
        self._count = 0
        super().__init__()

    def request(self, data, sender, now):
        if self.on and len(data) == 1:
            self._asker, self._heard_at, self._byte = sender, now, data

    def stream(self, now):
        if not self.on or self._asker is None or now - self._heard_at > self.window:
            return
        self._count += 1
        self.send(self.packet(self._byte, self._count), self._asker)

    def heartbeats(self):
        return [(t, d) for t, _, d in self.requests()]


class FakeAcServer(_Peer):
    """Answers a handshake with `response`, streams car_info() at 60 Hz to a
    client that subscribed after its handshake, and stops on DISMISS.
    restart() forgets every client, as a restarted game does."""

    def __init__(self, response, car_info):
        self.response = response
        self.car_info = car_info
        self._shaken = set()
        self._subscribed = set()
        self.dismissed = []
        super().__init__()

    def request(self, data, sender, now):
        if len(data) != 12:
            return
        _identifier, _version, operation = struct.unpack("<iii", data)
        if operation == 0:
            self._shaken.add(sender)
            self.send(self.response, sender)
        elif operation == 1 and sender in self._shaken:
            self._subscribed.add(sender)
        elif operation == 3:
            self._subscribed.discard(sender)
            self._shaken.discard(sender)
            self.dismissed.append(sender)

    def stream(self, now):
        for client in list(self._subscribed):
            self.send(self.car_info(), client)

    def restart(self):
        self._subscribed.clear()
        self._shaken.clear()

    def operations(self):
        return [struct.unpack("<iii", d)[2] for _, _, d in self.requests() if len(d) == 12]
