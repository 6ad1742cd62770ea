"""virtual-slif1: runs a program with a virtual SLI-F1 and draws what it shows.

    virtual-slif1 [--svg FILE] [--once] -- PROGRAM [ARG...]

The program finds one SLI-F1 (a umockdev testbed; the same description the
tests use) and everything it writes to it is decoded and drawn: in place on a
terminal, one line per changed display otherwise. The tool exits with the
program's exit code (128 + N when signal N ended it).
"""

import collections
import errno
import fcntl
import importlib.util
import os
import select
import shutil
import signal
import struct
import subprocess
import sys
import termios
import threading
import time

from . import decoder, render

PROG = "virtual-slif1"
_HERE = os.path.dirname(os.path.abspath(__file__))
LAUNCHER = os.path.join(os.path.dirname(_HERE), "virtual-slif1")
SYSTEM_PYTHON = "/usr/bin/python3"     # Debian's: it has the gi bindings
_WRAPPED = "VSLIF1_UNDER_WRAPPER"      # guards against re-running the wrapper forever

FRAME_INTERVAL = 1 / 30                # terminal redraws at most this often
QUIET_AFTER_EXIT = 0.2                 # the device is drained once it is quiet this long
DRAIN_LIMIT = 3.0
# After an interrupt: SIGINT, then SIGTERM, then SIGKILL if the program lingers.
ESCALATION = ((3.0, signal.SIGINT), (6.0, signal.SIGTERM), (9.0, signal.SIGKILL))

USAGE = "%s [--svg FILE] [--once] -- PROGRAM [ARG...]" % PROG
HELP = """usage: %s

Runs PROGRAM with a virtual SLI-F1 and draws what the display shows.

options:
  --svg FILE  write an SVG picture of the program's last display (before the
              module's final blanking) to FILE when the program ends, and of
              the display now whenever the tool receives SIGUSR1
  --once      draw only the program's last display, once, when it ends
  -h, --help  show this help

The program sees one SLI-F1 on /dev/hidraw0; the module must be on its
PYTHONPATH. On a terminal the picture is redrawn in place and the program's
output scrolls above it; otherwise one text line is printed per changed display.
""" % USAGE


class UsageError(Exception):
    pass


def _say(message):
    try:
        sys.stdout.flush()
    except (OSError, ValueError):
        pass
    print("%s: %s" % (PROG, message), file=sys.stderr, flush=True)


def parse_args(argv):
    """Options, then the command (after "--", or from the first non-option)."""
    opts = {"svg": None, "once": False, "help": False}
    i = 0
    while i < len(argv):
        arg = argv[i]
        if arg == "--":
            i += 1
            break
        if arg in ("-h", "--help"):
            opts["help"] = True
        elif arg == "--once":
            opts["once"] = True
        elif arg == "--svg" or arg.startswith("--svg="):
            if arg == "--svg":
                i += 1
                if i == len(argv):
                    raise UsageError("--svg needs a file name")
                value = argv[i]
            else:
                value = arg[len("--svg="):]
            if not value or value == "--":
                raise UsageError("--svg needs a file name")
            opts["svg"] = value
        elif arg.startswith("-"):
            raise UsageError("unknown option " + arg)
        else:
            break
        i += 1
    opts["command"] = argv[i:]
    if not opts["command"] and not opts["help"]:
        raise UsageError("no program to run")
    return opts


# ---------------------------------------------------------------- environment

def _reexec_if_needed(argv):
    """Runs the tool again under umockdev-wrapper (and Debian's python) when needed."""
    has_gi = importlib.util.find_spec("gi") is not None
    preloaded = "libumockdev-preload" in os.environ.get("LD_PRELOAD", "")
    python = sys.executable
    if not has_gi:
        if os.path.exists(SYSTEM_PYTHON) and os.path.realpath(python) != os.path.realpath(SYSTEM_PYTHON):
            python = SYSTEM_PYTHON
        else:
            raise RuntimeError("the Python gi bindings are missing "
                               "(Debian packages python3-gi and gir1.2-umockdev-1.0)")
    if preloaded and python == sys.executable:
        return
    if os.environ.get(_WRAPPED) and python == sys.executable:
        raise RuntimeError("umockdev-wrapper did not put its preload library in LD_PRELOAD")
    wrapper = shutil.which("umockdev-wrapper")
    if wrapper is None:
        raise RuntimeError("umockdev-wrapper not found (Debian package umockdev)")
    env = dict(os.environ)
    env[_WRAPPED] = "1"
    sys.stdout.flush()
    sys.stderr.flush()
    os.execve(wrapper, [wrapper, python, LAUNCHER] + list(argv), env)


def _controlling_tty():
    try:
        return os.open("/dev/tty", os.O_RDONLY | os.O_NOCTTY)
    except OSError:
        return None


# ---------------------------------------------------------------- device side

class ReportStream:
    """Drains the device node on a thread and keeps the reports that change the display.

    keep_all: every changed report is kept until taken (one text line each);
    otherwise only the latest (the terminal draws the newest display).
    """

    def __init__(self, fd, keep_all):
        self._fd = fd
        self._lock = threading.Lock()
        self._pending = bytearray()
        self._frames = collections.deque(maxlen=None if keep_all else 1)
        self._last = None
        # The last two distinct reports: [report, number of its first sending, of its last].
        self._recent = collections.deque(maxlen=2)
        self.reports = 0          # complete reports received
        self.misaligned = 0       # reports that do not start with 0, 1
        self.last_data = time.monotonic()
        self.error = None
        self.wake = threading.Event()
        self._stop_r, self._stop_w = os.pipe()
        self._thread = threading.Thread(target=self._run, name="vslif1-reader", daemon=True)
        self._thread.start()

    def _run(self):
        size = decoder.REPORT_SIZE
        while True:
            try:
                ready, _, _ = select.select([self._fd, self._stop_r], [], [])
            except InterruptedError:
                continue
            except (OSError, ValueError) as exc:
                self.error = exc
                return
            if self._stop_r in ready:
                return
            try:
                data = os.read(self._fd, 65536)
            except OSError as exc:
                if exc.errno in (errno.EIO, errno.EAGAIN, errno.EINTR):
                    # EIO: no writer holds the node open just now.
                    time.sleep(0.02)
                    continue
                self.error = exc
                return
            if not data:
                time.sleep(0.02)
                continue
            with self._lock:
                self.last_data = time.monotonic()
                self._pending += data
                whole = len(self._pending) - len(self._pending) % size
                for start in range(0, whole, size):
                    report = bytes(self._pending[start:start + size])
                    self.reports += 1
                    if report[0] != 0 or report[1] != 1:
                        self.misaligned += 1
                    if report != self._last:
                        self._last = report
                        self._frames.append(report)
                        self._recent.append([report, self.reports, self.reports])
                    else:
                        self._recent[-1][2] = self.reports
                del self._pending[:whole]
            self.wake.set()

    def take(self):
        """The changed reports since the last call, oldest first."""
        with self._lock:
            frames = list(self._frames)
            self._frames.clear()
            self.wake.clear()
            return frames

    def last_frame(self):
        """(report, its number, blanked) of the last display the program showed:
        the one before the final blanking that the module sends at shut-down,
        or the last report when there was no such blanking; None before any."""
        with self._lock:
            if not self._recent:
                return None
            report, first, last = self._recent[-1]
            if decoder.decode(report).blank:
                if last > first:
                    # The program's own blank display, then the same blanking.
                    return report, last - 1, True
                if len(self._recent) == 2:
                    return self._recent[0][0], self._recent[0][2], True
            return report, last, False

    @property
    def partial(self):
        """Bytes received that do not (yet) make a whole report."""
        with self._lock:
            return len(self._pending)

    def settle(self, quiet=QUIET_AFTER_EXIT, limit=DRAIN_LIMIT):
        """Waits until the node is empty and nothing has arrived for quiet seconds.

        Called once the writer has ended; gives up after limit seconds.
        """
        start = time.monotonic()
        while True:
            now = time.monotonic()
            with self._lock:
                idle = now - max(self.last_data, start)
            if now - start >= limit or not self._thread.is_alive():
                return
            if idle >= quiet and self._unread() == 0:
                return
            time.sleep(0.02)

    def _unread(self):
        try:
            return struct.unpack("i", fcntl.ioctl(self._fd, termios.FIONREAD, b"\0\0\0\0"))[0]
        except OSError:
            return 0

    def close(self):
        os.write(self._stop_w, b"x")
        self._thread.join(2.0)
        os.close(self._stop_r)
        os.close(self._stop_w)


class VirtualBoard:
    """One virtual SLI-F1 on /dev/hidraw0 and a stream of what is written to it."""

    def __init__(self, keep_all):
        try:
            from . import device   # needs gi; imported once the environment is right
            self.board = device.SliF1()
            self.bed = device.make_testbed([self.board])
            self.root = self.bed.get_root_dir()
            self._fd = self.bed.get_dev_fd(self.board.path)
            if self._fd < 0:
                raise RuntimeError("umockdev gave no device node")
            # The node is a pty: while no one holds its other end, reading gives
            # EIO and what a program writes just before it exits can be lost.
            link = os.path.join(self.root, "dev", os.path.basename(self.board.path))
            self._hold = os.open(os.readlink(link), os.O_RDONLY | os.O_NOCTTY)
        except Exception as exc:
            raise RuntimeError("cannot create the virtual SLI-F1: %s" % exc) from exc
        self.stream = ReportStream(self._fd, keep_all)

    def child_env(self):
        env = dict(os.environ)
        # Testbed sets UMOCKDEV_DIR in the C environment only; os.environ is older.
        env["UMOCKDEV_DIR"] = self.root
        env.pop(_WRAPPED, None)
        return env

    def close(self):
        self.stream.close()
        os.close(self._hold)
        self.bed = None


# ---------------------------------------------------------------- output side

class LineOutput:
    """One plain line per changed display (when the output is not a terminal).

    The program's standard output comes through here too, so that each display
    line starts a line of its own even after output without a line end.
    """

    def __init__(self, once):
        self.once = once
        self.last = None
        self.broken = False
        self.at_line_start = True

    def show(self, display, status=""):
        self.last = display
        if not self.once:
            self._print(display.line())

    def program_output(self, data, flush_partial=False):
        if data:
            self._write(data)
            self.at_line_start = data.endswith(b"\n")

    def finish(self, status="", final=None):
        if self.once and final is not None:
            self._print(final.line())

    def _print(self, text):
        self._write((b"" if self.at_line_start else b"\n") + text.encode("ascii") + b"\n")
        self.at_line_start = True

    def _write(self, data):
        if self.broken:
            return
        try:
            sys.stdout.buffer.write(data)
            sys.stdout.buffer.flush()
        except (BrokenPipeError, ValueError, OSError):
            self.broken = True

    def redraw(self):
        pass

    def close(self):
        pass


class TerminalOutput:
    """Draws the display in place; the program's output scrolls above it."""

    def __init__(self, once):
        self.once = once
        self.colour = not os.environ.get("NO_COLOR") and os.environ.get("TERM") != "dumb"
        encoding = getattr(sys.stdout, "encoding", None) or "ascii"
        try:
            "\u25cf\u25cb".encode(encoding)
            self.unicode = True
        except (UnicodeError, LookupError):
            self.unicode = False
        self.out = sys.stdout.buffer
        self.encoding = encoding
        self.drawn = 0          # lines of the picture now on the screen
        self.last = None
        self.status = ""
        self.broken = False
        self.partial = b""      # program output without its line end yet
        self.partial_since = 0.0
        if not once:
            self._write("\x1b[?25l")

    def _write(self, text, raw=b""):
        if self.broken:
            return
        try:
            self.out.write(raw + text.encode(self.encoding, "replace"))
            self.out.flush()
        except (BrokenPipeError, ValueError, OSError):
            self.broken = True

    def _picture(self):
        width = shutil.get_terminal_size((80, 24)).columns
        if width <= render.TERMINAL_WIDTH:
            text = self.last.line()
            if self.status:
                text += "  " + self.status
            return [text[:max(width - 1, 1)]]
        return render.terminal_lines(self.last, self.colour, self.unicode, self.status)

    def _erase(self):
        if self.drawn:
            self._write("\r\x1b[%dA\x1b[J" % self.drawn)
            self.drawn = 0

    def _draw(self):
        if self.last is None or self.once:
            return
        lines = self._picture()
        head = "\r\x1b[%dA" % self.drawn if self.drawn else ""
        self._write(head + "".join(l + "\x1b[K\n" for l in lines) + "\x1b[J")
        self.drawn = len(lines)

    def show(self, display, status=""):
        self.last = display
        self.status = status
        self._draw()

    def redraw(self):
        self._erase()
        self._draw()

    def program_output(self, data, flush_partial=False):
        """Writes the program's output above the picture, whole lines at a time."""
        now = time.monotonic()
        if data:
            if not self.partial:
                self.partial_since = now
            self.partial += data
        cut = self.partial.rfind(b"\n") + 1
        if flush_partial or (self.partial and now - self.partial_since > 0.5):
            cut = len(self.partial)
        if not cut:
            return
        text, self.partial = self.partial[:cut], self.partial[cut:]
        self.partial_since = now
        if not text.endswith(b"\n"):
            text += b"\r\n"
        self._erase()
        self._write("", text)
        self._draw()

    def finish(self, status="", final=None):
        self.status = status
        self.program_output(b"", flush_partial=True)
        if self.once and final is not None:
            self.last = final
            self._write("".join(l + "\n" for l in self._picture()))
        elif self.last is not None and not self.once:
            self._draw()

    def close(self):
        self._write("\x1b[0m\x1b[?25h")


class OutputPipe:
    """The program's output, read on a thread: through a pty of our own when the
    tool draws on a terminal (the program still sees one), else through a pipe."""

    def __init__(self, terminal):
        if terminal:
            self.master, self.slave = os.openpty()
            self._copy_size()
        else:
            self.master, self.slave = os.pipe()
        self._lock = threading.Lock()
        self._chunks = []
        self.wake = None
        self._thread = threading.Thread(target=self._run, name="vslif1-output", daemon=True)
        self._thread.start()

    def _copy_size(self):
        try:
            size = fcntl.ioctl(1, termios.TIOCGWINSZ, b"\0" * 8)
            fcntl.ioctl(self.slave, termios.TIOCSWINSZ, size)
        except OSError:
            pass

    def _run(self):
        while True:
            try:
                data = os.read(self.master, 65536)
            except OSError:
                return           # EIO: every writer has closed it
            if not data:
                return
            with self._lock:
                self._chunks.append(data)
            if self.wake is not None:
                self.wake.set()

    def take(self):
        with self._lock:
            data = b"".join(self._chunks)
            self._chunks.clear()
            return data

    def spawned(self):
        os.close(self.slave)
        self.slave = None

    def finish(self):
        self._thread.join(0.5)
        return self.take()

    def close(self):
        if self.slave is not None:
            os.close(self.slave)
        self._thread.join(0.5)
        if not self._thread.is_alive():
            os.close(self.master)


# ---------------------------------------------------------------- running

class Signals:
    """Signal handlers that only record; the main loop acts on them.

    They take no lock: the main loop polls often enough.
    """

    def __init__(self, tty):
        self.tty = tty
        self.child = None
        self.interrupted_at = None
        self.first = None          # the first interrupting signal
        self.svg = False
        self.resize = False
        self.forwarded = set()
        self._old = {}
        for sig, handler in ((signal.SIGINT, self._on_interrupt),
                             (signal.SIGTERM, self._on_terminate),
                             (signal.SIGHUP, self._on_terminate),
                             (signal.SIGUSR1, self._on_usr1),
                             (signal.SIGWINCH, self._on_winch)):
            self._old[sig] = signal.signal(sig, handler)
        # The launcher holds these back until now; any that came meanwhile arrive here.
        signal.pthread_sigmask(signal.SIG_UNBLOCK, set(self._old))

    def restore(self):
        for sig, old in self._old.items():
            signal.signal(sig, old)

    def forward(self, sig):
        if self.child is not None and self.child.poll() is None:
            try:
                self.child.send_signal(sig)
                self.forwarded.add(sig)
            except OSError:
                pass

    def _in_foreground(self):
        # The terminal's Ctrl-C reaches the whole foreground group, the program included.
        if self.tty is None:
            return False
        try:
            return os.tcgetpgrp(self.tty) == os.getpgrp()
        except OSError:
            return False

    def _on_interrupt(self, signum, frame):
        if self.interrupted_at is None:
            self.interrupted_at = time.monotonic()
            self.first = signum
        if not self._in_foreground():
            self.forward(signal.SIGINT)

    def _on_terminate(self, signum, frame):
        if self.interrupted_at is None:
            self.interrupted_at = time.monotonic()
            self.first = signum
        self.forward(signum)

    def _on_usr1(self, signum, frame):
        self.svg = True

    def _on_winch(self, signum, frame):
        self.resize = True


def write_svg(path, display):
    if display is None:
        display = decoder.decode(bytes(decoder.REPORT_SIZE))
    tmp = "%s.tmp%d" % (path, os.getpid())
    try:
        with open(tmp, "w", encoding="utf-8") as f:
            f.write(render.svg(display))
        os.replace(tmp, path)
    except OSError as exc:
        _say("cannot write %s: %s" % (path, exc.strerror or exc))
        try:
            os.unlink(tmp)
        except OSError:
            pass
        return False
    return True


def _describe_end(returncode):
    if returncode < 0:
        sig = -returncode
        try:
            name = signal.Signals(sig).name
        except ValueError:
            name = "signal %d" % sig
        if sig == signal.SIGINT:
            return "the program was interrupted (%s)" % name
        return "the program was ended by %s" % name
    if returncode > 0:
        return "the program exited with code %d" % returncode
    return None


def run(opts):
    tty = _controlling_tty()
    terminal = sys.stdout.isatty()
    output = TerminalOutput(opts["once"]) if terminal else LineOutput(opts["once"])
    board = pipe = child = None
    signals = Signals(tty)
    try:
        board = VirtualBoard(keep_all=not terminal)
        stream = board.stream
        wake = stream.wake
        pipe = OutputPipe(terminal)
        pipe.wake = wake
        # Off a terminal only stdout comes through: stderr may be a terminal of its own.
        stdio = {"stdout": pipe.slave, "stderr": pipe.slave if terminal else None}
        if signals.interrupted_at is not None:
            _say("ended by %s before the program started" % signal.Signals(signals.first).name)
            return 128 + signals.first
        try:
            child = subprocess.Popen(opts["command"], env=board.child_env(), **stdio)
        except OSError as exc:
            _say("cannot run %s: %s" % (opts["command"][0], exc.strerror or exc))
            return 126 if isinstance(exc, PermissionError) else 127
        signals.child = child
        pipe.spawned()

        last_draw = 0.0
        undrawn = None       # terminal: the newest report, waiting for its frame slot
        while True:
            returncode = child.poll()
            output.program_output(pipe.take())
            frames = stream.take()
            if terminal:
                undrawn = frames[-1] if frames else undrawn
                now = time.monotonic()
                if undrawn is not None and now - last_draw >= FRAME_INTERVAL:
                    output.show(decoder.decode(undrawn), "report %d" % stream.reports)
                    undrawn, last_draw = None, now
            else:
                for report in frames:
                    output.show(decoder.decode(report))
            if signals.resize:
                signals.resize = False
                output.redraw()
            if signals.svg:
                signals.svg = False
                if opts["svg"]:
                    write_svg(opts["svg"], output.last)
                else:
                    _say("SIGUSR1 asks for a picture, but no --svg FILE was given")
            if returncode is not None:
                break
            if signals.interrupted_at is not None:
                waited = time.monotonic() - signals.interrupted_at
                for after, sig in ESCALATION:
                    if waited >= after and sig not in signals.forwarded:
                        signals.forward(sig)
            wake.wait(FRAME_INTERVAL if terminal else 0.05)

        stream.settle()
        output.program_output(pipe.finish())
        frames = stream.take()
        if terminal and undrawn is not None and not frames:
            frames = [undrawn]
        for report in frames if not terminal else frames[-1:]:
            output.show(decoder.decode(report), "report %d" % stream.reports)
        # --once and --svg show the program's last display, not the blanking
        # that ends every run.
        last = stream.last_frame()
        final = decoder.decode(last[0]) if last else None
        output.finish("report %d, program ended" % stream.reports, final)
        if last and (opts["once"] or opts["svg"]):
            _say("%s report %d of %d%s" % (
                "the picture shows" if opts["svg"] else "shown:", last[1], stream.reports,
                ", the last before the final blanking" if last[2] else ", the last one"))

        if stream.reports == 0:
            _say("the program wrote nothing to the virtual SLI-F1 "
                 "(did kvengine.init() return True? is the module on PYTHONPATH?)")
        if stream.partial:
            _say("%d byte(s) at the end do not make a whole %d-byte report; not shown"
                 % (stream.partial, decoder.REPORT_SIZE))
        if stream.misaligned:
            _say("%d report(s) did not start with the bytes 0, 1: "
                 "the program wrote something other than %d-byte reports"
                 % (stream.misaligned, decoder.REPORT_SIZE))
        if stream.error is not None:
            _say("reading the virtual SLI-F1 failed: %s" % stream.error)
        if opts["svg"]:
            write_svg(opts["svg"], final)
        end = _describe_end(child.returncode)
        if end:
            _say(end)
        return 128 - child.returncode if child.returncode < 0 else child.returncode
    finally:
        if child is not None and child.poll() is None:
            # Only reached when the tool itself fails: leave no orphan behind.
            child.kill()
            child.wait()
        output.close()
        signals.restore()
        if pipe is not None:
            pipe.close()
        if board is not None:
            board.close()
        if tty is not None:
            os.close(tty)


def main(argv=None):
    argv = sys.argv[1:] if argv is None else list(argv)
    try:
        opts = parse_args(argv)
    except UsageError as exc:
        _say(str(exc))
        print("usage: " + USAGE, file=sys.stderr)
        return 2
    if opts["help"]:
        sys.stdout.write(HELP)
        return 0
    try:
        _reexec_if_needed(argv)
        return run(opts)
    except RuntimeError as exc:
        _say(str(exc))
        return 1
