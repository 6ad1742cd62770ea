"""slif1dash: racing-game telemetry on the SLI-F1.

Datagrams flow one way: parser (games/), model, policy, board. Only
board.py imports kvslif1_lite.
"""

import os

__all__ = ["__version__"]


def _version() -> str:
    # Installed: the copy the build put in the package; in the tree: the one
    # VERSION file the module and its metadata also read.
    here = os.path.dirname(os.path.abspath(__file__))
    for path in (os.path.join(here, "VERSION"), os.path.join(here, os.pardir, "VERSION")):
        try:
            with open(path) as stream:
                return stream.readline().strip()
        except OSError:
            pass
    return "unknown"


__version__ = _version()
