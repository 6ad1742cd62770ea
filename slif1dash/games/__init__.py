"""One parser per telemetry format, and the registry of formats.

A parser is a pure function ``parse(datagram: bytes, model: Telemetry) ->
Update``: it reads the datagram (and, where a format spreads one car over
several packets, the current model, read only) and returns the fields to
change. A datagram it will not use raises model.Skip; nothing else ever
escapes it, whatever the bytes.
"""

from typing import Callable, NamedTuple, Optional

from ..model import Telemetry, Update
from . import acudp, codemasters, f1, forza, gt7, outgauge, pcars2, rbr, wrc


class Format(NamedTuple):
    name: str
    title: str
    port: int
    parse: Callable[[bytes, Telemetry], Update]


FORMATS = {
    "outgauge": Format("outgauge", "OutGauge (Live for Speed, BeamNG.drive, Rigs of Rods)",
                       4444, outgauge.parse),
    "f1": Format("f1", "EA F1 23, 24, 25", 20777, f1.parse),
    # Forza has no default port; 5400 keeps clear of 5200-5300, which the
    # Horizon games bind themselves.
    "forza": Format("forza", "Forza Motorsport and Forza Horizon (Data Out)", 5400, forza.parse),
    "pcars2": Format("pcars2", "Project CARS 2, Automobilista 2", 5606, pcars2.parse),
    "codemasters": Format("codemasters", "DiRT Rally, DiRT Rally 2.0, DiRT 4, GRID (extradata 3)",
                          20777, codemasters.parse),
    # The console streams to the port the heartbeat came from.
    "gt7": Format("gt7", "Gran Turismo 7", 33740, gt7.parse),
    # The client's own port: the game answers whichever port asked.
    "ac-udp": Format("ac-udp", "Assetto Corsa (remote telemetry)", 0, acudp.parse),
    "wrc": Format("wrc", "EA SPORTS WRC", 20777, wrc.parse),
    "rbr": Format("rbr", "Richard Burns Rally (NGP)", 6776, rbr.parse),
}


def _is_outgauge(datagram):
    return len(datagram) in outgauge.SIZES


def _is_forza(datagram):
    return len(datagram) in forza.SIZES


def _is_f1(datagram):
    if len(datagram) < f1.HEADER.size:
        return False
    sizes = f1.SIZES.get(datagram[0] | datagram[1] << 8)
    return sizes is not None and datagram[6] < len(sizes) and sizes[datagram[6]] == len(datagram)


def _is_pcars2(datagram):
    return len(datagram) > pcars2.PACKET_TYPE_OFFSET \
        and len(datagram) in pcars2.SIZES.get(datagram[pcars2.PACKET_TYPE_OFFSET], ())


def _is_codemasters(datagram):
    # No header at all: the size, and floats that are all numbers.
    return codemasters.plausible(datagram)


# Checked in this order; the sizes of the formats do not overlap, and the F1
# header is checked before the header-less extradata and WRC packets that
# share its port (F1 24's Motion Ex is as long as WRC's).
_CHECKS = (
    ("f1", _is_f1),
    ("gt7", gt7.matches),
    ("ac-udp", acudp.matches),
    ("wrc", wrc.matches),
    ("rbr", rbr.matches),
    ("outgauge", _is_outgauge),
    ("forza", _is_forza),
    ("pcars2", _is_pcars2),
    ("codemasters", _is_codemasters),
)


def identify(datagram: bytes, port: int) -> Optional[str]:
    """The name of the format the datagram is in, or None.

    Formats whose default port is the one the datagram came in on are tried
    first, so a datagram that could be read two ways goes to the game that
    owns the port.
    """
    for name, check in _CHECKS:
        if FORMATS[name].port == port and check(datagram):
            return name
    for name, check in _CHECKS:
        if FORMATS[name].port != port and check(datagram):
            return name
    return None
