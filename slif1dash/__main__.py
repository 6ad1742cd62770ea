"""The command line: python3 -m slif1dash (or slif1dash).

    slif1dash [--game NAME|auto] [--listen HOST:PORT] [--config FILE]
              [--serial IDENTITY] [--record FILE] [--replay FILE [--speed X]]
              [--forward HOST:PORT]... [--quiet | --verbose] [--print-config]
              [--ui [HOST:PORT]]
    slif1dash doctor [--config FILE]
    slif1dash service install [OPTIONS] | uninstall | status
    slif1dash udev-rules

The ending signals (Ctrl-C, SIGTERM, a closed terminal's SIGHUP) are taken
before anything else is imported: from then on, one only asks the bridge to
stop, whatever it is doing, and it ends as usual.
"""

import signal

from .events import Stop

ENDING_SIGNALS = ("SIGINT", "SIGTERM", "SIGHUP")


def _take_signals(handler) -> None:
    for name in ENDING_SIGNALS:
        number = getattr(signal, name, None)
        if number is not None:
            signal.signal(number, handler)


# Run as a program (python -m), the signals are taken before the rest of
# the standard library loads; main() takes them in any case.
_stop = Stop()
if __name__ == "__main__":
    _take_signals(_stop)

import argparse  # noqa: E402
import contextlib  # noqa: E402
import logging  # noqa: E402
import os  # noqa: E402
import socket  # noqa: E402
import sys  # noqa: E402
from typing import Dict, List, Optional  # noqa: E402

from . import __version__  # noqa: E402

PROG = "slif1dash"

log = logging.getLogger(PROG)


def _configure_logging(verbose: bool, quiet: bool = False) -> List[logging.Handler]:
    # The racer's lines and, on a terminal, the status line (status.py). A
    # terminal that went away (SIGHUP) costs the messages, never the ending.
    from .status import Console
    handlers = [Console(sys.stderr, quiet=quiet)]  # type: List[logging.Handler]
    for handler in handlers:
        log.addHandler(handler)
    log.setLevel(logging.DEBUG if verbose else logging.INFO)
    log.propagate = False
    return handlers


def _open_log_file(path: str) -> logging.Handler:
    """--log-file: the messages also go to path, with the time, kept small."""
    import logging.handlers
    folder = os.path.dirname(os.path.abspath(path))
    os.makedirs(folder, exist_ok=True)

    class LogFile(logging.handlers.RotatingFileHandler):
        """A full disk costs the file its messages, said once on the console,
        never the bridge."""
        failed = False

        def handleError(self, record: logging.LogRecord) -> None:
            if not self.failed:
                self.failed = True
                error = sys.exc_info()[1]
                log.warning("cannot write the log file %s: %s", path,
                            getattr(error, "strerror", None) or error)

        def close(self) -> None:
            try:
                super().close()
            except OSError:
                pass

    handler = LogFile(path, maxBytes=1 << 20, backupCount=3, encoding="utf-8")
    handler.setFormatter(logging.Formatter("%(asctime)s %(message)s"))
    log.addHandler(handler)
    return handler


def _parser(names: Optional[List[str]] = None) -> argparse.ArgumentParser:
    from . import games
    if names is None:
        names = sorted(games.FORMATS)
    parser = argparse.ArgumentParser(
        prog=PROG,
        description="Shows racing-game telemetry on the SLI-F1. Runs until interrupted "
                    "(Ctrl-C, SIGTERM or SIGHUP), then blanks the board. "
                    "'%s doctor' checks the board and the ports." % PROG)
    parser.add_argument("--game", choices=names + ["auto"], default=None,
                        help="the telemetry format to listen for; auto (the default) listens "
                             "on the port of every enabled game and tells them apart")
    parser.add_argument("--listen", metavar="HOST:PORT",
                        help="the address to receive on (default: the game's own port, "
                             "on every interface)")
    parser.add_argument("--config", metavar="FILE", help="a TOML settings file")
    from .settings import add_peer_options
    add_peer_options(parser)
    parser.add_argument("--serial", metavar="IDENTITY", default="",
                        help="drive only the SLI-F1 whose identity has this text: the whole "
                             "identity, or a part that only one plugged-in board has")
    parser.add_argument("--record", metavar="FILE", help="keep every datagram in FILE")
    parser.add_argument("--replay", metavar="FILE",
                        help="play a recording instead of listening, then exit; a game's "
                             "name (f1, forza, ...) plays its bundled lap")
    parser.add_argument("--speed", metavar="X", type=float, default=1.0,
                        help="replay X times faster (default 1)")
    parser.add_argument("--learn", action="store_true",
                        help="with --replay: keep the redlines learned from the recording, as "
                             "a live session does (never from a bundled recording)")
    parser.add_argument("--shm-dir", metavar="DIR", default=None,
                        help="where a Linux bridge program puts the shared-memory files of "
                             "games under Proton (default /dev/shm)")
    parser.add_argument("--forward", metavar="HOST:PORT", action="append", default=[],
                        help="send every datagram on, unchanged (may be repeated)")
    parser.add_argument("--quiet", action="store_true",
                        help="say nothing but errors (no status line)")
    parser.add_argument("--verbose", action="store_true",
                        help="report skipped datagrams as they come, and each car's id")
    parser.add_argument("--log-file", metavar="FILE",
                        help="also write the messages to FILE, kept under 1 MB with 3 older "
                             "copies (a bridge started without a console uses it)")
    parser.add_argument("--ui", metavar="HOST:PORT", nargs="?", const="127.0.0.1:8777",
                        help="serve a page that shows the board live and edits the settings, "
                             "at http://127.0.0.1:8777/ (this machine only) unless HOST:PORT "
                             "says otherwise; 0.0.0.0:PORT serves every network, with a token "
                             "in the printed address ([ui] listen in the config)")
    parser.add_argument("--print-config", action="store_true",
                        help="print the settings in effect as a config file and exit")
    parser.add_argument("--version", action="version", version="%(prog)s " + __version__)
    return parser


def main(argv: Optional[List[str]] = None) -> int:
    argv = sys.argv[1:] if argv is None else list(argv)
    if argv[:1] == ["doctor"]:
        try:
            from . import doctor
            return doctor.main(argv[1:])
        except KeyboardInterrupt:
            return 130
    if argv[:1] == ["udev-rules"]:
        from . import udev
        return udev.main(argv[1:])
    if argv[:1] == ["service"]:
        try:
            from . import service
            return service.main(argv[1:])
        except KeyboardInterrupt:
            return 130
    stop = _stop
    _take_signals(stop)
    handlers = []  # type: List[logging.Handler]
    try:
        from . import games
        from . import record
        from .config import ConfigError
        args = _parser(sorted(games.FORMATS)).parse_args(argv)
        handlers = _configure_logging(args.verbose, args.quiet)
        if args.log_file is not None:
            try:
                handlers.append(_open_log_file(args.log_file))
            except OSError as error:
                log.error("cannot write the log file %s: %s", args.log_file,
                          error.strerror or error)
                return 1
        with contextlib.ExitStack() as stack:
            try:
                code = _run(args, stop, stack)
            except ConfigError as error:
                log.error("%s", error)
                code = 1
            except record.RecordingError as error:  # an entry the replay cannot play
                log.error("%s: %s", args.replay, error)
                code = 1
        return code
    except KeyboardInterrupt:  # only where a caller put its own handler back
        return 0
    finally:
        for handler in handlers:
            log.removeHandler(handler)
            handler.close()
        # The work is done. The interpreter puts the default actions back
        # as it shuts down, which would end the process by the signal, but
        # leaves an ignored signal ignored.
        _take_signals(signal.SIG_IGN)


def _run(args, stop: Stop, stack: contextlib.ExitStack) -> int:
    from . import config, games, record
    from .config import ConfigError

    settings = config.load(args.config)
    settings = config.with_peer_options(settings, args)
    if args.print_config:
        sys.stdout.write(config.dumps(settings))
        return 0
    if not args.speed > 0 or args.speed == float("inf"):
        _parser(sorted(games.FORMATS)).error("--speed must be a number above 0")
    forward_targets = [config.parse_address(text, "--forward") for text in args.forward]

    entries = None
    if args.replay is not None:
        from . import recordings
        args.replay = recordings.resolve(args.replay)
        try:
            stream = stack.enter_context(open(args.replay, "rb"))
        except OSError as error:
            log.error("cannot read %s: %s (a game's name plays its bundled lap: %s)",
                      args.replay, error.strerror or error, ", ".join(recordings.GAMES))
            return 1
        try:
            recorded_game, entries = record.read(stream)
        except record.RecordingError as error:
            recorded_game, entries = _ibt(stream)
            if entries is None:
                log.error("%s: %s", args.replay, error)
                return 1
        game = args.game or recorded_game
        if game != "auto" and game not in games.FORMATS:
            log.error("%s was recorded from %r, which this version does not know",
                      args.replay, game)
            return 1
    else:
        game = args.game or "auto"
    chosen = list(settings.enabled) if game == "auto" else [game]
    if entries is None:
        chosen = _askable(chosen, settings, game == "auto")
    if not chosen:
        raise ConfigError("no game is enabled (games.enabled is empty)")

    from . import loop

    addresses = []
    polled_games = [name for name in chosen if games.FORMATS[name].shared is not None]
    if entries is None:
        if args.listen is not None:
            if polled_games and game != "auto":
                _parser(sorted(games.FORMATS)).error(
                    "--listen: %s is read from shared memory, not received" % game)
            host, port = config.parse_address(args.listen, "--listen")
            addresses = [(host, port, game)]
        else:
            # Polled games are read where they leave their data, not on a port.
            addresses = [settings.address(name) + (name,) for name in chosen
                         if name in settings.listen]
        # A game that must be asked has a socket of its own, which also asks.
        asking = {a[2]: a[:2] for a in addresses if a[2] in games.FORMATS
                  and games.FORMATS[a[2]].peer is not None}
        addresses = [a for a in addresses if a[2] not in asking]
        from . import peers
        # An address that leads nowhere is named before anything opens.
        asked = {name: peers.peer_address(name, host, settings)
                 for name, (host, _) in asking.items()}

    try:
        from .board import Board
        board = Board(serial=args.serial, max_rate=settings.max_reports_per_second)
    except ImportError as error:
        from .loadable import explain
        log.error("the kvslif1_lite module cannot be loaded (%s)", explain(error))
        return 1

    bridges = []  # type: List[loop.Bridge]  # the one made below, for what is closed after it
    sources = []  # type: List[loop.Source]
    if entries is None:
        try:
            sockets = loop.open_sockets(addresses)
        except loop.PortInUse as busy:
            log.error("UDP port %d is already in use by another program, so %s telemetry "
                      "cannot be received there. Close that program, or choose another port "
                      "with --listen HOST:PORT (or 'listen' under [games.%s] in the config file) "
                      "and have the game send to it. '%s doctor' shows which ports are held.",
                      busy.port, busy.game, busy.game, PROG)
            return 1
        except OSError as error:
            log.error("cannot listen on %s: %s", ", ".join("%s:%d" % a[:2] for a in addresses),
                      error.strerror or error)
            return 1
        # open_sockets keeps the order of the addresses, one socket for each.
        served = {}  # type: Dict[tuple, List[str]]
        for host, port, name in addresses:
            served.setdefault((host, port), []).append(name)
        for (sock, _), names in zip(sockets, served.values()):
            source = stack.enter_context(_closing(loop.UdpSource(sock)))
            source.games = tuple(n for n in names if n in games.FORMATS)
            sources.append(source)
        for name, (host, port) in asking.items():
            try:
                source = peers.open_source(name, host, port, settings, asked[name])
            except loop.PortInUse as busy:
                log.error("UDP port %d is already in use by another program, so %s telemetry "
                          "cannot be received there. Close that program, or choose another "
                          "port with --listen HOST:PORT (or 'listen' under [games.%s] in the "
                          "config file). '%s doctor' shows which ports are held.",
                          busy.port, busy.game, busy.game, PROG)
                return 1
            except OSError as error:
                log.error("cannot listen on %s:%d: %s", host, port, error.strerror or error)
                return 1
            source.games = source.games or (name,)
            sources.append(stack.enter_context(_closing(source)))
    else:
        source = loop.ReplaySource(entries, args.speed, name=args.replay)
        source.games = tuple(chosen) if len(chosen) == 1 else ()
        sources.append(source)

    recorder = None
    if args.record is not None:
        if args.replay is not None and _same_file(args.record, args.replay):
            log.error("--record %s would overwrite the recording being replayed", args.record)
            return 1
        try:
            record_file = open(args.record, "wb")
            stack.callback(_close_recording, record_file, args.record, bridges)
            recorder = record.Writer(record_file, game)
        except OSError as error:
            log.error("cannot write %s: %s", args.record, error.strerror or error)
            return 1

    try:
        forwarder = loop.Forwarder(forward_targets) if forward_targets else None
    except OSError as error:
        log.error("cannot forward to %s: %s", ", ".join(args.forward), error)
        return 1
    if forwarder is not None:
        stack.callback(forwarder.close)
        itself = forwarder.back_to([source.sock.getsockname()[:2] for source in sources
                                    if isinstance(source, loop.UdpSource)])
        if itself is not None:
            log.error("--forward %s is where the bridge listens: each datagram would come "
                      "back to it for ever", itself)
            return 1

    redlines = _redlines(args)

    wake_read, wake_write = socket.socketpair()
    stack.enter_context(wake_read)
    stack.enter_context(wake_write)
    for sock in (wake_read, wake_write):
        sock.setblocking(False)
    signal.set_wakeup_fd(wake_write.fileno())
    stack.callback(signal.set_wakeup_fd, -1)

    bridge = loop.Bridge(settings, chosen, board, redlines, recorder=recorder,
                         forwarder=forwarder)
    bridges.append(bridge)
    # Closed first of all: the board blanks and the summary comes before the
    # sockets and files go.
    stack.callback(bridge.close)
    if entries is None and polled_games:
        from . import poll
        if args.shm_dir is not None and not os.path.isdir(args.shm_dir):
            # The bridge program may make it later: looked for all the same.
            log.warning("--shm-dir %s is not a folder (yet): no game's shared memory is "
                        "found there until it is", args.shm_dir)
        for source in poll.sources(polled_games, args.shm_dir, settings.poll_hz, bridge):
            sources.append(stack.enter_context(_closing(source)))
    if args.ui or settings.ui_listen:
        listening = [source.name for source in sources if isinstance(source, loop.UdpSource)]
        if not _serve_page(args, settings, bridge, stack, wake_write, listening, chosen):
            return 1
    for handler in log.handlers:
        follow = getattr(handler, "follow", None)
        if follow is not None:
            follow(bridge)  # the status line, on a terminal
    if not stop.requested:  # a signal during the start-up: straight to the end
        loop.serve(bridge, sources, stop, wake_read)
    return 0


def _askable(chosen, settings, auto):
    """The chosen games less those that must be asked where no address is given:
    left out of auto, an error when named."""
    from . import games
    from .config import ConfigError
    kept = []
    for name in chosen:
        peer = games.FORMATS[name].peer
        if peer is None or name in settings.peers:
            kept.append(name)
        elif not auto:
            raise ConfigError("%s sends only when asked: give the address of %s with --%s HOST "
                              "(or %s = \"HOST\" under [games.%s] in the config file)"
                              % (games.FORMATS[name].title, peer.what, peer.key, peer.key, name))
        else:
            log.debug("%s left out: no address for %s (--%s)", games.FORMATS[name].title,
                      peer.what, peer.key)
    return kept


def _redlines(args):
    """The user's store; for a replay, one of its own that is dropped at the
    end, unless --learn asks otherwise (never for a bundled recording)."""
    from . import config, recordings
    if args.replay is not None:
        if not args.learn:
            return config.Redlines(None)
        if recordings.bundled(args.replay):
            log.warning("--learn: a bundled recording teaches nothing to your store")
            return config.Redlines(None)
    elif args.learn:
        log.warning("--learn is for --replay: a live session always learns")
    redlines = config.Redlines()
    if redlines.problem:
        log.warning("%s", redlines.problem)
    return redlines


def _serve_page(args, settings, bridge, stack: contextlib.ExitStack, wake: socket.socket,
                listening: List[str], chosen: List[str]) -> bool:
    """--ui: the page on its own threads, linked to the bridge; False when
    its address cannot be served."""
    from . import config, ui
    from .ui.findings import finder
    text, what = (args.ui, "--ui") if args.ui else (settings.ui_listen, "ui.listen")
    host, port = config.parse_ui_address(text, what)
    link = ui.Link(wake=lambda: wake.send(b"\0"))
    path = os.path.abspath(args.config) if args.config is not None else None
    try:
        page = ui.start(link, settings, path, host, port,
                        finder(lambda: link.state, listening, chosen))
    except OSError as error:
        log.error("cannot serve the page at %s:%d: %s", host, port, error.strerror or error)
        return False
    stack.callback(page.close)
    bridge.link = link
    log.info("the page is at %s", page.url())
    return True


def _ibt(stream):
    """An iRacing .ibt file's records as a recording's entries, at the
    file's own tick rate; (None, None) when it is not one."""
    from . import record
    from .games import iracing
    try:
        stream.seek(0)
        rate, snapshots = iracing.read_ibt(stream)
    except (iracing.IbtError, OSError, ValueError):
        return None, None
    return "iracing", (record.Entry(number / rate, 0, data, "iracing")
                       for number, data in enumerate(snapshots))


@contextlib.contextmanager
def _closing(source):
    try:
        yield source
    finally:
        source.close()


def _close_recording(stream, path: str, bridges: list) -> None:
    try:
        stream.close()
    except OSError as error:  # what was still buffered (a full disk)
        if not any(bridge.recording_stopped for bridge in bridges):  # said already
            log.warning("recording stopped: %s: %s", path, error.strerror or error)


def _same_file(a: str, b: str) -> bool:
    try:
        return os.path.samefile(a, b)
    except OSError:  # one of them does not exist (yet)
        return False


if __name__ == "__main__":
    sys.exit(main())
