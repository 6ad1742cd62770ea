"""The command line: python3 -m slif1dash (or slif1dash).

    slif1dash [--game NAME|auto] [--listen HOST:PORT] [--config FILE]
              [--serial IDENTITY] [--record FILE] [--replay FILE [--speed X]]
              [--forward HOST:PORT]... [--verbose] [--print-config]
    slif1dash doctor [--config FILE]
    slif1dash service install [OPTIONS] | uninstall | status
"""

import argparse
import os
import signal
import socket
import sys
from typing import List, Optional

from . import __version__, config, games, record
from .config import ConfigError

PROG = "slif1dash"


_log_file = None  # a logging.Logger writing to --log-file, once opened


def _open_log_file(path: str) -> None:
    global _log_file
    import logging
    import logging.handlers
    folder = os.path.dirname(os.path.abspath(path))
    os.makedirs(folder, exist_ok=True)
    handler = logging.handlers.RotatingFileHandler(path, maxBytes=1 << 20, backupCount=3,
                                                   encoding="utf-8")
    handler.setFormatter(logging.Formatter("%(asctime)s %(message)s"))
    logger = logging.getLogger("slif1dash.log_file")
    logger.propagate = False
    logger.setLevel(logging.INFO)
    logger.addHandler(handler)
    _log_file = logger


def _say(text: str) -> None:
    if _log_file is not None:
        _log_file.info(text)
    try:
        print("%s: %s" % (PROG, text), file=sys.stderr, flush=True)
    except (OSError, ValueError):
        pass


def _parser() -> argparse.ArgumentParser:
    names = sorted(games.FORMATS)
    parser = argparse.ArgumentParser(
        prog=PROG,
        description="Shows racing-game telemetry on the SLI-F1. Runs until interrupted "
                    "(Ctrl-C or SIGTERM), then blanks the board. "
                    "'%s doctor' checks the board and the ports." % PROG)
    parser.add_argument("--game", choices=names + ["auto"], default=None,
                        help="the telemetry format to listen for; auto (the default) listens "
                             "on the port of every enabled game and tells them apart")
    parser.add_argument("--listen", metavar="HOST:PORT",
                        help="the address to receive on (default: the game's own port, "
                             "on every interface)")
    parser.add_argument("--config", metavar="FILE", help="a TOML settings file")
    parser.add_argument("--serial", metavar="IDENTITY", default="",
                        help="drive only the SLI-F1 with this identification text")
    parser.add_argument("--record", metavar="FILE", help="keep every datagram in FILE")
    parser.add_argument("--replay", metavar="FILE",
                        help="play a recording instead of listening, then exit; a game's "
                             "name (f1, forza, ...) plays its bundled lap")
    parser.add_argument("--speed", metavar="X", type=float, default=1.0,
                        help="replay X times faster (default 1)")
    parser.add_argument("--shm-dir", metavar="DIR", default=None,
                        help="where a Linux bridge program puts the shared-memory files of "
                             "games under Proton (default /dev/shm)")
    parser.add_argument("--forward", metavar="HOST:PORT", action="append", default=[],
                        help="send every datagram on, unchanged (may be repeated)")
    parser.add_argument("--verbose", action="store_true",
                        help="report skipped datagrams as they come")
    parser.add_argument("--log-file", metavar="FILE",
                        help="also write the messages to FILE, kept under 1 MB with 3 older "
                             "copies (a bridge started without a console uses it)")
    parser.add_argument("--print-config", action="store_true",
                        help="print the settings in effect as a config file and exit")
    parser.add_argument("--version", action="version", version="%(prog)s " + __version__)
    return parser


def main(argv: Optional[List[str]] = None) -> int:
    argv = sys.argv[1:] if argv is None else list(argv)
    if hasattr(signal, "SIGTERM"):
        # Until the loop takes over, SIGTERM ends the start-up as Ctrl-C does:
        # quietly, with 0.
        signal.signal(signal.SIGTERM, signal.default_int_handler)
    if argv[:1] == ["doctor"]:
        from . import doctor
        try:
            return doctor.main(argv[1:])
        except KeyboardInterrupt:
            return 130
    if argv[:1] == ["service"]:
        from . import service
        try:
            return service.main(argv[1:])
        except KeyboardInterrupt:
            return 130
    parser = _parser()
    args = parser.parse_args(argv)
    if args.log_file is not None:
        try:
            _open_log_file(args.log_file)
        except OSError as error:
            _say("cannot write the log file %s: %s" % (args.log_file, error.strerror or error))
            return 1
    try:
        return _run(args, parser)
    except ConfigError as error:
        _say(str(error))
        return 1
    except KeyboardInterrupt:
        return 0


def _run(args, parser) -> int:
    settings = config.load(args.config)
    if args.print_config:
        sys.stdout.write(config.dumps(settings))
        return 0
    if not args.speed > 0 or args.speed == float("inf"):
        parser.error("--speed must be a number above 0")
    forward_targets = [config.parse_address(text, "--forward") for text in args.forward]

    entries = None
    if args.replay is not None:
        from . import recordings
        args.replay = recordings.resolve(args.replay)
        try:
            stream = open(args.replay, "rb")
        except OSError as error:
            _say("cannot read %s: %s (a game's name plays its bundled lap: %s)"
                 % (args.replay, error.strerror or error, ", ".join(recordings.GAMES)))
            return 1
        try:
            recorded_game, entries = record.read(stream)
        except record.RecordingError as error:
            _say("%s: %s" % (args.replay, error))
            return 1
        game = args.game or recorded_game
        if game != "auto" and game not in games.FORMATS:
            _say("%s was recorded from %r, which this version does not know" % (args.replay, game))
            return 1
    else:
        game = args.game or "auto"
    chosen = list(settings.enabled) if game == "auto" else [game]
    if not chosen:
        raise ConfigError("no game is enabled (games.enabled is empty)")

    from .loop import Bridge, Forwarder, PortInUse, Stop, open_sockets, replay, serve

    addresses = []
    polled_games = [name for name in chosen if games.FORMATS[name].shared is not None]
    if entries is None:
        if args.listen is not None:
            if polled_games and game != "auto":
                parser.error("--listen: %s is read from shared memory, not received" % game)
            host, port = config.parse_address(args.listen, "--listen")
            addresses = [(host, port, game)]
        else:
            # Polled games are read where they leave their data, not on a port.
            addresses = [settings.address(name) + (name,) for name in chosen
                         if name in settings.listen]

    try:
        from .board import Board
        board = Board(serial=args.serial, max_rate=settings.max_reports_per_second, log=_say)
    except ImportError as error:
        _say("the kvslif1_lite module cannot be loaded (%s)" % error)
        return 1

    sockets = []
    if entries is None:
        try:
            sockets = open_sockets(addresses)
        except PortInUse as busy:
            _say("UDP port %d is already in use by another program, so %s telemetry cannot be "
                 "received there. Close that program, or choose another port with "
                 "--listen HOST:PORT (or 'listen' under [games.%s] in the config file) and have "
                 "the game send to it. '%s doctor' shows which ports are held."
                 % (busy.port, busy.game, busy.game, PROG))
            return 1
        except OSError as error:
            _say("cannot listen on %s: %s" % (", ".join("%s:%d" % a[:2] for a in addresses),
                                              error.strerror or error))
            return 1

    recorder = None
    record_file = None
    if args.record is not None:
        if args.replay is not None and _same_file(args.record, args.replay):
            _say("--record %s would overwrite the recording being replayed" % args.record)
            return 1
        try:
            record_file = open(args.record, "wb")
            recorder = record.Writer(record_file, game)
        except OSError as error:
            _say("cannot write %s: %s" % (args.record, error.strerror or error))
            return 1

    try:
        forwarder = Forwarder(forward_targets, _say) if forward_targets else None
    except OSError as error:
        _say("cannot forward to %s: %s" % (", ".join(args.forward), error))
        return 1

    redlines = config.Redlines()
    if redlines.problem:
        _say(redlines.problem)
    bridge = Bridge(settings, chosen, board, redlines, log=_say, verbose=args.verbose,
                    recorder=recorder, forwarder=forwarder)

    polled = []  # type: list
    if entries is None and polled_games:
        from .poll import pollers
        polled = pollers(polled_games, args.shm_dir, settings.poll_hz,
                         _say if args.verbose else lambda text: None)

    stop = Stop()
    wake_read, wake_write = socket.socketpair()
    for sock in (wake_read, wake_write):
        sock.setblocking(False)
    signal.set_wakeup_fd(wake_write.fileno())
    previous = {}
    for name in ("SIGINT", "SIGTERM"):
        number = getattr(signal, name, None)
        if number is not None:
            previous[number] = signal.signal(number, stop)

    try:
        if entries is not None:
            if args.verbose:
                _say("replaying %s" % args.replay)
            replay(bridge, entries, stop, args.speed, wake_read)
        else:
            if args.verbose:
                _say("listening on %s" % ", ".join(
                    "%s:%d" % sock.getsockname()[:2] for sock, _ in sockets))
            serve(bridge, sockets, stop, wake_read, polled)
    finally:
        bridge.close()
        for poller in polled:
            poller.close()
        for number, handler in previous.items():
            signal.signal(number, handler)
        signal.set_wakeup_fd(-1)
        for sock, _ in sockets:
            sock.close()
        if forwarder is not None:
            forwarder.close()
        if record_file is not None:
            record_file.close()
        wake_read.close()
        wake_write.close()
    return 0


def _same_file(a: str, b: str) -> bool:
    try:
        return os.path.samefile(a, b)
    except OSError:  # one of them does not exist (yet)
        return False


if __name__ == "__main__":
    sys.exit(main())
