"""The virtual-slif1 command: what it prints, its exit code, signals, SVG and terminal output."""
import os
import re
import signal
import subprocess
import sys
import time
import xml.etree.ElementTree as ET

import pytest

from support import child_environment, limit, readable
from tool_support import TOOL, raw_writer, report
from tools.vslif1 import decoder

A = report(gear=ord("3"), rpm=(1, 2), left=b" 1\xb23")
B = report(gear=ord("r") | 0x80, warning=(6,), right=b"\xb12\xb34")


def line(data):
    return decoder.decode(data).line()


@pytest.mark.parametrize("program, returncode, shown, message", [
    (raw_writer(A, then="import sys; sys.exit(3)"), 3, [A], "exited with code 3"),
    ("pass", 0, [], "wrote nothing"),
    (raw_writer(A, then="os.abort()"), 128 + signal.SIGABRT, [A], "SIGABRT"),
    (raw_writer(A, A, B, A), 0, [A, B, A], None),        # one line per change
    (raw_writer(A + b"0123456789"), 0, [A], "10 byte(s) at the end"),
    (raw_writer(b"x" + A + A[:53]), 0, None, "2 report(s) did not start with the bytes 0, 1"),
], ids=["exit-code", "nothing", "crash", "changes", "partial", "misaligned"])
def test_program_outcomes(run_tool, program, returncode, shown, message):
    result = run_tool(program)
    assert result.returncode == returncode, result.stderr
    if shown is not None:
        assert result.lines == [line(r) for r in shown]
    if message:
        assert message in result.stderr
    else:
        assert result.stderr == ""


def test_program_output_without_line_end_keeps_display_lines_whole(run_tool):
    program = "import sys\nsys.stdout.write('no line end'); sys.stdout.flush()\n" + raw_writer(A)
    result = run_tool(program)
    assert result.returncode == 0
    # The two arrive on different paths; either order, but never on one line.
    assert sorted(result.stdout.splitlines()) == sorted(["no line end", line(A)])


def test_program_that_cannot_start(run_tool, tmp_path):
    result = run_tool([str(tmp_path / "no-such-program")])
    assert result.returncode == 127
    assert "cannot run" in result.stderr


@pytest.mark.parametrize("arguments", [[], ["--"], ["--svg"], ["--svg", "--", "true"],
                                       ["--bogus", "--", "true"]])
def test_usage_errors(arguments, tmp_path):
    done = subprocess.run([sys.executable, TOOL] + arguments, cwd=str(tmp_path),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True, timeout=limit(30))
    assert done.returncode == 2
    assert "usage:" in done.stderr


def test_once_prints_the_last_display_only(run_tool):
    result = run_tool(raw_writer(A, B), options=["--once"])
    assert result.returncode == 0
    assert result.lines == [line(B)]


def lit_rpm_leds(svg_path):
    root = ET.parse(str(svg_path)).getroot()
    return [int(c.get("data-led")) for c in root.iter("{http://www.w3.org/2000/svg}circle")
            if c.get("class", "").split()[:3] == ["led", "rpm", "on"]]


def test_svg_of_the_last_display(run_tool, tmp_path):
    picture = tmp_path / "out.svg"
    result = run_tool(raw_writer(B, A), options=["--svg", str(picture)])
    assert result.returncode == 0
    assert lit_rpm_leds(picture) == [1, 2]


def test_svg_that_cannot_be_written(run_tool, tmp_path):
    picture = tmp_path / "missing-folder" / "out.svg"
    result = run_tool(raw_writer(A, then="import sys; sys.exit(4)"),
                      options=["--svg=%s" % picture])
    assert result.returncode == 4
    assert "cannot write %s" % picture in result.stderr
    assert result.lines == [line(A)]


def start_tool(program, options=(), direct=False, **popen):
    """The tool run by the interpreter, or (direct) as its own executable."""
    popen.setdefault("stdin", subprocess.DEVNULL)
    popen.setdefault("env", child_environment())
    launcher = [TOOL] if direct else [sys.executable, TOOL]
    return subprocess.Popen(launcher + list(options) + ["--", sys.executable, "-c", program],
                            **popen)


def wait_for(condition, timeout=10.0):
    deadline = time.monotonic() + limit(timeout)
    while not condition():
        assert time.monotonic() < deadline, "timed out"
        time.sleep(0.02)


def test_svg_on_request_while_running(tmp_path):
    picture = tmp_path / "now.svg"
    flag = tmp_path / "go"
    program = raw_writer(A, then="import time, pathlib\n"
                                 "while not pathlib.Path(%r).exists(): time.sleep(0.02)\n" % str(flag))
    tool = start_tool(program, ["--svg", str(picture)], stdout=subprocess.PIPE,
                      universal_newlines=True)
    try:
        assert tool.stdout.readline().rstrip("\n") == line(A)
        tool.send_signal(signal.SIGUSR1)
        wait_for(picture.exists)
        assert lit_rpm_leds(picture) == [1, 2]
    finally:
        flag.touch()
        assert tool.wait(limit(30)) == 0


def dies_at_once_of(sig, marker):
    """Program code: at sig, leave marker and die of it at once. Left to the
    interpreter, the ending can take longer than the tool waits before it
    sends SIGTERM (under the sanitizers, on a loaded machine)."""
    return ("import os, signal\n"
            "def _ending(number, frame):\n"
            "    open(%r, 'w').write(signal.Signals(number).name)\n"
            "    signal.signal(number, signal.SIG_DFL)\n"
            "    os.kill(os.getpid(), number)\n"
            "signal.signal(%d, _ending)\n" % (str(marker), sig))


def test_interrupt_reaches_the_program(tmp_path):
    pid_file = tmp_path / "pid"
    marker = tmp_path / "got"
    program = raw_writer(A, then=dies_at_once_of(signal.SIGINT, marker)
                         + "open(%r, 'w').write(str(os.getpid()))\n"
                           "import time; time.sleep(60)\n" % str(pid_file))
    tool = start_tool(program, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                      universal_newlines=True)
    out, err = "", ""
    try:
        assert tool.stdout.readline().rstrip("\n") == line(A)
        wait_for(lambda: pid_file.exists() and pid_file.read_text())
        tool.send_signal(signal.SIGINT)
        out, err = tool.communicate(timeout=limit(20))
    finally:
        if tool.poll() is None:
            tool.kill()
    assert tool.returncode == 128 + signal.SIGINT, err
    assert "interrupted" in err
    assert marker.read_text() == "SIGINT"
    with pytest.raises(ProcessLookupError):
        os.kill(int(pid_file.read_text()), 0)


def run_on_terminal(program, interrupt_after=None, env=None):
    """Runs the tool with a pty as its terminal; returns (exit code, everything it drew)."""
    master, slave = os.openpty()
    tool = start_tool(program, stdin=slave, stdout=slave, stderr=slave, start_new_session=True,
                      env=child_environment(**(env or {})))
    os.close(slave)
    output = bytearray()
    try:
        deadline = time.monotonic() + limit(30)
        interrupted = False
        while time.monotonic() < deadline:
            if interrupt_after and not interrupted and interrupt_after.encode() in output:
                tool.send_signal(signal.SIGINT)
                interrupted = True
            if readable(master, 0.1):
                try:
                    data = os.read(master, 65536)
                except OSError:          # EIO: the tool has closed the terminal
                    break
                if not data:
                    break
                output += data
            elif tool.poll() is not None:
                break
        returncode = tool.wait(limit(10))
    finally:
        if tool.poll() is None:
            tool.kill()
        os.close(master)
    return returncode, output.decode("utf-8", "replace")


def visible(text):
    """The text as seen: escape sequences gone, the dim unlit segments as spaces."""
    text = re.sub(r"\x1b\[2;90m([^\x1b]*)\x1b\[0m", lambda m: " " * len(m.group(1)), text)
    return re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", "", text)


@pytest.mark.parametrize("ending, interrupt, returncode, message", [
    ("import sys; sys.exit(5)", False, 5, "exited with code 5"),
    ("import time; time.sleep(60)", True, 128 + signal.SIGINT, "interrupted"),
])
def test_terminal_picture_and_cleanup(ending, interrupt, returncode, message, tmp_path):
    hello = "hello from the program"
    marker = tmp_path / "got"
    program = raw_writer(A, then=dies_at_once_of(signal.SIGINT, marker)
                         + "print(%r, flush=True)\n" % hello + ending)
    code, output = run_on_terminal(program, interrupt_after=hello if interrupt else None)
    assert code == returncode, output
    assert marker.exists() == interrupt
    assert output.startswith("\x1b[?25l")                    # cursor hidden while drawing
    assert output.rstrip("\r\n").endswith("\x1b[?25h")      # and shown again at the end
    assert message in output
    shown = visible(output)
    assert hello in shown
    assert " _| " in shown and "|_ ." in shown               # the gear 3, the left 2 with point


BLANKED = report()   # what the module sends when the engine goes


@pytest.mark.parametrize("chunks, shown, note", [
    ((A, B, B, BLANKED), B, "report 3 of 4, the last before the final blanking"),
    ((A, B), B, "report 2 of 2, the last one"),
    ((BLANKED, A, BLANKED), A, "report 2 of 3, the last before the final blanking"),
    ((BLANKED, BLANKED), BLANKED, "report 1 of 2, the last before the final blanking"),
    # The program blanked the display itself: that is its last frame.
    ((BLANKED, A, BLANKED, BLANKED), BLANKED, "report 3 of 4, the last before the final blanking"),
], ids=["blanked", "not-blanked", "blank-at-both-ends", "only-blank", "program-blanked"])
def test_once_and_svg_show_the_last_frame_before_the_blanking(run_tool, tmp_path, chunks,
                                                              shown, note):
    picture = tmp_path / "out.svg"
    result = run_tool(raw_writer(*chunks), options=["--once", "--svg", str(picture)])
    assert result.returncode == 0, result.stderr
    assert result.lines == [line(shown)]
    assert note in result.stderr
    assert lit_rpm_leds(picture) == ([1, 2] if shown == A else [])


# What the launcher holds back, and a signal nothing in the tool blocks.
LAUNCHER_BLOCKS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGUSR1, signal.SIGWINCH)
NEVER_BLOCKED = signal.SIGUSR2


def signal_blocked(pid, sig):
    """True once the tool holds sig back (its launcher's first act).

    Threads started while the interpreter starts up block every signal for
    a moment, so a mask that holds everything proves nothing yet.
    """
    try:
        with open("/proc/%d/status" % pid) as status:
            fields = dict(l.split(":", 1) for l in status if ":" in l)
    except OSError:
        return False
    mask = int(fields["SigBlk"].strip(), 16)
    held = [bool(mask & (1 << (s - 1))) for s in LAUNCHER_BLOCKS + (NEVER_BLOCKED,)]
    return sig in LAUNCHER_BLOCKS and held == [True] * len(LAUNCHER_BLOCKS) + [False]


@pytest.mark.parametrize("sig, returncode", [
    (signal.SIGUSR1, 0),                       # a picture of the blank display, then on
    (signal.SIGTERM, 128 + signal.SIGTERM),    # ends the tool before the program starts
])
# Run as an executable, env holds the signals back before the interpreter starts.
@pytest.mark.parametrize("direct", [False, True], ids=["by-python", "executable"])
def test_signal_right_after_start(tmp_path, sig, returncode, direct):
    picture = tmp_path / "now.svg"
    tool = start_tool(raw_writer(A), ["--svg", str(picture)], direct=direct,
                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True)
    try:
        wait_for(lambda: signal_blocked(tool.pid, sig) or tool.poll() is not None, timeout=5)
        tool.send_signal(sig)
        out, err = tool.communicate(timeout=30)
    finally:
        if tool.poll() is None:
            tool.kill()
    assert tool.returncode == returncode, err
    assert "Traceback" not in err
    if sig == signal.SIGUSR1:
        assert out.splitlines() == [line(A)]
    else:
        assert "SIGTERM" in err


@pytest.mark.parametrize("no_color", ["", "1"])
def test_unlit_segments_read_as_unlit(no_color):
    """Colour: unlit segments are faint dots, never bars; NO_COLOR: no colour at all."""
    env = {"NO_COLOR": no_color or ""}      # an empty NO_COLOR asks for nothing
    code, output = run_on_terminal(raw_writer(A, then="import sys; sys.exit(0)"), env=env)
    assert code == 0, output
    colours = re.findall(r"\x1b\[([0-9;]*)m", output)
    if no_color:
        assert set(colours) <= {"0"}, set(colours)
        assert "\u00b7" not in output
    else:
        assert "\x1b[2;90m\u00b7" in output
        assert not re.search(r"\x1b\[2;90m[^\x1b]*[_|]", output), "an unlit segment drawn as a bar"
    assert " _| " in visible(output)
