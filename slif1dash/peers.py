"""Sources for the games that send only when asked: Gran Turismo 7's console
(a heartbeat) and Assetto Corsa's telemetry server (a handshake).

Each is one UDP socket that receives the game's packets and also sends the
requests, to the one address the user gave and nowhere else. A peer that
never answers, answers late or answers with junk costs a message: the
requests go on at a slow, fixed pace, and nothing waits on the peer.
"""

import errno
import ipaddress
import logging
import socket
import time
from typing import Callable, Optional, Tuple

from . import games, loop
from .games import acudp, gt7
from .settings import ConfigError

log = logging.getLogger(__name__)

RETRY = 2.0          # seconds between requests while the peer does not answer
SILENCE = 1.0        # seconds without packets after which a stream has stopped
NO_ANSWER = 5.0      # seconds of asking before the racer is told
GT7_KEEPALIVE = 10.0
GT7_HEARTBEAT = b"A"  # the smallest packet; every variant holds what the board shows
# What to check when a game does not answer; {port}: where its packets come in.
HINTS = {"gt7": "is GT7 running? is this its address? does a firewall drop UDP {port} here?",
         "ac-udp": "is a session running? is this the game PC's address?"}


def resolve(host: str, port: int, family: int, what: str) -> Tuple[str, int]:
    """The address to send to; ConfigError naming host when there is none or
    when it would reach more than one machine."""
    try:
        # From an IPv6 socket an IPv4 machine is reached at its mapped address.
        found = socket.getaddrinfo(host, port, family, socket.SOCK_DGRAM, 0,
                                   socket.AI_V4MAPPED if family == socket.AF_INET6 else 0)
    except (socket.gaierror, UnicodeError, ValueError) as error:
        reason = getattr(error, "strerror", None) or str(error)
        raise ConfigError("cannot find %s %r: %s" % (what, host, reason)) from None
    address = found[0][4][:2]
    ip = ipaddress.ip_address(address[0].split("%", 1)[0])
    ip = getattr(ip, "ipv4_mapped", None) or ip
    if ip.is_multicast or ip.is_unspecified or ip == ipaddress.ip_address("255.255.255.255"):
        raise ConfigError("%s %r is not one machine's address (%s): give the address of %s "
                          "itself" % (what, host, ip, what))
    return address


class AskingSource(loop.UdpSource):
    """A UDP source that asks a peer for its packets, again and again if it
    must; subclasses say what to send and what counts as an answer."""

    def __init__(self, sock: socket.socket, game: str, peer: Tuple[str, int],
                 peer_text: str) -> None:
        super().__init__(sock, game)
        self.what = games.FORMATS[game].peer.what
        self.peer = peer
        self.peer_text = peer_text
        self.asked_at = None  # type: Optional[float]
        self.answered_at = None  # type: Optional[float]
        self._silent_since = None  # type: Optional[float]
        self._told = False
        self._failure = None  # type: Optional[str]
        self.name = "%s, asking %s" % (self.name, peer_text)

    # -- what the loop calls -------------------------------------------------

    def start(self, now: float) -> None:
        self._silent_since = now
        self._ask(now)

    def due(self) -> Optional[float]:
        return self.next_request()

    def poll(self, clock: Callable[[], float], deliver: loop.Deliver) -> None:
        for _ in range(loop.BURST):
            try:
                size, sender = self.sock.recvfrom_into(self._buffer)
            except (BlockingIOError, InterruptedError):
                break
            except OSError as error:
                # The peer's system refused a request (nothing listens there).
                self._failed(error)
                break
            now = clock()
            payload = bytes(self._view[:size])
            # The reply may come from another port of the peer's.
            if sender[0] == self.peer[0]:
                self.heard(payload, now)
            deliver(self.game, payload, now, self.port)
        now = clock()
        due = self.next_request()
        if due is not None and now >= due:
            self.on_due(now)
        self._tell(now)

    # -- asking ----------------------------------------------------------------

    @property
    def answered(self) -> bool:
        """Whether the last request was answered."""
        return self.answered_at is not None and self.asked_at is not None \
            and self.answered_at >= self.asked_at

    def heard(self, payload: bytes, now: float) -> None:
        raise NotImplementedError

    def request(self) -> bytes:
        raise NotImplementedError

    def next_request(self) -> Optional[float]:
        raise NotImplementedError

    def on_due(self, now: float) -> None:
        self._ask(now)

    def _ask(self, now: float) -> None:
        self.asked_at = now
        self.send(self.request())

    def send(self, payload: bytes) -> bool:
        try:
            self.sock.sendto(payload, self.peer)
        except OSError as error:
            self._failed(error)
            return False
        return True

    def _failed(self, error: OSError) -> None:
        text = error.strerror or str(error)
        if error.errno in (errno.EACCES, errno.EPERM):
            text += " (a broadcast address? give the address of %s itself)" % self.what
        if text != self._failure:
            log.warning("cannot reach %s at %s: %s", self.what, self.peer_text, text)
            self._failure = text

    def _stream(self, now: float) -> None:
        """A packet of the game's: it answers."""
        if self._told:
            log.info("%s at %s answers", self.what, self.peer_text)
        self.answered_at = now
        self._silent_since = None
        self._told = False
        self._failure = None

    def _tell(self, now: float) -> None:
        silent = self.answered_at is None or now - self.answered_at >= SILENCE
        if not silent:
            return
        if self._silent_since is None:
            self._silent_since = now
        if not self._told and now - self._silent_since >= NO_ANSWER:
            self._told = True
            log.warning("%s at %s does not answer (%s); still asking every %g s", self.what,
                        self.peer_text, HINTS[self.game].format(port=self.port), RETRY)


class Gt7Source(AskingSource):
    """Port 33740: the console streams to whoever sent it a heartbeat lately."""

    def request(self) -> bytes:
        return GT7_HEARTBEAT

    def heard(self, payload: bytes, now: float) -> None:
        if len(payload) in gt7.SIZES:
            self._stream(now)

    def next_request(self) -> Optional[float]:
        if self.asked_at is None:
            return None
        if self.answered:
            # Streaming: the console needs a heartbeat now and then, and
            # one as soon as the stream stops.
            return min(self.asked_at + GT7_KEEPALIVE, self.answered_at + SILENCE)
        return self.asked_at + RETRY


class AcSource(AskingSource):
    """Assetto Corsa's server at HOST:9996: a handshake, then a subscription;
    at the end, a dismissal."""

    def __init__(self, *args, **kwargs) -> None:
        super().__init__(*args, **kwargs)
        self.shaken = False  # the game answered the handshake
        self._junk = False

    def request(self) -> bytes:
        return acudp.request(acudp.SUBSCRIBE_UPDATE if self.shaken else acudp.HANDSHAKE)

    def heard(self, payload: bytes, now: float) -> None:
        if acudp.is_response(payload):
            # A new session or a restarted game: subscribe (again).
            self.shaken = True
            self._junk = False
            self._ask(now)
        elif acudp.is_car_info(payload):
            self._stream(now)
        elif not self._junk:
            self._junk = True
            log.warning("%s at %s answered with a %d-byte datagram that is none of its "
                        "packets", self.what, self.peer_text, len(payload))

    def next_request(self) -> Optional[float]:
        if self.asked_at is None:
            return None
        if self.shaken and self.answered:
            # Subscribed: when the updates stop (the game restarted, the
            # session ended), shake hands anew.
            return self.answered_at + SILENCE
        return self.asked_at + RETRY

    def on_due(self, now: float) -> None:
        # Subscribed but nothing comes (any more): start over.
        self.shaken = False
        self._ask(now)

    def close(self) -> None:
        if self.shaken:
            self.send(acudp.request(acudp.DISMISS))
        super().close()


# -- one request, for the doctor ------------------------------------------------

PROBE_WAIT = 2.0


def probe(game: str, settings, wait: float = PROBE_WAIT) -> Tuple[Optional[bool], str]:
    """Asks the game's machine once: (True, ...) when it answered within
    wait seconds, (False, why not), or (None, ...) when no address is given."""
    entry = games.FORMATS[game].peer
    if entry is None:
        return None, "not asked"
    try:
        peer = settings.peer(game)
        if peer is None:
            return None, "no address given (--%s HOST, or %s = \"HOST\" under [games.%s])" \
                % (entry.key, entry.key, game)
        host, port = settings.address(game)
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        address = peer_address(game, host, settings)
    except ConfigError as error:
        return False, str(error)
    text = "%s:%d" % peer
    with socket.socket(family, socket.SOCK_DGRAM) as sock:
        try:
            sock.bind((host, port))
        except OSError as error:
            if error.errno == errno.EADDRINUSE:
                return False, "cannot ask %s at %s: UDP port %d is held (by a running bridge? " \
                    "it asks by itself)" % (entry.what, text, port)
            return False, "cannot ask %s at %s: %s" % (entry.what, text, error.strerror or error)
        request, answer = _PROBES[game]
        try:
            sock.sendto(request, address)
        except OSError as error:
            return False, "cannot reach %s at %s: %s" % (entry.what, text, error.strerror or error)
        start = time.monotonic()
        deadline = start + wait
        answered = False
        while not answered:
            left = deadline - time.monotonic()
            if left <= 0:
                break
            # A timeout, not select(): the doctor may run inside a process
            # holding descriptors past select's limit.
            sock.settimeout(left)
            try:
                data, sender = sock.recvfrom(65536)
            except socket.timeout:
                break
            except OSError as error:
                return False, "%s at %s refused: %s" % (entry.what, text, error.strerror or error)
            answered = sender[0] == address[0] and answer(data)
        if answered and game == "ac-udp":
            try:
                sock.sendto(acudp.request(acudp.DISMISS), address)
            except OSError:
                pass
    if answered:
        return True, "%s at %s answered in %.0f ms" % (entry.what, text,
                                                        (time.monotonic() - start) * 1000)
    return False, "%s at %s did not answer within %g s (%s)" % (entry.what, text, wait,
                                                                HINTS[game].format(port=port))


_PROBES = {
    "gt7": (GT7_HEARTBEAT, lambda data: len(data) in gt7.SIZES),
    "ac-udp": (acudp.request(acudp.HANDSHAKE), acudp.is_response),
}



SOURCES = {"gt7": Gt7Source, "ac-udp": AcSource}


def peer_address(game: str, host: str, settings) -> Tuple[str, int]:
    """Where to ask for the game's packets, from a socket bound to host;
    ConfigError names an address that reaches no single machine."""
    entry = games.FORMATS[game].peer
    peer = settings.peer(game)
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    if family == socket.AF_INET and ":" in peer[0]:
        raise ConfigError("%s %r is an IPv6 address, asked only from an IPv6 one: listen on "
                          "[::]:PORT (--listen, or listen under [games.%s])"
                          % (entry.what, peer[0], game))
    return resolve(peer[0], peer[1], family, entry.what)


def open_source(game: str, host: str, port: int, settings,
                address: Tuple[str, int]) -> AskingSource:
    """The game's socket bound to host:port, asking address (from
    peer_address); loop.PortInUse names a port another program holds."""
    sock = loop.open_sockets([(host, port, game)])[0][0]
    try:
        return SOURCES[game](sock, game, address, "%s:%d" % settings.peer(game))
    except BaseException:
        sock.close()
        raise
