"""The local web page (slif1dash --ui): the board drawn live, the bridge's
state, the doctor's findings, a settings editor and an LED test.

Two halves that share only a Link:
- link.py: what the loop publishes (a snapshot it replaces whole) and what
  the page asks of it (a queue the loop drains on each turn). The loop never
  waits on the page.
- server.py: the HTTP server on threads of its own, which read the published
  snapshot and put requests on the queue. Its static files are read from the
  package once, at start; no request path reaches the file system.
"""

from .link import Link, State
from .server import Server, start

__all__ = ["Link", "State", "Server", "start"]
