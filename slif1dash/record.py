"""Recordings: every datagram with its arrival time.

Format (all little-endian):

    header  8 bytes  b"SLF1DREC"
            u16      format version, 1
            u16      length n of the game name
            n bytes  game name, UTF-8 ("f1", "outgauge", "auto", ...)
    then one entry per datagram, until the end of the file:
            f64      arrival time, seconds since the first datagram
            u16      local UDP port it arrived on (0 when unknown)
            u16      length m of the datagram
            m bytes  the datagram, unchanged

A datagram fits in 65,507 bytes, so a u16 length holds any of them. A file
cut short (a crash mid-write) reads up to its last whole entry.

A recording may also be gzip-compressed as a whole (the bundled ones are:
synthetic laps shrink fifty-fold); read() tells by the gzip magic.

Times must be finite, never run backwards, and never jump more than an hour
ahead of the entry before: a damaged time would otherwise stop a replay or
make it wait for ever. Reading one ends the entries with a RecordingError
that names the entry.

Each format version has its reader in _READERS; the header and the checks
of the times are shared, so a new version adds a reader and keeps the old
ones playing.
"""

import gzip
import math
import struct
from typing import BinaryIO, Callable, Dict, Iterator, NamedTuple, Optional, Tuple

MAGIC = b"SLF1DREC"
VERSION = 1
_HEADER = struct.Struct("<8sHH")
_ENTRY = struct.Struct("<dHH")
# Longer than any pause between two datagrams of one session.
LONGEST_GAP = 3600.0


class RecordingError(Exception):
    """The file is not a recording this version can read."""


class Entry(NamedTuple):
    time: float
    port: int
    datagram: bytes


class Writer:
    """Appends entries to an open binary file; times are made relative."""

    def __init__(self, stream: BinaryIO, game: str) -> None:
        name = game.encode("utf-8")
        stream.write(_HEADER.pack(MAGIC, VERSION, len(name)) + name)
        self._stream = stream
        self._start = None  # type: Optional[float]

    def write(self, arrival: float, port: int, datagram: bytes) -> None:
        if self._start is None:
            self._start = arrival
        if len(datagram) > 0xFFFF:
            raise ValueError("datagram longer than 65535 bytes")
        self._stream.write(_ENTRY.pack(arrival - self._start, port & 0xFFFF, len(datagram)))
        self._stream.write(datagram)

    def flush(self) -> None:
        self._stream.flush()


GZIP_MAGIC = b"\x1f\x8b"


def read(stream: BinaryIO) -> Tuple[str, Iterator[Entry]]:
    """The game name and an iterator over the entries. The iterator raises
    RecordingError at an entry whose time cannot be played."""
    head = stream.read(_HEADER.size)
    if head[:2] == GZIP_MAGIC:
        stream.seek(-len(head), 1)
        stream = gzip.GzipFile(fileobj=stream, mode="rb")  # type: ignore[assignment]
        try:
            head = stream.read(_HEADER.size)
        except (OSError, EOFError) as error:
            raise RecordingError("not a slif1dash recording (%s)" % error)
    if len(head) < _HEADER.size:
        raise RecordingError("not a slif1dash recording (too short)")
    magic, version, name_length = _HEADER.unpack(head)
    if magic != MAGIC:
        raise RecordingError("not a slif1dash recording")
    reader = _READERS.get(version)
    if reader is None:
        raise RecordingError("recording format version %d is not supported (this version reads %s)"
                             % (version, ", ".join(str(v) for v in sorted(_READERS))))
    name = stream.read(name_length)
    if len(name) < name_length:
        raise RecordingError("not a slif1dash recording (too short)")
    return name.decode("utf-8", "replace"), _checked(reader(stream))


def _checked(entries: Iterator[Entry]) -> Iterator[Entry]:
    """The entries, ended by a RecordingError at one whose time is not
    finite, runs backwards or jumps far ahead."""
    previous = 0.0
    for number, entry in enumerate(entries, 1):
        time = entry.time
        if not math.isfinite(time):
            problem = "its time is %r" % time
        elif time < previous:
            problem = "its time %.6g s runs backwards from %.6g s" % (time, previous)
        elif time - previous > LONGEST_GAP:
            problem = "its time %.6g s jumps %.6g s ahead" % (time, time - previous)
        else:
            previous = time
            yield entry
            continue
        raise RecordingError("entry %d cannot be played: %s" % (number, problem))


def _entries_v1(stream: BinaryIO) -> Iterator[Entry]:
    while True:
        try:
            head = stream.read(_ENTRY.size)
        except (OSError, EOFError):  # a damaged or cut gzip stream: keep what was whole
            return
        if len(head) < _ENTRY.size:
            return
        time, port, length = _ENTRY.unpack(head)
        try:
            datagram = stream.read(length)
        except (OSError, EOFError):
            return
        if len(datagram) < length:
            return
        yield Entry(time, port, datagram)


# Each format version's reader of the entries after the header.
_READERS = {1: _entries_v1}  # type: Dict[int, Callable[[BinaryIO], Iterator[Entry]]]
