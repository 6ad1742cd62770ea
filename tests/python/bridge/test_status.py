"""What the bridge says while it runs: plain lines in a pipe (the journal is
one), and on a pseudo-terminal the same lines with one status line redrawn in
place below them, at most twice a second, cut to the terminal's width."""
import errno
import fcntl
import os
import pty
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import termios
import threading
import time

import pytest

from bridge_support import boards, environment, free_port, limit, start_bridge  # noqa: F401
from support import readable
from slif1dash import recordings
from slif1dash.games import synth

F1 = "EA F1 23, 24, 25"
OUTGAUGE = "OutGauge (Live for Speed, BeamNG.drive, Rigs of Rods)"


class Terminal:
    """The bridge with its standard error on a pseudo-terminal of cols columns."""

    def __init__(self, args, cwd, cols=80, controlling=True, **env):
        self.master, slave = pty.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, cols, 0, 0))
        # As a racer's shell starts it: in a session whose terminal this is.
        session = dict(start_new_session=True,
                       preexec_fn=lambda: fcntl.ioctl(2, termios.TIOCSCTTY, 0)) \
            if controlling else {}
        self.process = subprocess.Popen([sys.executable, "-m", "slif1dash"] + list(args),
                                        cwd=str(cwd), env=environment(**env),
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=slave, **session)
        os.close(slave)
        self.output = b""
        self.started = time.monotonic()

    def read_until(self, check, timeout=20):
        """Reads until check(text so far) holds; fails after timeout."""
        deadline = time.monotonic() + limit(timeout)
        while not check(self.text):
            left = deadline - time.monotonic()
            if left <= 0 or not self._read(left):
                pytest.fail("the terminal never showed it; it shows:\n%r" % self.text[-2000:])

    def _read(self, timeout):
        if readable(self.master, min(timeout, 0.5)):
            try:
                chunk = os.read(self.master, 65536)
            except OSError as error:  # EIO: the bridge ended and closed the terminal
                if error.errno != errno.EIO:
                    raise
                return False
            if not chunk:
                return False
            self.output += chunk
        return True

    @property
    def text(self):
        return self.output.decode("ascii", "replace")

    def stop(self, signalled=True):
        """Ends the bridge (or waits for it to end by itself); its exit code."""
        if signalled:
            self.process.send_signal(signal.SIGTERM)
        self.process.wait(timeout=limit(60))
        while self._read(0.1):
            pass
        os.close(self.master)
        return self.process.returncode

    def lines(self):
        """The terminal's lines as they stand once it is done: a carriage
        return goes back to the line's start, and what follows overwrites."""
        lines, current, column = [], [], 0
        for char in self.text:
            if char == "\n":
                lines.append("".join(current).rstrip(" "))
                current, column = [], 0
            elif char == "\r":
                column = 0
            else:
                if column < len(current):
                    current[column] = char
                else:
                    current.append(char)
                column += 1
        return lines + ["".join(current).rstrip(" ")]

    def status_draws(self):
        """Each status line as drawn: the text between carriage returns that
        is not a permanent line, in order, without the spaces that cover."""
        permanent = set(self.lines())
        draws = []
        for piece in self.text.replace("\r\n", "\n").replace("\n", "\r").split("\r"):
            piece = piece.rstrip(" ")
            if piece and piece not in permanent:
                draws.append(piece)
        return draws


def test_a_terminal_shows_the_lines_and_a_status_line(boards, tmp_path):
    boards.plug(serial="A1B2")
    terminal = Terminal(["--replay", "f1"], tmp_path)
    # F1 sends several packets: about 90 datagrams a second in all.
    terminal.read_until(lambda text: re.search(r"\rf1 \d\d/s \| board KVE100221A1B2964\r", text))
    assert terminal.stop() == 0
    lines = terminal.lines()
    assert "slif1dash: replaying %s for %s" % (recordings.path("f1"), F1) in lines
    assert "slif1dash: board taken: KVE100221A1B2964 on /dev/hidraw0" in lines
    assert "slif1dash: %s has the board" % F1 in lines
    # The summary last, and the status line taken away below it.
    assert lines[-1] == "" and lines[-2].startswith("slif1dash: ") and "received" in lines[-2]
    assert "no board yet" not in terminal.text


def test_a_terminal_that_is_not_the_racers_gets_the_lines_only(boards, tmp_path):
    # As the virtual board's tool gives a program: a terminal of its own,
    # shown line by line above the tool's picture.
    boards.plug()
    terminal = Terminal(["--replay", "f1", "--speed", "64"], tmp_path, controlling=False)
    assert terminal.stop(signalled=False) == 0
    assert "\r\n" in terminal.text and " | board" not in terminal.text
    assert "\r" not in terminal.text.replace("\r\n", "")


def test_the_status_line_changes_at_most_twice_a_second(boards, tmp_path):
    boards.plug()
    port = free_port()
    terminal = Terminal(["--game", "f1", "--listen", "127.0.0.1:%d" % port], tmp_path)
    terminal.read_until(lambda text: "no game sending | board" in text)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sender:
        # For 3 s, the reason to skip changes every 0.15 s: a status line
        # that followed it would change 20 times.
        start = time.monotonic()
        before = len(terminal.output)
        while time.monotonic() - start < 3.0:
            burst = int((time.monotonic() - start) / 0.15) % 2
            sender.sendto(b"x" * 10 if burst else b"y" * 2000, ("127.0.0.1", port))
            terminal._read(0.005)
        during = terminal.output[before:].decode("ascii", "replace")
        took = time.monotonic() - start
    assert terminal.stop() == 0
    draws = [piece.rstrip(" ") for piece in during.split("\r") if " | " in piece]
    changes = [draw for i, draw in enumerate(draws) if i == 0 or draw != draws[i - 1]]
    assert {"skipped: f1: truncated", "skipped: f1: unknown packet format"} & \
        {draw.split(" | ")[-1] for draw in changes}, changes
    assert len(changes) <= 2 * took + 1, changes


def test_a_narrow_terminal_and_a_locale_without_utf8(boards, tmp_path):
    boards.plug()
    lap = tmp_path / "tour \u00e9t\u00e9.rec.gz"
    shutil.copy(recordings.path("f1"), str(lap))
    terminal = Terminal(["--replay", str(lap), "--speed", "8"], tmp_path, cols=20,
                        LC_ALL="C", LANG="C", PYTHONCOERCECLOCALE="0", PYTHONUTF8="0",
                        PYTHONIOENCODING="")
    assert terminal.stop(signalled=False) == 0
    draws = terminal.status_draws()
    assert draws and all(len(draw) <= 19 for draw in draws), draws
    assert all(draw.isascii() and draw.isprintable() for draw in draws)
    assert "Traceback" not in terminal.text
    # The file name's bytes, escaped: an ASCII terminal cannot show them.
    assert any(line.startswith("slif1dash: replaying ") and "tour \\udcc3\\udca9t" in line
               for line in terminal.lines()), terminal.lines()


# -- a pipe: lines on changes only ----------------------------------------------------

def run_in_pipe(args, tmp_path):
    return subprocess.run([sys.executable, "-m", "slif1dash"] + args, cwd=str(tmp_path),
                          env=environment(), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, universal_newlines=True, timeout=limit(60))


def test_a_pipe_gets_plain_lines_each_once(boards, tmp_path):
    boards.plug(serial="A1B2")
    done = run_in_pipe(["--replay", "f1", "--speed", "8"], tmp_path)
    assert done.returncode == 0, done.stderr
    assert "\r" not in done.stderr
    # The module's word at load, where this test has it loaded too, aside.
    lines = [line for line in done.stderr.splitlines()
             if not line.startswith("slif1dash: the kvslif1_lite module says: ")]
    assert lines[:4] == [
        "slif1dash: replaying %s for %s" % (recordings.path("f1"), F1),
        "slif1dash: board taken: KVE100221A1B2964 on /dev/hidraw0",
        "slif1dash: %s is sending" % F1,
        "slif1dash: %s has the board" % F1,
    ]
    assert lines[4].startswith("slif1dash: %s sends " % F1) and lines[4].endswith(" a second")
    assert lines[-1].startswith("slif1dash: ") and lines[-1].endswith("received, 0 skipped")
    assert len(lines) == 6, lines


def test_a_pipe_without_a_board_says_to_plug_it_in(boards, tmp_path):
    done = run_in_pipe(["--replay", "f1", "--speed", "64"], tmp_path)
    assert "slif1dash: no board yet: plug it in" in done.stderr.splitlines()


def test_a_game_that_stops_says_its_rate_and_that_the_board_blanks(boards, start_bridge):
    boards.plug()
    bridge = start_bridge("--game", "outgauge")
    done = threading.Event()

    def game():  # about 100 datagrams a second until told to stop
        while not done.wait(0.01):
            bridge.send(synth.outgauge(rpm=3000.0))
    sender = threading.Thread(target=game, daemon=True)
    sender.start()
    try:
        bridge.wait_for_line("datagrams a second")
    finally:
        done.set()
        sender.join()
    stopped = bridge.wait_for_line("stopped sending").rstrip("\n")
    assert stopped.startswith("slif1dash: %s stopped sending (" % OUTGAUGE)
    assert stopped.endswith(" datagrams a second); the board blanks")
    assert bridge.stop()[0] == 0


@pytest.mark.parametrize("args, said", [
    (["--replay", "f1", "--speed", "64"], ""),
    (["--replay", "nosuchgame"], "slif1dash: cannot read nosuchgame"),
])
def test_quiet_says_only_errors(boards, tmp_path, args, said):
    boards.plug()
    done = run_in_pipe(args + ["--quiet"], tmp_path)
    assert done.stderr.startswith(said) and done.stderr.count("\n") == (1 if said else 0), \
        done.stderr
