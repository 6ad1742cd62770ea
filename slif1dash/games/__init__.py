"""One parser per telemetry format, and the registry of formats.

A parser is a pure function ``parse(datagram: bytes, model: Telemetry) ->
Update``: it reads the datagram (and, where a format spreads one car over
several packets, the current model, read only) and returns the fields to
change. A datagram it will not use raises model.Skip; nothing else ever
escapes it, whatever the bytes.

Adding a game touches, and tests/python/bridge/test_coverage.py checks:
  - its parser module here (``parse``, and for a UDP game ``matches``);
  - its entry in FORMATS below: the one place its port, title and
    recognition live (the settings and the recordings take ports from here);
  - its bundled recording: GAMES in slif1dash/recordings and its lap in
    RECORDINGS of slif1dash/recordings/generate.py;
  - its golden datagrams, written byte by byte from the layout documents:
    GOLDEN in tests/python/bridge/test_golden.py;
  - its line in the end-to-end list: THIRD_AT_72 in
    tests/python/bridge/test_e2e_auto.py;
  - its setup page, docs/games/<name>.md, linked from docs/games/README.md
    and the README's "Set up your game" (tests/python/bridge/test_docs.py).
"""

from dataclasses import dataclass
from typing import Callable, Optional, Tuple

from ..model import Telemetry, Update
from . import ac, acudp, codemasters, f1, forza, gt7, iracing, outgauge, pcars2, r3e, rbr, rf2, wrc
from ._shm import Shared


@dataclass(frozen=True)
class Format:
    name: str
    title: str
    parse: Callable[[bytes, Telemetry], Update]
    # The UDP port the game sends to unless told otherwise; None for a game
    # the bridge reads in another way (shared memory).
    port: Optional[int] = None
    # Whether a datagram is in this format, for --game auto: size, header,
    # plausible values. None for a game that sends no datagrams.
    matches: Optional[Callable[[bytes], bool]] = None
    # What another kind of source needs (a poller for shared memory, the
    # packets a game must hear before it sends) goes here, with a default,
    # so that the entries which do not need it stay as they are.
    # The maps of a game read from shared memory, and its snapshot reader;
    # parse then reads the snapshots.
    shared: Optional[Shared] = None
    # A game that sends only when asked: the machine to ask.
    peer: Optional["Peer"] = None
    # (game, fields): where that game's own source runs too, this stream
    # gives it only these fields, and that game keeps the board.
    lends: Optional[Tuple[str, Tuple[str, ...]]] = None


@dataclass(frozen=True)
class Peer:
    """The machine a game runs on, which the bridge must ask for packets."""
    key: str        # its key under [games.NAME] and its option, --KEY
    port: int       # the port that takes the requests
    what: str       # how messages name it: "the address of <what>"


def _is_f1(datagram):
    if len(datagram) < f1.HEADER.size:
        return False
    sizes = f1.SIZES.get(datagram[0] | datagram[1] << 8)
    return sizes is not None and datagram[6] < len(sizes) and sizes[datagram[6]] == len(datagram)


def _is_pcars2(datagram):
    return len(datagram) > pcars2.PACKET_TYPE_OFFSET \
        and len(datagram) in pcars2.SIZES.get(datagram[pcars2.PACKET_TYPE_OFFSET], ())


# identify() tries the entries in this order. Formats with a header come
# before the header-less ones that share their port: F1's header is checked
# before Codemasters' extradata, which is only 66 floats, and before EA
# SPORTS WRC's default packet (F1 24's Motion Ex is as long).
FORMATS = {fmt.name: fmt for fmt in (
    Format("f1", "EA F1 23, 24, 25", f1.parse, port=20777, matches=_is_f1),
    Format("outgauge", "OutGauge (Live for Speed, BeamNG.drive, Rigs of Rods)",
           outgauge.parse, port=4444, matches=outgauge.plausible),
    # Forza has no default port; 5400 keeps clear of 5200-5300, which the
    # Horizon games bind themselves.
    Format("forza", "Forza Motorsport and Forza Horizon (Data Out)", forza.parse,
           port=5400, matches=forza.matches),
    Format("pcars2", "Project CARS 2, Automobilista 2", pcars2.parse,
           port=5606, matches=_is_pcars2),
    Format("codemasters", "DiRT Rally, DiRT Rally 2.0, DiRT 4, GRID (extradata 3)",
           codemasters.parse, port=20777, matches=codemasters.plausible),
    # The console streams to the port its heartbeat came from.
    Format("gt7", "Gran Turismo 7", gt7.parse, port=33740, matches=gt7.matches,
           peer=Peer("console", 33739, "the GT7 console")),
    # The game answers whichever port asked: the bridge's own, any free one.
    Format("ac-udp", "Assetto Corsa (remote telemetry)", acudp.parse, port=0,
           matches=acudp.matches, peer=Peer("host", acudp.PORT, "the PC running Assetto Corsa"),
           # The shared memory has everything but whether ABS and TC act.
           lends=("ac", ("abs_active", "tc_active"))),
    Format("wrc", "EA SPORTS WRC", wrc.parse, port=20777, matches=wrc.matches),
    Format("rbr", "Richard Burns Rally (NGP)", rbr.parse, port=6776, matches=rbr.matches),
    # Read from shared memory: no port, no datagrams to recognise.
    Format("ac", "Assetto Corsa", ac.parse_ac, shared=ac.AC),
    Format("acc", "Assetto Corsa Competizione", ac.parse_acc, shared=ac.ACC),
    Format("iracing", "iRacing", iracing.parse, shared=iracing.IRACING),
    Format("rf2", "rFactor 2", rf2.parse, shared=rf2.RF2),
    Format("lmu", "Le Mans Ultimate", rf2.parse, shared=rf2.LMU),
    Format("r3e", "RaceRoom Racing Experience", r3e.parse, shared=r3e.R3E),
)}


def identify(datagram: bytes, port: int) -> Optional[str]:
    """The name of the format the datagram is in, or None.

    Formats whose default port is the one the datagram came in on are tried
    first, so a datagram that could be read two ways goes to the game that
    owns the port.
    """
    for owner in (True, False):
        for fmt in FORMATS.values():
            if fmt.matches is not None and (fmt.port == port) == owner \
                    and fmt.matches(datagram):
                return fmt.name
    return None
