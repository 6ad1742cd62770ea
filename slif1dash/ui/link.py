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
        self._view = None  # type: Any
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

    def take(self, bridge, now: float) -> bool:
        """Hands the page's requests to the bridge; True when there were any."""
        taken = False
        while True:
            try:
                kind, value = self._requests.get_nowait()
            except queue.Empty:
                return taken
            taken = True
            if kind == "settings":
                bridge.use_settings(value)
            elif kind == "test":
                bridge.overlay = Sweep(now)

    def publish(self, bridge, now: float) -> None:
        """The bridge's state as the page shows it: its own snapshot (renewed
        a few times a second) with the image the board shows this moment."""
        view = bridge.state
        image = bridge.board.shown
        redlines = self._redlines
        if now >= self._next_redlines and bridge.redlines is not None:
            self._next_redlines = now + REDLINES_INTERVAL
            redlines = tuple(sorted(bridge.redlines.items()))
        state = self.state
        if view is self._view and image == state.image and redlines == state.redlines:
            return
        self._view, self._redlines = view, redlines
        rate = next((game.rate for game in view.games if game.name == view.active), None)
        self.state = State(view.active, rate or 0.0, view.connected, view.identity or None,
                           image, tuple(view.skipped), redlines)
