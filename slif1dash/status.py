"""What the bridge tells the racer while it runs, on standard error.

Everywhere, a line for each moment that matters, made from the bridge's log
records (events.py): each source it listens on (its games, address and
port), the board taken, lost or not there yet, a game starting or stopping
to send (its rate, whether it has the board). On a terminal, below those
lines, one status line redrawn in place at most twice a second from the
bridge's state: the game that has the board, its rate, the board, the last
reason a datagram was skipped. In a pipe or the journal only the lines, each
once, when something changes. Quiet: errors only.

The status line is plain ASCII cut to the terminal's width, redrawn with a
carriage return and spaces (no escape sequences), so neither a narrow
terminal, a dumb one nor a locale without UTF-8 breaks it.
"""

import logging
import os
import threading
from typing import Dict, Optional

from . import events

PREFIX = "slif1dash: "
REDRAW_INTERVAL = 0.5    # the status line changes at most twice a second
DEFAULT_WIDTH = 80


def _rate(rate: Optional[float]) -> str:
    if rate is None:
        return "?"
    return "%.0f" % rate if rate >= 1 else "%.1f" % rate


def racers_terminal(stream) -> bool:
    """Whether stream is the terminal the racer sits at: a terminal, and on
    POSIX this process's controlling one. A terminal that a program made for
    its own output (the virtual board's tool, which shows it line by line
    above its picture) gets the lines only."""
    try:
        if not stream.isatty():
            return False
        if os.name != "posix":
            return True
        os.tcgetpgrp(stream.fileno())  # ENOTTY unless it controls this process
        return True
    except (AttributeError, ValueError, OSError):
        return False


def status_line(state, last_skip: str, width: int) -> str:
    """The one-line status: game and rate, board, last skip reason; ASCII,
    at most width - 1 characters (the last column would wrap the cursor)."""
    sending = [g for g in state.games if g.sending]
    active = next((g for g in sending if g.name == state.active), None)
    if active is not None:
        game = "%s %s/s" % (active.name, _rate(active.rate))
    elif sending:
        game = "%s %s/s, waiting" % (sending[0].name, _rate(sending[0].rate))
    else:
        game = "no game sending"
    board = "board %s" % (state.identity or "taken") if state.connected else "no board"
    parts = [game, board]
    if last_skip:
        parts.append("skipped: " + last_skip)
    line = " | ".join(parts).encode("ascii", "replace").decode("ascii")
    line = "".join(c if c.isprintable() else "?" for c in line)
    return line[:max(0, width - 1)]


class Console(logging.Handler):
    """The bridge's messages on a stream, and on a terminal the status line.

    follow(bridge) starts the status line (on a terminal only); close() ends
    it and leaves the terminal as it was, the lines printed above.
    """

    def __init__(self, stream, quiet: bool = False, interactive: Optional[bool] = None) -> None:
        super().__init__(logging.ERROR if quiet else logging.DEBUG)
        self.stream = stream
        if interactive is None:
            interactive = racers_terminal(stream)
        self.interactive = interactive and not quiet
        self._shown = ""            # the status line as it stands on the screen
        self._bridge = None
        self._thread = None         # type: Optional[threading.Thread]
        self._stopping = threading.Event()
        self._skips = {}            # type: Dict[str, int]  # counts at the last look
        self._last_skip = ""
        self._board_refused = False

    # -- the lines --------------------------------------------------------

    def describe(self, record: logging.LogRecord) -> str:
        """The line for a record: the racer's words for an event, else its message."""
        event = getattr(record, "event", None)
        if event in (events.BOARD_REFUSED, events.BOARD_HELD):
            self._board_refused = True
        elif event == events.BOARD_TAKEN:
            self._board_refused = False
        elif event == events.NO_BOARD:
            if self._board_refused:
                return "no board taken yet (see above)"
            return "no board yet: plug it in"
        return record.getMessage()

    def emit(self, record: logging.LogRecord) -> None:
        # Called with self.lock held (logging.Handler.handle).
        try:
            text = self.describe(record)
            line = PREFIX + text
            status = self._shown
            self._clear()
            self._write(line + "\n")
            if status:
                self._draw(status)
            self.flush()
        except Exception:
            self.handleError(record)

    def handleError(self, record: logging.LogRecord) -> None:
        pass  # a closed terminal costs the messages, never the bridge

    def flush(self) -> None:
        try:
            self.stream.flush()
        except (AttributeError, ValueError, OSError):
            pass

    def _write(self, text: str) -> None:
        try:
            self.stream.write(text)
        except UnicodeEncodeError:
            encoding = getattr(self.stream, "encoding", None) or "ascii"
            self.stream.write(text.encode(encoding, "replace").decode(encoding))

    # -- the status line --------------------------------------------------

    def follow(self, bridge) -> None:
        """Shows the bridge's state on the status line, on a terminal."""
        if not self.interactive or self._thread is not None:
            return
        self._bridge = bridge
        self._thread = threading.Thread(target=self._run, name="slif1dash status",
                                        daemon=True)
        self._thread.start()

    def _run(self) -> None:
        while not self._stopping.wait(REDRAW_INTERVAL):
            with self.lock:
                try:
                    self.redraw()
                except Exception:
                    pass

    def redraw(self) -> None:
        """Composes the status line from the bridge's state and shows it if
        it changed. Call with self.lock held."""
        bridge = self._bridge
        if bridge is None:
            return
        state = bridge.state
        skips = dict(state.skipped)
        grown = [(count - self._skips.get(reason, 0), reason) for reason, count in skips.items()
                 if count > self._skips.get(reason, 0)]
        if grown:
            self._last_skip = max(grown)[1]
        self._skips = skips
        line = status_line(state, self._last_skip, self._width())
        if line != self._shown:
            self._draw(line)
            self.flush()

    def _width(self) -> int:
        try:
            return os.get_terminal_size(self.stream.fileno()).columns or DEFAULT_WIDTH
        except (AttributeError, ValueError, OSError):
            return DEFAULT_WIDTH

    def _draw(self, line: str) -> None:
        # Spaces cover what a longer line left; the cursor stays on the line.
        cover = min(len(self._shown), self._width() - 1)
        self._write("\r" + line.ljust(cover) + "\r" + line)
        self._shown = line

    def _clear(self) -> None:
        if self._shown:
            self._write("\r" + " " * min(len(self._shown), self._width() - 1) + "\r")
            self._shown = ""

    def close(self) -> None:
        self._stopping.set()
        thread, self._thread = self._thread, None
        if thread is not None and thread is not threading.current_thread():
            thread.join()
        with self.lock:
            try:
                self._clear()
                self.flush()
            except Exception:
                pass
        super().close()
