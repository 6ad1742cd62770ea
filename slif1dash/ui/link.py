"""What the loop and the page share.

The loop calls Link.serve(bridge, now) on every turn: it drains the page's
requests (new settings, the LED test) and publishes a State. Publishing
replaces one reference; the page's threads only ever read it. Nothing here
makes the loop wait: the queue is drained without blocking, and the page
wakes the loop through a non-blocking socket.
"""

import queue
from typing import Any, Callable, Dict, List, NamedTuple, Optional, Tuple

from .. import policy

# The LED test: each step shows this long.
SWEEP_STEP = 0.12
# The rate is counted over this many seconds.
RATE_WINDOW = 1.0
# Learned redlines change rarely: copied for the page this often.
REDLINES_INTERVAL = 1.0


class State(NamedTuple):
    """One published picture of the bridge, immutable."""
    game: Optional[str]
    rate_hz: float
    connected: bool
    identity: Optional[str]
    image: policy.Image
    skipped: Tuple[Tuple[str, int], ...]
    redlines: Tuple[Tuple[str, float], ...]


IDLE = State(None, 0.0, False, None, policy.BLANK, (), ())


def state_document(state: State) -> Dict[str, Any]:
    """GET /api/state and each event of the stream: exactly these fields."""
    image = state.image
    return {
        "game": state.game,
        "rate_hz": round(state.rate_hz, 1),
        "board": {"connected": state.connected, "identity": state.identity},
        "image": {"rpm": [bool(v) for v in image.rpm],
                  "warning": [bool(v) for v in image.warning],
                  "gear": image.gear, "gear_point": bool(image.gear_point),
                  "left": image.left, "right": image.right},
        "skipped": dict(state.skipped),
    }


def _sweep_images() -> List[policy.Image]:
    """Every LED alone, every character on every digit, then all lit."""
    dark = policy.BLANK
    steps = []
    for i in range(policy.RPM_LEDS):
        steps.append(dark._replace(rpm=tuple(int(n == i) for n in range(policy.RPM_LEDS))))
    for i in range(policy.WARNING_LEDS):
        steps.append(dark._replace(
            warning=tuple(int(n == i) for n in range(policy.WARNING_LEDS))))
    for char in "0123456789-r":
        panel = char * policy.DIGITS
        steps.append(dark._replace(gear=char, left=panel, right=panel))
    points = "8." * policy.DIGITS
    steps.append(dark._replace(gear="8", gear_point=True, left=points, right=points))
    steps.append(policy.Image((1,) * policy.RPM_LEDS, (1,) * policy.WARNING_LEDS, "8", True,
                              points, points))
    return steps


SWEEP = tuple(_sweep_images())


class Sweep:
    """The LED test as the loop shows it: an image for each moment, None once over."""

    def __init__(self, start: float) -> None:
        self.start = start

    def image(self, now: float) -> Optional[policy.Image]:
        step = int((now - self.start) / SWEEP_STEP)
        return SWEEP[max(step, 0)] if step < len(SWEEP) else None

    def wake_at(self, now: float) -> float:
        step = int((now - self.start) / SWEEP_STEP)
        return self.start + (step + 1) * SWEEP_STEP

    @staticmethod
    def duration() -> float:
        return len(SWEEP) * SWEEP_STEP


class Link:
    """The published State, and the requests the page makes of the loop.

    wake: called (from the page's threads) after a request is queued, so
    that a loop asleep in select() takes it at once; it must never block.
    """

    def __init__(self, wake: Callable[[], None] = lambda: None) -> None:
        self.state = IDLE
        self._requests = queue.SimpleQueue()  # type: queue.SimpleQueue
        self._wake = wake
        self._window_start = None  # type: Optional[float]
        self._counted = 0
        self._seen = None  # type: Optional[float]
        self._rate = 0.0
        self._redlines = ()  # type: Tuple[Tuple[str, float], ...]
        self._next_redlines = 0.0

    # -- the page's side (any thread) ---------------------------------------

    def ask(self, kind: str, value: Any = None) -> None:
        """kind: "settings" (a Settings to use now) or "test" (the LED test)."""
        self._requests.put((kind, value))
        try:
            self._wake()
        except OSError:
            pass  # a full wake-up pipe already holds a wake-up

    # -- the loop's side ----------------------------------------------------

    def serve(self, bridge, now: float) -> None:
        """Takes the page's requests and publishes the bridge's state."""
        while True:
            try:
                kind, value = self._requests.get_nowait()
            except queue.Empty:
                break
            if kind == "settings":
                bridge.use_settings(value)
            elif kind == "test":
                bridge.overlay = Sweep(now)
        self.state = self._state(bridge, now)

    def _state(self, bridge, now: float) -> State:
        game = bridge.active
        seen = bridge.last_seen.get(game) if game is not None else None
        if self._window_start is None:
            self._window_start = now
        if seen is not None and seen != self._seen:
            self._counted += 1
            self._seen = seen
        if now - self._window_start >= RATE_WINDOW:
            self._rate = self._counted / (now - self._window_start)
            self._window_start, self._counted = now, 0
        if seen is None or now - seen >= bridge.settings.blank_after:
            self._rate = 0.0
        board = bridge.board
        connected = bool(board.connected)
        image = board.shown if connected else board.wanted
        if now >= self._next_redlines and bridge.redlines is not None:
            self._next_redlines = now + REDLINES_INTERVAL
            self._redlines = tuple(sorted(bridge.redlines.items()))
        return State(game, self._rate, connected, board.identity if connected else None,
                     image, tuple(sorted(bridge.skipped.items())), self._redlines)
