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
"""

import gzip
import struct
from typing import BinaryIO, Iterator, NamedTuple, Optional, Tuple

MAGIC = b"SLF1DREC"
VERSION = 1
_HEADER = struct.Struct("<8sHH")
_ENTRY = struct.Struct("<dHH")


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
    """The game name and an iterator over the entries."""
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
    if version != VERSION:
        raise RecordingError("recording format version %d is not supported" % version)
    name = stream.read(name_length)
    if len(name) < name_length:
        raise RecordingError("not a slif1dash recording (too short)")
    return name.decode("utf-8", "replace"), _entries(stream)


def _entries(stream: BinaryIO) -> Iterator[Entry]:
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
