"""What the games read from shared memory have in common.

Such a game has two halves. Its Reader copies a consistent snapshot out of
the maps (retrying a copy the game tore, doing nothing when the game's
counter has not moved) and is the only part that touches them; its parse()
turns that snapshot into an Update like any UDP parser, purely, so that a
recording of snapshots replays through the same code with no game.
"""

import struct
from typing import Callable, Mapping, NamedTuple, Optional, Tuple

from .. import model

# How often a copy the game tore is taken again within one poll.
TRIES = 3


class Gone(Exception):
    """The map can no longer give what the reader needs (cut short,
    removed): the game is released and its maps looked for again."""


class NoGame(model.Skip):
    """The maps are there but say no game is running (zeroed, or the game's
    own "off"): nothing is shown."""


class Refused(model.Skip):
    """Maps in a layout this bridge does not know (a game version newer than
    it): the message names the version, and is said once."""


class Map(NamedTuple):
    name: str        # the Windows name; a Linux bridge's file drops "Local\"
    size: int        # the structure's size: what the reader reads at most
    least: int       # the smallest file or map the reader can use
    required: bool = True


class View:
    """What a reader reads through (slif1dash.shm's views; a bytes image in
    tests)."""

    def read(self, offset: int, length: int) -> bytes:
        """A copy of length bytes from offset; an exception when they are
        not all there."""
        raise NotImplementedError

    def size(self) -> int:
        """The bytes that can be read now."""
        raise NotImplementedError


Views = Mapping[str, View]


class Reader:
    """Copies snapshots out of one game's maps; keeps what it learned of
    them (counters, a variable table) between polls."""

    def take(self, views: Views) -> Optional[bytes]:
        """A new snapshot; None when nothing moved since the last one.
        Raises NoGame, or model.Skip when no consistent copy was had."""
        raise NotImplementedError


class Shared(NamedTuple):
    """A format's registry entry for shared memory."""
    maps: Tuple[Map, ...]
    reader: Callable[[], Reader]
    poll_hz: float = 60.0


I32 = struct.Struct("<i")
U32 = struct.Struct("<I")


def i32(view: View, offset: int) -> int:
    value = I32.unpack(view.read(offset, 4))[0]  # type: int
    return value


_last_wide = (b"", "")


def wide_text(raw: bytes) -> str:
    """A NUL-padded UTF-16 field, printable ASCII only (it names a car in
    the state file)."""
    global _last_wide
    # The same name at every poll: decoded once (a third of a parse).
    last = _last_wide
    if raw == last[0]:
        return last[1]
    text = raw.decode("utf-16-le", "replace").split("\0", 1)[0]
    text = "".join(c for c in text if " " <= c <= "~").strip()
    _last_wide = (bytes(raw), text)
    return text
