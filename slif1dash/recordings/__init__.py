"""The bundled demo recordings: one synthetic lap per telemetry format.

Built by ``python3 -m slif1dash.recordings.generate`` from the documented
layouts; nothing in them was captured from a game. They are stored
gzip-compressed, which record.read() opens as it is.
"""

import os

FOLDER = os.path.dirname(os.path.abspath(__file__))
GAMES = ("f1", "outgauge", "forza", "pcars2", "codemasters", "gt7", "ac-udp", "wrc", "rbr",
         "ac", "acc", "iracing", "rf2", "lmu", "r3e")


def path(game: str) -> str:
    """The bundled recording of one format (a name of games.FORMATS)."""
    if game not in GAMES:
        raise ValueError("no bundled recording for %r" % (game,))
    return os.path.join(FOLDER, game + ".rec.gz")


def resolve(name: str) -> str:
    """What --replay NAME plays: the file NAME, or where no such file exists
    and NAME is a game's, that game's bundled recording."""
    if not os.path.exists(name) and name in GAMES:
        return path(name)
    return name


def bundled(path: str) -> bool:
    """Whether what --replay plays (a file, or a game's name) is one of the
    recordings shipped here."""
    try:
        return os.path.samefile(os.path.dirname(os.path.abspath(resolve(path))), FOLDER)
    except OSError:
        return False
