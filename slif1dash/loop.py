"""The bridge at work: payloads in, parser, model, policy, board.

Bridge holds one telemetry record per game and decides which game drives the
board. Nothing a payload holds can raise out of Bridge.receive(): what a
parser will not use is counted by reason and dropped.

serve() runs it all on one thread, fed by sources. A source is where
payloads come from; it subclasses Source and overrides what it needs:

    name            shown in messages ("0.0.0.0:20777")
    games           the games it receives, named in the message at the start
    opening         what it does, for the message at the start ("listening on")
    fileno()        a descriptor the loop waits on (a socket), or None
    due()           the next moment it must be polled without being readable
                    (a shared-memory map polled at its own rate, a heartbeat
                    a game needs to keep sending), or None
    start(now)      called once, when serve() begins
    poll(clock, deliver)
                    called when its descriptor is readable or its due moment
                    has come; hands each payload on with
                    deliver(game, payload, arrival, port): game is the
                    format's name, or None to tell it by size and header;
                    arrival comes from clock(); port is the local UDP port,
                    0 when there is none. It must not block: a poll takes
                    well under a millisecond, and may deliver nothing.
    finished        True once it has nothing more to give (a recording's
                    end); serve() returns when every source is finished
    fatal           True where an error from poll() must end the loop (a
                    recording that cannot be played on); otherwise it is
                    said once and the source is polled again
    close()         lets go of what it holds

So a selectable source is a socket (UdpSource, or one that also sends: give
it a due() for the sends), and a timed source has no descriptor and a due().
Errors in poll() are the source's own: a source that cannot read keeps
quiet and tries again at its next due moment.

The moments a racer cares about are logged with an `event` (see events.py),
and Bridge.state is a read-only snapshot of the bridge (State) that another
thread may read at any time.
"""

import collections
import ipaddress
import errno
import logging
import math
import selectors
import socket
import time
from typing import Any, Callable, Dict, Iterable, List, NamedTuple, Optional, Sequence, Tuple

from . import events, games, learn, model, policy
from .events import Stop
from .config import Redlines, Settings

log = logging.getLogger(__name__)

SAVE_INTERVAL = 30.0      # learned redlines reach the disk at least this often
FLUSH_INTERVAL = 1.0      # and a recording
LONGEST_SLEEP = 0.5
RATE_WINDOW = 1.0         # a game's rate is counted over this long
PUBLISH_INTERVAL = 0.1    # Bridge.state is renewed at most this often, unless an event
BURST = 64                # datagrams read from one socket before looking elsewhere
UNKNOWN = "not a datagram of an enabled game"

Deliver = Callable[[Optional[str], bytes, float, int], None]


# -- sources ----------------------------------------------------------------

class Source:
    """Where payloads come from; see the module's description."""

    name = "source"
    games = ()  # type: Tuple[str, ...]
    opening = "listening on"
    finished = False
    fatal = False

    def fileno(self) -> Optional[int]:
        return None

    def due(self) -> Optional[float]:
        return None

    def start(self, now: float) -> None:
        pass

    def poll(self, clock: Callable[[], float], deliver: Deliver) -> None:
        raise NotImplementedError

    def close(self) -> None:
        pass


class UdpSource(Source):
    """A bound, non-blocking UDP socket; datagrams are told apart by the bridge."""

    def __init__(self, sock: socket.socket, game: Optional[str] = None) -> None:
        self.sock = sock
        self.game = game
        host, self.port = sock.getsockname()[:2]
        self.name = ("[%s]:%d" if ":" in host else "%s:%d") % (host, self.port)
        self._buffer = bytearray(65536)
        self._view = memoryview(self._buffer)

    def fileno(self) -> Optional[int]:
        return self.sock.fileno()

    def poll(self, clock: Callable[[], float], deliver: Deliver) -> None:
        for _ in range(BURST):
            try:
                size = self.sock.recv_into(self._buffer)
            except (BlockingIOError, InterruptedError):
                return
            except OSError:
                # An ICMP error reported back to us: not a datagram.
                return
            deliver(self.game, bytes(self._view[:size]), clock(), self.port)

    def close(self) -> None:
        self.sock.close()


class ReplaySource(Source):
    """A recording's entries at their own pace (speed times faster)."""

    opening = "replaying"
    fatal = True

    def __init__(self, entries: Iterable, speed: float = 1.0, name: str = "recording") -> None:
        self.name = name
        self._entries = iter(entries)
        self._speed = speed
        self._start = 0.0
        self._next = None  # the entry to give next
        self._advance()

    def _advance(self) -> None:
        self._next = next(self._entries, None)
        self.finished = self._next is None

    def start(self, now: float) -> None:
        self._start = now

    def due(self) -> Optional[float]:
        if self._next is None:
            return None
        return self._start + self._next.time / self._speed

    def poll(self, clock: Callable[[], float], deliver: Deliver) -> None:
        # Kept to the recording's clock, not gap by gap: a late entry does
        # not delay the rest. A burst that is all due goes at once.
        while self._next is not None:
            now = clock()
            if now < self._start + self._next.time / self._speed:
                return
            entry = self._next
            # Given before the next is read: a damaged one after it (a
            # RecordingError) must not cost it.
            deliver(entry.game, entry.datagram, now, entry.port)
            self._advance()


# -- forwarding -------------------------------------------------------------

class Forwarder:
    """Sends every datagram on, unchanged, to other telemetry programs.

    Each target has a connected socket, so the system tells us when nobody
    listens there: the refusal comes back on a later send. A refusal costs a
    count, never the bridge nor the target: the next datagram is sent again.
    """

    def __init__(self, targets: Sequence[Tuple[str, int]]) -> None:
        self._targets = []  # type: List[Tuple[socket.socket, str]]
        self.failures = collections.Counter()  # type: Dict[str, int]
        self.refusals = collections.Counter()  # type: Dict[str, int]
        try:
            for host, port in targets:
                family, _, _, _, address = socket.getaddrinfo(host, port, 0, socket.SOCK_DGRAM)[0]
                sock = socket.socket(family, socket.SOCK_DGRAM)
                self._targets.append((sock, "%s:%d" % (host, port)))
                sock.setblocking(False)
                sock.connect(address)
        except BaseException:
            self.close()
            raise

    def back_to(self, bound: Sequence[Tuple[str, int]]) -> Optional[str]:
        """The first target that is one of these addresses, where the bridge
        itself listens: each datagram sent there would come back for ever."""
        for sock, name in self._targets:
            ip, port = sock.getpeername()[:2]
            # Connected, a socket to this machine has the target as its own address.
            here = sock.getsockname()[0] == ip or ipaddress.ip_address(ip.split("%")[0]).is_loopback
            for host, listening in bound:
                if port == listening and (host == ip or here and ipaddress.ip_address(
                        host.split("%")[0]).is_unspecified):
                    return name
        return None

    def send(self, datagram: bytes) -> None:
        for sock, name in self._targets:
            for attempt in (1, 2):
                try:
                    sock.send(datagram)
                    break
                except ConnectionRefusedError:
                    # An earlier datagram was refused; this one was not
                    # sent, and the error is cleared: try it once more.
                    if not self.refusals[name]:
                        log.warning("forwarding to %s: refused (nothing listens there yet); "
                                    "still forwarding", name,
                                    extra=events.extra(events.FORWARD_REFUSED, target=name))
                    self.refusals[name] += 1
                except OSError as error:
                    if not self.failures[name]:
                        log.warning("forwarding to %s fails: %s", name, error.strerror or error)
                    self.failures[name] += 1
                    break

    def close(self) -> None:
        for sock, _ in self._targets:
            sock.close()


# -- what others may read -----------------------------------------------------

class GameState(NamedTuple):
    name: str
    title: str
    sending: bool            # heard from within the blanking time
    rate: Optional[float]    # datagrams a second, once counted
    received: int            # datagrams told to be this game's


class State(NamedTuple):
    """A snapshot of the bridge, replaced whole: safe to read from any thread."""
    active: Optional[str]            # the game that has the board
    games: Tuple[GameState, ...]
    connected: bool                  # a board is held
    identity: str                    # its identity text, "" without one
    node: str                        # its device path, "" without one
    image: policy.Image              # what the board shows
    received: int
    skipped: Tuple[Tuple[str, int], ...]   # (reason, count), most first


class Bridge:
    """Game records, the game that has the board, and the board's image.

    games_: the formats to accept. With one, every datagram goes to its
    parser; with several, games.identify() picks by size and header.
    """

    def __init__(self, settings: Settings, games_: Sequence[str], board,
                 redlines: Optional[Redlines] = None,
                 clock: Callable[[], float] = time.monotonic,
                 recorder=None, forwarder: Optional[Forwarder] = None) -> None:
        self.settings = settings
        self.games = tuple(games_)
        self._parsers = {name: games.FORMATS[name].parse for name in self.games}
        self.models = {name: model.Telemetry(game=name) for name in self.games}
        # Streams that, beside another game's running source, only lend it
        # some fields (Assetto Corsa's ABS and TC activity): lender -> (game, fields).
        self._lenders = {name: games.FORMATS[name].lends for name in self.games
                         if games.FORMATS[name].lends is not None
                         and games.FORMATS[name].lends[0] in self.games}
        self.board = board
        self.redlines = redlines
        self.clock = clock
        self._recorder = recorder
        self.recording_stopped = False   # by an error, said then
        self._forwarder = forwarder
        self.active = None  # type: Optional[str]
        self.last_seen = {}  # type: Dict[str, float]
        self.received = 0
        self.skipped = collections.Counter()  # type: Dict[str, int]
        self._rates = _flash_rates(settings)
        self._next_save = clock() + SAVE_INTERVAL
        self._next_flush = clock() + FLUSH_INTERVAL
        self._save_failed = False
        # Called with (arrival, written) for each datagram that wrote a report.
        self.trace = None  # type: Optional[Callable[[float, float], None]]
        self._held = None  # type: Optional[float]
        self._learner = learn.Learner()
        self._car = None  # type: Optional[str]
        # Per game: last datagram, datagrams in all, and the rate's window.
        self._heard = {}  # type: Dict[str, float]
        self._counts = collections.Counter()  # type: Dict[str, int]
        self._window = {}  # type: Dict[str, Tuple[float, int]]
        self._rate = {}  # type: Dict[str, Optional[float]]
        self._next_publish = -math.inf
        self.state = self._snapshot()
        # The page (--ui): its requests are taken and its state published on
        # every turn. overlay: the LED test, shown in place of the game.
        self.link = None  # type: Any
        self.overlay = None  # type: Any

    # -- datagrams --------------------------------------------------------

    def deliver(self, game: Optional[str], payload: bytes, arrival: float, port: int = 0) -> None:
        """What a source hands on; see the module's description."""
        self.receive(payload, port, arrival, game)

    def receive(self, datagram: bytes, port: int, arrival: float,
                game: Optional[str] = None) -> None:
        """One datagram, whatever it holds."""
        self.received += 1
        # A game named by its source and with no port is a snapshot of its
        # shared memory: recorded as one, and never forwarded.
        snapshot = game is not None and games.FORMATS[game].shared is not None \
            if game in games.FORMATS else False
        if self._recorder is not None:
            try:
                if snapshot:
                    self._recorder.write_snapshot(arrival, game, datagram)
                else:
                    self._recorder.write(arrival, port, datagram)
            except (OSError, ValueError, AttributeError) as error:
                self._stop_recording(error)
        if self._forwarder is not None and not snapshot:
            self._forwarder.send(datagram)

        name = self._which(datagram, port) if game is None else \
            (game if game in self._parsers else None)
        if name is None:
            self._skip(UNKNOWN, datagram, port)
            return
        self._hear(name, arrival)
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

        lent = self._lenders.get(name)
        if lent is not None and self._recent(lent[0], arrival):
            # The other source shows everything else; these fields join its
            # image (see image()).
            if self.active == lent[0]:
                self._show(arrival)
            return
        if self.active != name:
            owner = self.active
            if owner is not None and arrival - self.last_seen[owner] < self.settings.blank_after \
                    and not (self.models[owner].state == model.MENU
                             and record.state != model.MENU) \
                    and self._lenders.get(owner, ("",))[0] != name:
                # Another game has the board until it falls silent, or sits
                # in its menus (which some games send for as long as they run)
                # while this one is driving.
                return
            self.active = name
            log.info("%s has the board", games.FORMATS[name].title,
                     extra=events.extra(events.HAS_BOARD, game=name))
            self._next_publish = -math.inf
        if record.car_id is not None and record.car_id != self._car:
            # How a player finds the id to give a car its shift points.
            self._car = record.car_id
            log.debug("car %s:%s", name, record.car_id)
        self._learn(record)
        self._show(arrival)

    def _show(self, arrival: float) -> None:
        if self.refresh(arrival):
            self._held = None
            if self.trace is not None:
                self.trace(arrival, self.clock())
        elif self._held is None and self.board.due() is not None:
            self._held = arrival  # the report rate holds this one back

    def _recent(self, name: str, now: float) -> bool:
        seen = self.last_seen.get(name)
        return seen is not None and now - seen < self.settings.blank_after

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
        log.debug("skipped a %d-byte datagram on port %d: %s", len(datagram), port, reason)

    def _hear(self, name: str, arrival: float) -> None:
        self._counts[name] += 1
        last = self._heard.get(name)
        self._heard[name] = arrival
        if last is None or arrival - last >= self.settings.blank_after:
            self._window[name] = (arrival, 0)
            self._rate[name] = None
            owner = self.active
            if owner is not None and owner != name and owner in self._heard \
                    and arrival - self._heard[owner] < self.settings.blank_after:
                log.info("%s is sending, but %s has the board", games.FORMATS[name].title,
                         games.FORMATS[owner].title,
                         extra=events.extra(events.WAITING, game=name))
            else:
                log.info("%s is sending", games.FORMATS[name].title,
                         extra=events.extra(events.SENDING, game=name))
            self._next_publish = -math.inf
            return  # a window counts what comes after its start
        start, count = self._window[name]
        self._window[name] = (start, count + 1)

    def _stop_recording(self, error: Exception) -> None:
        log.warning("recording stopped: %s", error,
                    extra=events.extra(events.RECORDING_STOPPED))
        self._recorder = None
        self.recording_stopped = True

    def _learn(self, record: model.Telemetry) -> None:
        if self.redlines is None:
            return
        for car, rpm in self._learner.see(record):
            self.redlines.learn(car, rpm)

    # -- the board --------------------------------------------------------

    def use_settings(self, settings: Settings) -> None:
        """Settings changed from the page take effect at once."""
        self.settings = settings
        self._rates = _flash_rates(settings)
        self.board.max_rate = settings.max_reports_per_second

    def image(self, now: float) -> policy.Image:
        if self.overlay is not None:
            shown = self.overlay.image(now)
            if shown is not None:
                return shown
            self.overlay = None
        if self.active is None:
            return policy.BLANK
        record = self.models[self.active]
        for lender, (game, fields) in self._lenders.items():
            if game == self.active and self._recent(lender, now):
                lent = self.models[lender]
                record = record.apply({field: getattr(lent, field) for field in fields})
        learned = self.redlines.get(learn.car_key(record)) if self.redlines is not None else None
        return policy.compose(record, now, self.settings, learned, self.last_seen.get(self.active))

    def refresh(self, now: float) -> bool:
        """Shows the image of this moment; True when a report was written."""
        return self.board.show(self.image(now), now)

    def tick(self, now: float, compose: bool = True) -> None:
        """What happens without a datagram: flashing, blanking, the board
        coming and going, the state file. compose=False right after a
        datagram, whose image is fresh: only a held-back report is written."""
        if self.link is not None and self.link.take(self, now):
            compose = True
        self.board.poll(now)
        wrote = self.refresh(now) if compose else self.board.flush(now)
        if wrote and self._held is not None:
            if self.trace is not None:
                self.trace(self._held, self.clock())
            self._held = None
        self._count_rates(now)
        if now >= self._next_save:
            self._next_save = now + SAVE_INTERVAL
            self.save()
        if now >= self._next_flush and self._recorder is not None:
            self._next_flush = now + FLUSH_INTERVAL
            try:
                self._recorder.flush()
            except (OSError, ValueError) as error:
                self._stop_recording(error)
        if now >= self._next_publish or self.state.connected != self._connected():
            self._next_publish = now + PUBLISH_INTERVAL
            self.state = self._snapshot()
        if self.link is not None:
            self.link.publish(self, now)

    def _count_rates(self, now: float) -> None:
        for name, (start, count) in list(self._window.items()):
            if now - self._heard[name] >= self.settings.blank_after:
                del self._window[name]
                rate = self._rate.get(name)
                log.info("%s stopped sending%s%s", games.FORMATS[name].title,
                         " (%s datagrams a second)" % _rate_text(rate) if rate else "",
                         "; the board blanks" if name == self.active else "",
                         extra=events.extra(events.SILENT, game=name))
                self._rate[name] = None
                self._next_publish = -math.inf
            elif now - start >= RATE_WINDOW:
                first = self._rate.get(name) is None
                self._window[name] = (now, 0)
                if not count:
                    continue  # falling silent: the rate it had is the one to tell
                self._rate[name] = count / (now - start)
                if first:
                    log.info("%s sends %s datagrams a second", games.FORMATS[name].title,
                             _rate_text(self._rate[name]),
                             extra=events.extra(events.RATE, game=name, rate=self._rate[name]))
                    self._next_publish = -math.inf

    def wake_at(self, now: float) -> float:
        """The latest moment the loop may sleep to without missing a change."""
        times = [now + LONGEST_SLEEP, self.board.next_scan()]
        due = self.board.due()
        if due is not None:
            times.append(due)
        if self.overlay is not None:
            times.append(self.overlay.wake_at(now))
        for heard in self._heard.values():
            if now - heard < self.settings.blank_after:
                times.append(heard + self.settings.blank_after)  # it falls silent
        seen = self.last_seen.get(self.active) if self.active is not None else None
        if seen is not None and now - seen < self.settings.blank_after:
            times.append(seen + self.settings.blank_after)      # the board blanks
            for rate in self._rates:
                # The next edge of this rate's on/off square wave.
                times.append((math.floor(now * rate * 2.0) + 1.0) / (rate * 2.0))
        return min(times)

    def finish(self, stop: Stop, wait: Callable[[float], None]) -> None:
        """Writes the image the report rate still holds back, so that the
        last frame of a recording is shown before the end. wait(seconds)
        sleeps, or less when a signal comes."""
        while not stop.requested:
            due = self.board.due()
            if due is None:
                return
            now = self.clock()
            if now < due:
                wait(due - now)
                continue
            self.tick(now, compose=False)
            if self.board.due() == due:  # nothing was written: no board to write to
                return

    def _snapshot(self) -> State:
        heard_now = self.clock()
        return State(
            active=self.active,
            games=tuple(GameState(name, games.FORMATS[name].title,
                                  name in self._window
                                  and heard_now - self._heard[name] < self.settings.blank_after,
                                  self._rate.get(name), self._counts[name])
                        for name in self.games),
            connected=self._connected(),
            identity=getattr(self.board, "identity", ""),
            node=getattr(self.board, "node", ""),
            image=getattr(self.board, "shown", policy.BLANK),
            received=self.received,
            skipped=tuple(sorted(self.skipped.items(), key=lambda i: -i[1])))

    def _connected(self) -> bool:
        return bool(getattr(self.board, "connected", False))

    def save(self) -> None:
        if self.redlines is None:
            return
        try:
            self.redlines.save()
        except OSError as error:
            if not self._save_failed:
                log.warning("cannot keep the learned redlines in %s: %s",
                            self.redlines.path, error.strerror or error)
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
            except (OSError, ValueError) as error:
                self._stop_recording(error)
        self.state = self._snapshot()
        skipped = sum(self.skipped.values())
        summary = "%d datagrams received, %d skipped" % (self.received, skipped)
        if skipped:
            summary += ": " + ", ".join("%s %d" % (reason, count) for reason, count in
                                        sorted(self.skipped.items(), key=lambda i: -i[1]))
        log.info(summary)
        if self._forwarder is not None:
            names = set(self._forwarder.failures) | set(self._forwarder.refusals)
            for target in sorted(names):
                count = self._forwarder.failures[target] + self._forwarder.refusals[target]
                log.info("%d datagrams could not be forwarded to %s", count, target)


def _flash_rates(settings: Settings) -> List[float]:
    return sorted({r for r in [settings.flash_shift] + list(settings.flash_warning.values())
                   if r > 0})


def _rate_text(rate: Optional[float]) -> str:
    return "%.0f" % rate if rate is not None and rate >= 1 else "%.1f" % (rate or 0.0)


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


# -- the loop -------------------------------------------------------------

_WAKE = object()
_DEVICE = object()
# Asks the system afresh at each wait, unlike epoll, which drops a closed
# descriptor by itself and never hears of a new socket given the same number.
_Selector = getattr(selectors, "PollSelector", selectors.SelectSelector)


def serve(bridge: Bridge, sources: Sequence[Source], stop: Stop,
          wake: Optional[socket.socket] = None) -> None:
    """Runs until stop is requested or every source is finished (then the
    image the report rate holds back is still written).

    wake: a socket a signal handler writes to (signal.set_wakeup_fd), so
    that a signal ends the wait at once."""
    clock = bridge.clock
    with _Selector() as selector:
        if wake is not None:
            selector.register(wake, selectors.EVENT_READ, _WAKE)
        watched = {}  # type: Dict[object, Optional[int]]  # what is selected, by its descriptor
        now = clock()
        for source in sources:
            source.start(now)
            log.info("%s %s%s", source.opening, source.name,
                     " for " + " / ".join(games.FORMATS[name].title for name in source.games)
                     if source.games else "",
                     extra=events.extra(events.LISTENING, source=source.name,
                                        games=source.games))
        bridge.tick(now)
        if not getattr(bridge.board, "connected", True):
            log.info("no board yet: plug it in", extra=events.extra(events.NO_BOARD))
        failed = set()  # type: set

        def poll(source: Source) -> None:
            try:
                source.poll(clock, bridge.deliver)
            except Exception as error:  # a source's fault must not stop the bridge
                if source.fatal:
                    # A replay's damaged entry ends it: what came before is
                    # still shown, as at a whole recording's end.
                    bridge.finish(stop, wait)
                    raise
                if source not in failed:
                    failed.add(source)
                    log.warning("%s: %s (%s); trying on", source.name, error,
                                type(error).__name__)

        def wait(seconds: float) -> None:
            for key, _ in selector.select(max(0.0, seconds)):
                if key.data is _WAKE:
                    _drain(wake)

        own = None  # type: Optional[float]
        while not stop.requested and not (sources and all(s.finished for s in sources)):
            # A source or the board may change its descriptor (a socket
            # opened again, a device monitor gone): kept selected as it is.
            _select(selector, watched, bridge.board, _DEVICE)
            for source in sources:
                _select(selector, watched, source, source)
            now = clock()
            if own is None:
                # Only a tick changes the bridge's own next moment: a turn
                # that skipped it keeps it.
                own = bridge.wake_at(now)
            wake_at = own
            for source in sources:
                due = source.due()
                if due is not None and due < wake_at:
                    wake_at = due
            received = bridge.received
            ready = selector.select(max(0.0, wake_at - now))
            for key, _ in ready:
                if key.data is _WAKE:
                    _drain(wake)
                elif key.data is _DEVICE:
                    bridge.board.device_event()
                else:
                    poll(key.data)
            now = clock()
            for source in sources:
                due = source.due()
                if due is not None and due <= now and not stop.requested:
                    poll(source)
            # A timed source's turn that brought nothing (a game's counter
            # standing still, 60 times a second) leaves the image as it was
            # while nothing of the bridge's own is due: no tick, no compose.
            if ready or bridge.received != received or clock() >= own:
                bridge.tick(clock(), compose=bridge.received == received)
                own = None
        if not stop.requested:
            bridge.finish(stop, wait)


def _select(selector: selectors.BaseSelector, watched: Dict[object, Optional[int]],
            owner, data: object) -> None:
    """Keeps owner's descriptor (owner.fileno(), which may change or go) selected."""
    try:
        fd = owner.fileno()
    except (OSError, ValueError):
        fd = None
    registered = watched.get(owner)
    if fd == registered:
        return
    if registered is not None:
        try:
            selector.unregister(registered)
        except (KeyError, ValueError):
            pass
    if fd is not None and fd >= 0:
        try:
            selector.register(fd, selectors.EVENT_READ, data)
        except (KeyError, ValueError, OSError):
            fd = None
    else:
        fd = None
    watched[owner] = fd


def _drain(sock: Optional[socket.socket]) -> None:
    if sock is None:
        return
    try:
        while sock.recv(512):
            pass
    except OSError:
        pass


def replay(bridge: Bridge, entries, stop: Stop, speed: float = 1.0,
           wake: Optional[socket.socket] = None) -> None:
    """Feeds a recording's datagrams at their own pace (speed times faster)."""
    serve(bridge, [ReplaySource(entries, speed)], stop, wake)
