"""Recordings: every datagram, and every snapshot of a game read from
shared memory, with its arrival time.

Format 2 (all little-endian), the one written:

    header  8 bytes  b"SLF1DREC"
            u16      format version, 2
            u16      length n of the game name
            n bytes  game name, UTF-8 ("f1", "iracing", "auto", ...)
    then one entry per datagram or snapshot, until the end of the file:
            f64      arrival time, seconds since the first entry
            u16      local UDP port it arrived on (0 for a snapshot, or unknown)
            u8       length k of the game's name: 0 for a datagram, which is
                     told by its size and header as it was live
            k bytes  the game's name, UTF-8, for a snapshot ("iracing")
            u32      length m of the payload
            m bytes  the datagram unchanged, or the snapshot as the game's
                     reader copied it (slif1dash.games: its parse() reads it)

Format 1, still read, has no game name and a u16 length:

            f64 time, u16 port, u16 length m, m bytes datagram

A datagram fits in 65,507 bytes; a snapshot may not, hence the u32 of
format 2. A file cut short (a crash mid-write) reads up to its last whole
entry.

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
import zlib
from typing import BinaryIO, Callable, Dict, Iterator, NamedTuple, Optional, Tuple

MAGIC = b"SLF1DREC"
VERSION = 2
_HEADER = struct.Struct("<8sHH")
_ENTRY = struct.Struct("<dHH")          # format 1
_ENTRY_V2 = struct.Struct("<dHB")       # format 2: time, port, name length
_LENGTH_V2 = struct.Struct("<I")
# Larger than any snapshot: a length beyond it is a damaged entry.
LONGEST_PAYLOAD = 16 << 20
# Longer than any pause between two datagrams of one session.
LONGEST_GAP = 3600.0


class RecordingError(Exception):
    """The file is not a recording this version can read."""


class Entry(NamedTuple):
    time: float
    port: int
    datagram: bytes
    # The game a snapshot is of; None for a datagram.
    game: Optional[str] = None


class Writer:
    """Appends entries to an open binary file; times are made relative.

    version 1 writes the older format, for files of datagrams only that
    must stay byte for byte as they were (the bundled laps)."""

    def __init__(self, stream: BinaryIO, game: str, version: int = VERSION) -> None:
        if version not in (1, VERSION):
            raise ValueError("recording format version %d cannot be written" % version)
        name = game.encode("utf-8")
        stream.write(_HEADER.pack(MAGIC, version, len(name)) + name)
        self._stream = stream
        self._version = version
        self._start = None  # type: Optional[float]

    def write(self, arrival: float, port: int, datagram: bytes) -> None:
        self._entry(arrival, port, b"", datagram)

    def write_snapshot(self, arrival: float, game: str, snapshot: bytes) -> None:
        """A snapshot of a game read from shared memory."""
        name = game.encode("utf-8")
        if not 0 < len(name) <= 0xFF or self._version == 1:
            raise ValueError("a snapshot of %r cannot be written in format %d"
                             % (game, self._version))
        self._entry(arrival, 0, name, snapshot)

    def _entry(self, arrival: float, port: int, name: bytes, payload: bytes) -> None:
        if self._start is None:
            self._start = arrival
        time = arrival - self._start
        if self._version == 1:
            if len(payload) > 0xFFFF:
                raise ValueError("datagram longer than 65535 bytes")
            self._stream.write(_ENTRY.pack(time, port & 0xFFFF, len(payload)))
        else:
            if len(payload) > LONGEST_PAYLOAD:
                raise ValueError("entry longer than %d bytes" % LONGEST_PAYLOAD)
            self._stream.write(_ENTRY_V2.pack(time, port & 0xFFFF, len(name)) + name
                               + _LENGTH_V2.pack(len(payload)))
        self._stream.write(payload)

    def flush(self) -> None:
        self._stream.flush()


GZIP_MAGIC = b"\x1f\x8b"
# What a damaged or cut gzip stream raises as it is read.
_DAMAGED = (OSError, EOFError, zlib.error)


def read(stream: BinaryIO) -> Tuple[str, Iterator[Entry]]:
    """The game name and an iterator over the entries. The iterator raises
    RecordingError at an entry whose time cannot be played."""
    head = stream.read(_HEADER.size)
    if head[:2] == GZIP_MAGIC:
        stream.seek(-len(head), 1)
        stream = gzip.GzipFile(fileobj=stream, mode="rb")  # type: ignore[assignment]
        try:
            head = stream.read(_HEADER.size)
        except _DAMAGED as error:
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
    try:
        name = stream.read(name_length)
    except _DAMAGED as error:
        raise RecordingError("not a slif1dash recording (%s)" % error)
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
        except _DAMAGED:  # a damaged or cut gzip stream: keep what was whole
            return
        if len(head) < _ENTRY.size:
            return
        time, port, length = _ENTRY.unpack(head)
        try:
            datagram = stream.read(length)
        except _DAMAGED:
            return
        if len(datagram) < length:
            return
        yield Entry(time, port, datagram)


def _entries_v2(stream: BinaryIO) -> Iterator[Entry]:
    while True:
        try:
            head = stream.read(_ENTRY_V2.size)
            if len(head) < _ENTRY_V2.size:
                return
            time, port, name_length = _ENTRY_V2.unpack(head)
            name = stream.read(name_length)
            size = stream.read(_LENGTH_V2.size)
            if len(name) < name_length or len(size) < _LENGTH_V2.size:
                return
            length = _LENGTH_V2.unpack(size)[0]
            if length > LONGEST_PAYLOAD:
                raise RecordingError("an entry of %d bytes: the file is damaged" % length)
            payload = stream.read(length)
        except _DAMAGED:  # a damaged or cut gzip stream: keep what was whole
            return
        if len(payload) < length:
            return
        yield Entry(time, port, payload, name.decode("utf-8", "replace") if name else None)


# Each format version's reader of the entries after the header.
_READERS = {1: _entries_v1,
            2: _entries_v2}  # type: Dict[int, Callable[[BinaryIO], Iterator[Entry]]]
