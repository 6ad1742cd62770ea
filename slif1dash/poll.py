"""A game read from shared memory, as a timed source of snapshots.

Each game is polled at its own rate. A poll whose counter has not moved
reads a few bytes and does nothing else. Maps are looked for until they
appear and released when they vanish, are replaced, or turn out too small,
so a game started (or quit) after the bridge needs no restart.
"""

import logging
from typing import Callable, Dict, List, Optional, Set, Tuple

from . import model, shm
from .games import FORMATS
from .games._shm import Gone, Map, NoGame, Reader, Refused, Shared
from .loop import Bridge, Deliver, Source

log = logging.getLogger(__name__)

LOOK_INTERVAL = 1.0     # seconds between looks for a missing map, or a replaced one
MAX_POLL_HZ = 360.0
# A game whose counter has stood still this long (paused, in its menus) is
# polled at IDLE_HZ until it moves: a timed wake-up alone costs about 0.1 ms
# of CPU on a small virtual machine, 0.6% of a core at 60 Hz.
IDLE_AFTER = 1.0
IDLE_HZ = 10.0
# A Windows map lives while any program holds it: one whose counter has
# stood still this long is let go between looks, so that a game that quit
# takes its map along and the next game (ACC after AC) makes its own.
LET_GO_AFTER = 5.0

# What a poll gave: a snapshot, or news for the bridge.
SNAPSHOT = "snapshot"
GONE = "gone"           # the game's maps went away or say no game: blank it
SKIPPED = "skipped"     # no consistent copy this time (the reason is given)


class Poller:
    """One game's maps and the reader that copies snapshots out of them."""

    def __init__(self, game: str, open_map: shm.Opener, poll_hz: Optional[float] = None,
                 log: Callable[[str], None] = log.info,
                 warn: Callable[[str], None] = log.warning,
                 shared: Optional[Shared] = None) -> None:
        shared = shared or FORMATS[game].shared
        assert shared is not None, game
        self.game = game
        self.shared = shared  # type: Shared
        self.period = 1.0 / min(MAX_POLL_HZ, poll_hz or shared.poll_hz)
        self._open = open_map
        self._log = log
        self._warn = warn
        self._views = None  # type: Optional[Dict[str, shm.View]]
        self._reader = None  # type: Optional[Reader]
        self._next_poll = 0.0
        self._moved = -IDLE_AFTER   # when a poll last found the counter moved
        self._next_look = 0.0
        self._told = set()  # type: Set[str]
        self._let_go = False  # the maps are closed for a while; the reader kept
        self.live = False   # the last poll gave the game's data

    # -- the loop's side ------------------------------------------------------

    def due(self) -> float:
        """When this source wants to run next: at its rate while it has the
        maps, at the next look for them while it has none."""
        return self._next_poll if self._views is not None else self._next_look

    def start(self, now: float) -> None:
        self._next_poll = self._next_look = self._moved = now

    def run(self, now: float) -> List[Tuple[str, object]]:
        """One poll: what happened, as (kind, value) pairs."""
        # Keep to the grid of the rate; after a stall, start a new one.
        period = self.period
        if now - self._moved >= IDLE_AFTER:
            period = max(period, 1.0 / IDLE_HZ)
        self._next_poll += period
        if self._next_poll <= now:
            self._next_poll = now + period
        events = []  # type: List[Tuple[str, object]]
        if now >= self._next_look:
            self._look(now, events)
        if self._views is None:
            return events
        assert self._reader is not None
        try:
            data = self._reader.take(self._views)
        except NoGame:
            self._went(events)
            return events
        except Refused as reason:
            self._say_once(str(reason), str(reason))
            self._went(events)
            events.append((SKIPPED, "unknown version"))
            return events
        except model.Skip as reason:
            events.append((SKIPPED, str(reason)))
            return events
        except Gone as error:
            self._say("%s went away (%s)" % (self._what(), error))
            self._release(events)
            return events
        if data is not None:
            self.live = True
            self._moved = now
            # Back to the full rate at once after an idle stretch.
            self._next_poll = min(self._next_poll, now + self.period)
            events.append((SNAPSHOT, data))
        return events

    def close(self) -> None:
        if self._views is not None:
            for view in self._views.values():
                view.close()
            self._views = None

    # -- maps -----------------------------------------------------------------

    def _look(self, now: float, events: List[Tuple[str, object]]) -> None:
        self._next_look = now + LOOK_INTERVAL
        if self._views is not None:
            if any(view.replaced() for view in self._views.values()):
                self._say("%s was removed or replaced" % self._what())
                self._release(events)
            elif now - self._moved >= LET_GO_AFTER \
                    and any(view.outlives_game for view in self._views.values()):
                self.close()
                self._let_go = True
                return
            else:
                # A map that may be missing (LMU's own beside the plugin's)
                # is taken when it comes.
                for map_ in self.shared.maps:
                    if map_.name not in self._views:
                        view = self._open_one(map_)
                        if view is not None:
                            self._views[map_.name] = view
                return
        views = {}  # type: Dict[str, shm.View]
        for map_ in self.shared.maps:
            view = self._open_one(map_)
            if view is not None:
                views[map_.name] = view
            elif map_.required:
                break
        else:
            if views:
                self._views = views
                if self._let_go and self._reader is not None:
                    # The same game, opened again: its reader knows whether
                    # it moved since.
                    self._let_go = False
                    return
                self._reader = self.shared.reader()
                self._moved = now
                self._say("%s found" % self._what())
                return
        for view in views.values():
            view.close()
        if self._let_go:
            self._let_go = False
            self._say("%s went away (the game quit)" % self._what())
            self._release(events)

    def _open_one(self, map_: Map) -> Optional[shm.View]:
        """The map, or None when it is missing or too small (said once)."""
        view = self._open(map_.name)
        if view is None:
            return None
        size = view.size()
        if size < map_.least:
            self._say_once("small %s %d" % (map_.name, size),
                           too_small(map_.name, size, map_.size, map_.least))
            view.close()
            return None
        return view

    def _went(self, events: List[Tuple[str, object]]) -> None:
        if self.live:
            events.append((GONE, None))
        self.live = False

    def _release(self, events: List[Tuple[str, object]]) -> None:
        self.close()
        self._reader = None
        self._went(events)

    def _what(self) -> str:
        return "the %s shared memory" % FORMATS[self.game].title

    def _say(self, text: str) -> None:
        self._log(text)

    def _say_once(self, key: str, text: str) -> None:
        """A problem the racer must hear of, once, not at every look."""
        if key not in self._told:
            self._told.add(key)
            self._warn(text)


def too_small(name: str, size: int, expected: int, least: int) -> str:
    """The message for a map or file too small for the game's structure."""
    return ("%s is %d bytes, the game's structure needs %d%s: probably the bridge preset "
            "that made it was written for an older version of the game"
            % (shm.file_name(name), size, expected,
               "" if least == expected else " (at least %d)" % least))


class ShmSource(Source):
    """A poller in the loop: snapshots go to the bridge as payloads of their
    game; a game whose maps go is released at once, not after the silence
    that blanks a UDP game."""

    opening = "looking for"

    def __init__(self, poller: Poller, bridge: Bridge) -> None:
        self.poller = poller
        self.name = " ".join(shm.file_name(map_.name) for map_ in poller.shared.maps)
        self.games = (poller.game,)
        self._bridge = bridge

    def due(self) -> Optional[float]:
        return self.poller.due()

    def start(self, now: float) -> None:
        self.poller.start(now)

    def poll(self, clock: Callable[[], float], deliver: Deliver) -> None:
        now = clock()
        for kind, value in self.poller.run(now):
            if kind == SNAPSHOT:
                deliver(self.poller.game, value, clock(), 0)  # type: ignore[arg-type]
            elif kind == GONE:
                self._bridge.release(self.poller.game, now)
            else:
                self._bridge.skipped["%s: %s" % (self.poller.game, value)] += 1

    def close(self) -> None:
        self.poller.close()


def sources(games: List[str], folder: Optional[str], rates: Dict[str, float],
            bridge: Bridge) -> List[ShmSource]:
    """A source for each of the games read from shared memory."""
    open_map = shm.opener(folder)
    polled = [name for name in games if FORMATS[name].shared is not None]
    # A map that one polled game needs is that game's: another that only
    # falls back on it leaves it (with rFactor 2 polled too, Le Mans
    # Ultimate keeps to its own LMU_Data and leaves the plugin's maps).
    needed = {map_.name for name in polled for map_ in FORMATS[name].shared.maps  # type: ignore
              if map_.required}
    found = []
    for name in polled:
        shared = FORMATS[name].shared
        assert shared is not None
        kept = tuple(map_ for map_ in shared.maps if map_.required or map_.name not in needed)
        found.append(ShmSource(Poller(name, open_map, rates.get(name),
                                      shared=shared._replace(maps=kept)), bridge))
    return found
