"""The bridge at work: datagrams in, parser, model, policy, board.

Bridge holds one telemetry record per game and decides which game drives the
board; serve() feeds it from UDP sockets, replay() from a recording. Nothing
a datagram holds can raise out of Bridge.receive(): what a parser will not
use is counted by reason and dropped.
"""

import collections
import errno
import math
import select
import socket
import time
from typing import Callable, Dict, Iterable, List, Optional, Sequence, Tuple

from . import games, learn, model, policy
from .config import Redlines, Settings

SAVE_INTERVAL = 30.0      # learned redlines reach the disk at least this often
FLUSH_INTERVAL = 1.0      # and a recording
LONGEST_SLEEP = 0.5
BURST = 64                # datagrams read from one socket before looking elsewhere
UNKNOWN = "not a datagram of an enabled game"


class Stop:
    """Set from a signal handler; the loop looks at it every turn."""

    def __init__(self) -> None:
        self.requested = False

    def __call__(self, *args) -> None:
        self.requested = True


class Forwarder:
    """Sends every datagram on, unchanged, to other telemetry programs.

    A target that refuses (or does not exist) costs a count, never the
    bridge: the socket never blocks and every error is caught.
    """

    def __init__(self, targets: Sequence[Tuple[str, int]], log: Callable[[str], None]) -> None:
        self._log = log
        self._targets = []  # type: List[Tuple[socket.socket, tuple, str]]
        self.failures = collections.Counter()  # type: Dict[str, int]
        for host, port in targets:
            family, _, _, _, address = socket.getaddrinfo(host, port, 0, socket.SOCK_DGRAM)[0]
            sock = socket.socket(family, socket.SOCK_DGRAM)
            sock.setblocking(False)
            self._targets.append((sock, address, "%s:%d" % (host, port)))

    def send(self, datagram: bytes) -> None:
        for sock, address, name in self._targets:
            try:
                sock.sendto(datagram, address)
            except OSError as error:
                if not self.failures[name]:
                    self._log("forwarding to %s fails: %s" % (name, error.strerror or error))
                self.failures[name] += 1

    def close(self) -> None:
        for sock, _, _ in self._targets:
            sock.close()


class Bridge:
    """Game records, the game that has the board, and the board's image.

    games_: the formats to accept. With one, every datagram goes to its
    parser; with several, games.identify() picks by size and header.
    """

    def __init__(self, settings: Settings, games_: Sequence[str], board,
                 redlines: Optional[Redlines] = None,
                 log: Callable[[str], None] = lambda text: None, verbose: bool = False,
                 clock: Callable[[], float] = time.monotonic,
                 recorder=None, forwarder: Optional[Forwarder] = None) -> None:
        self.settings = settings
        self.games = tuple(games_)
        self._parsers = {name: games.FORMATS[name].parse for name in self.games}
        self.models = {name: model.Telemetry(game=name) for name in self.games}
        self.board = board
        self.redlines = redlines
        self._log = log
        self._verbose = verbose
        self.clock = clock
        self._recorder = recorder
        self._forwarder = forwarder
        self.active = None  # type: Optional[str]
        self.last_seen = {}  # type: Dict[str, float]
        self.received = 0
        self.skipped = collections.Counter()  # type: Dict[str, int]
        self._rates = sorted({r for r in [settings.flash_shift] + list(settings.flash_warning.values())
                              if r > 0})
        self._next_save = clock() + SAVE_INTERVAL
        self._next_flush = clock() + FLUSH_INTERVAL
        self._save_failed = False
        # Called with (arrival, written) for each datagram that wrote a report.
        self.trace = None  # type: Optional[Callable[[float, float], None]]
        self._held = None  # type: Optional[float]
        self._learner = learn.Learner()
        self._car = None  # type: Optional[str]

    # -- datagrams --------------------------------------------------------

    def receive(self, datagram: bytes, port: int, arrival: float,
                game: Optional[str] = None) -> None:
        """One datagram, whatever it holds; or, with game, one snapshot of
        that game's shared memory."""
        self.received += 1
        if self._recorder is not None:
            try:
                if game is None:
                    self._recorder.write(arrival, port, datagram)
                else:
                    self._recorder.write_snapshot(arrival, game, datagram)
            except (OSError, ValueError, AttributeError) as error:
                self._log("recording stopped: %s" % error)
                self._recorder = None
        if self._forwarder is not None and game is None:
            self._forwarder.send(datagram)

        name = game if game in self._parsers else self._which(datagram, port)
        if name is None:
            self._skip(UNKNOWN, datagram, port)
            return
        try:
            update = self._parsers[name](datagram, self.models[name])
            record = self.models[name].apply(update)
        except model.Skip as reason:
            self._skip("%s: %s" % (name, reason), datagram, port)
            return
        except Exception as error:  # a parser fault must not stop the bridge
            self._skip("%s: unreadable (%s)" % (name, type(error).__name__), datagram, port)
            return
        self.models[name] = record
        self.last_seen[name] = arrival

        if self.active != name:
            owner = self.active
            if owner is not None and arrival - self.last_seen[owner] < self.settings.blank_after \
                    and not (self.models[owner].state == model.MENU
                             and record.state != model.MENU):
                # Another game has the board until it falls silent, or sits
                # in its menus (which some games send for as long as they run)
                # while this one is driving.
                return
            self.active = name
            if self._verbose or owner is not None:
                self._log("%s has the board" % games.FORMATS[name].title)
        if self._verbose and record.car_id is not None and record.car_id != self._car:
            # How a player finds the id to give a car its shift points.
            self._car = record.car_id
            self._log("car %s:%s" % (name, record.car_id))
        self._learn(record)
        if self.refresh(arrival):
            self._held = None
            if self.trace is not None:
                self.trace(arrival, self.clock())
        elif self._held is None and self.board.due() is not None:
            self._held = arrival  # the report rate holds this one back

    def release(self, name: str, now: float) -> None:
        """A game whose shared memory went away or says it stopped: it
        shows nothing from now on, and leaves the board to the others."""
        self.last_seen.pop(name, None)
        if self.active == name:
            self.active = None
            self.refresh(now)

    def _which(self, datagram: bytes, port: int) -> Optional[str]:
        if len(self.games) == 1:
            return self.games[0]
        try:
            name = games.identify(datagram, port)
        except Exception:
            return None
        return name if name in self._parsers else None

    def _skip(self, reason: str, datagram: bytes, port: int) -> None:
        self.skipped[reason] += 1
        if self._verbose:
            self._log("skipped a %d-byte datagram on port %d: %s" % (len(datagram), port, reason))

    def _learn(self, record: model.Telemetry) -> None:
        if self.redlines is None:
            return
        for car, rpm in self._learner.see(record):
            self.redlines.learn(car, rpm)

    # -- the board --------------------------------------------------------

    def image(self, now: float) -> policy.Image:
        if self.active is None:
            return policy.BLANK
        record = self.models[self.active]
        learned = self.redlines.get(learn.car_key(record)) if self.redlines is not None else None
        return policy.compose(record, now, self.settings, learned, self.last_seen.get(self.active))

    def refresh(self, now: float) -> bool:
        """Shows the image of this moment; True when a report was written."""
        return self.board.show(self.image(now), now)

    def tick(self, now: float, compose: bool = True) -> None:
        """What happens without a datagram: flashing, blanking, the board
        coming and going, the state file. compose=False right after a
        datagram, whose image is fresh: only a held-back report is written."""
        self.board.poll(now)
        wrote = self.refresh(now) if compose else self.board.flush(now)
        if wrote and self._held is not None:
            if self.trace is not None:
                self.trace(self._held, self.clock())
            self._held = None
        if now >= self._next_save:
            self._next_save = now + SAVE_INTERVAL
            self.save()
        if now >= self._next_flush and self._recorder is not None:
            self._next_flush = now + FLUSH_INTERVAL
            try:
                self._recorder.flush()
            except (OSError, ValueError) as error:
                self._log("recording stopped: %s" % error)
                self._recorder = None

    def wake_at(self, now: float) -> float:
        """The latest moment the loop may sleep to without missing a change."""
        times = [now + LONGEST_SLEEP, self.board.next_scan()]
        due = self.board.due()
        if due is not None:
            times.append(due)
        seen = self.last_seen.get(self.active) if self.active is not None else None
        if seen is not None and now - seen < self.settings.blank_after:
            times.append(seen + self.settings.blank_after)
            for rate in self._rates:
                # The next edge of this rate's on/off square wave.
                times.append((math.floor(now * rate * 2.0) + 1.0) / (rate * 2.0))
        return min(times)

    def save(self) -> None:
        if self.redlines is None:
            return
        try:
            self.redlines.save()
        except OSError as error:
            if not self._save_failed:
                self._log("cannot keep the learned redlines in %s: %s"
                          % (self.redlines.path, error.strerror or error))
            self._save_failed = True

    def close(self) -> None:
        """Blanks the board, keeps what was learned, reports the skips."""
        self.board.close()
        if self.redlines is not None:
            for car, rpm in self._learner.finish():
                self.redlines.learn(car, rpm)
        self.save()
        if self._recorder is not None:
            try:
                self._recorder.flush()
            except (OSError, ValueError):
                pass
        skipped = sum(self.skipped.values())
        summary = "%d datagrams received, %d skipped" % (self.received, skipped)
        if skipped:
            summary += ": " + ", ".join("%s %d" % (reason, count) for reason, count in
                                        sorted(self.skipped.items(), key=lambda i: -i[1]))
        self._log(summary)
        if self._forwarder is not None:
            for target, count in sorted(self._forwarder.failures.items()):
                self._log("%d datagrams could not be forwarded to %s" % (count, target))


# -- sockets --------------------------------------------------------------

class PortInUse(Exception):
    def __init__(self, host: str, port: int, game: str) -> None:
        super().__init__(host, port, game)
        self.host, self.port, self.game = host, port, game


def open_sockets(addresses: Iterable[Tuple[str, int, str]]) -> List[Tuple[socket.socket, int]]:
    """One bound, non-blocking UDP socket per distinct address.

    addresses: (host, port, game) triples. PortInUse names the first that
    another program holds; other OSErrors are the caller's.
    """
    opened = {}  # type: Dict[Tuple[str, int], Tuple[socket.socket, int]]
    try:
        for host, port, game in addresses:
            if (host, port) in opened:
                continue
            family = socket.AF_INET6 if ":" in host else socket.AF_INET
            sock = socket.socket(family, socket.SOCK_DGRAM)
            try:
                # No SO_REUSEADDR: on Linux it would let two programs share
                # a UDP port, each getting some of the datagrams.
                sock.bind((host, port))
            except OSError as error:
                sock.close()
                if error.errno in (errno.EADDRINUSE, getattr(errno, "WSAEADDRINUSE", -1)):
                    raise PortInUse(host, port, game) from None
                raise
            sock.setblocking(False)
            opened[(host, port)] = (sock, sock.getsockname()[1])
    except BaseException:
        for sock, _ in opened.values():
            sock.close()
        raise
    return list(opened.values())


def serve(bridge: Bridge, sockets: Sequence[Tuple[socket.socket, int]], stop: Stop,
          wake: Optional[socket.socket] = None, polled: Sequence = ()) -> None:
    """Runs until stop is requested. wake: a socket a signal handler writes
    to; polled: the games read from shared memory (slif1dash.poll.Poller)."""
    by_fd = {sock.fileno(): (sock, port) for sock, port in sockets}
    buffer = bytearray(65536)
    view = memoryview(buffer)
    clock = bridge.clock
    bridge.tick(clock())
    while not stop.requested:
        now = clock()
        watched = list(by_fd)
        if wake is not None:
            watched.append(wake.fileno())
        device = bridge.board.fileno()
        if device is not None:
            watched.append(device)
        wake_at = bridge.wake_at(now)
        for poller in polled:
            wake_at = min(wake_at, poller.due())
        timeout = max(0.0, wake_at - now)
        try:
            ready, _, _ = select.select(watched, [], [], timeout)
        except InterruptedError:
            continue
        received = False
        now = clock()
        for poller in polled:
            if poller.due() <= now:
                received = _poll(bridge, poller, now) or received
        for fd in ready:
            if fd in by_fd:
                sock, port = by_fd[fd]
                for _ in range(BURST):
                    try:
                        size = sock.recv_into(buffer)
                    except (BlockingIOError, InterruptedError):
                        break
                    except OSError:
                        # An ICMP error reported back to us: not a datagram.
                        break
                    bridge.receive(bytes(view[:size]), port, clock())
                    received = True
            elif wake is not None and fd == wake.fileno():
                try:
                    wake.recv(512)
                except OSError:
                    pass
            elif fd == device:
                bridge.board.device_event()
        bridge.tick(clock(), compose=not received)


def _poll(bridge: Bridge, poller, now: float) -> bool:
    """Runs one poll; True when a snapshot went to the bridge."""
    from .poll import GONE, SKIPPED, SNAPSHOT
    received = False
    for kind, value in poller.run(now):
        if kind == SNAPSHOT:
            bridge.receive(value, 0, bridge.clock(), game=poller.game)
            received = True
        elif kind == GONE:
            bridge.release(poller.game, now)
        elif kind == SKIPPED:
            bridge.skipped["%s: %s" % (poller.game, value)] += 1
    return received


def replay(bridge: Bridge, entries, stop: Stop, speed: float = 1.0,
           wake: Optional[socket.socket] = None) -> None:
    """Feeds a recording's datagrams at their own pace (speed times faster)."""
    clock = bridge.clock
    bridge.tick(clock())
    start = clock()
    for entry in entries:
        due = start + entry.time / speed
        while not stop.requested:
            now = clock()
            if now >= due:
                break
            _sleep(min(due, bridge.wake_at(now)) - now, wake)
            bridge.tick(clock())
        if stop.requested:
            return
        bridge.receive(entry.datagram, entry.port, clock())
        bridge.tick(clock())


def _sleep(seconds: float, wake: Optional[socket.socket]) -> None:
    if seconds <= 0:
        return
    if wake is None:
        time.sleep(seconds)
        return
    try:
        if select.select([wake], [], [], seconds)[0]:
            wake.recv(512)
    except (InterruptedError, OSError):
        pass
