"""slif1dash: racing-game telemetry on the SLI-F1.

Datagrams flow one way: parser (games/), model, policy, board. Only
board.py imports kvslif1_lite.
"""

__all__ = ["__version__"]

__version__ = "0.2.0.1"
