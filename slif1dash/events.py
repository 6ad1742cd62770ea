"""The moments a racer cares about, as the `event` of a log record; and the
request to stop, which a signal makes.

The bridge logs them under "slif1dash" like any other message; a record
that marks one of these moments also carries `event` (one of the names
below) and, where it concerns one game, `game` (the format's name). A status
line or a page can follow the bridge from these without reading its texts.
"""

LISTENING = "listening"          # a source is open (record.source: its name, .games)
SENDING = "sending"              # a game started sending
RATE = "rate"                    # a game's rate is known (record.rate: datagrams a second)
SILENT = "silent"                # a game stopped sending
HAS_BOARD = "has_board"          # a game has the board
WAITING = "waiting"              # a game sends, but another has the board
BOARD_TAKEN = "board_taken"      # record.identity, record.node
BOARD_LOST = "board_lost"        # unplugged, or a write failed
BOARD_REFUSED = "board_refused"  # plugged in, but it could not be taken
BOARD_HELD = "board_held"        # another bridge holds it (record.pid, 0 when unknown)
NO_BOARD = "no_board"            # none taken when the bridge starts
FORWARD_REFUSED = "forward_refused"  # record.target
RECORDING_STOPPED = "recording_stopped"

ALL = (LISTENING, SENDING, RATE, SILENT, HAS_BOARD, WAITING, BOARD_TAKEN, BOARD_LOST,
       BOARD_REFUSED, BOARD_HELD, NO_BOARD, FORWARD_REFUSED, RECORDING_STOPPED)


from typing import Optional


class Stop:
    """Set by an ending signal (it is the handler); the loop looks at it
    every turn. Nothing heavy is imported here, so the command line takes
    the signals before it imports the rest."""

    def __init__(self) -> None:
        self.requested = False
        self.signal = None  # type: Optional[int]

    def __call__(self, number: Optional[int] = None, frame: object = None) -> None:
        self.requested = True
        if number is not None and self.signal is None:
            self.signal = number


def extra(event: str, **fields: object) -> dict:
    """The `extra` of a logging call that marks an event."""
    fields["event"] = event
    return fields
