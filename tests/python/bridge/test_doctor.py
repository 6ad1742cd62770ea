"""doctor: the boards this user can open, and the ports another program holds."""
import errno
import os
import socket
import subprocess
import sys

import pytest

from bridge_support import boards, environment  # noqa: F401
from slif1dash import doctor


def run_doctor(tmp_path, *args):
    return subprocess.run([sys.executable, "-m", "slif1dash", "doctor"] + list(args),
                          cwd=str(tmp_path), env=environment(), stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, universal_newlines=True, timeout=60)


def test_lists_the_boards_and_a_held_port(boards, tmp_path):
    boards.plug()
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as holder:
        holder.bind(("127.0.0.1", 0))
        held = holder.getsockname()[1]
        settings = tmp_path / "ports.toml"
        settings.write_text('[games]\nenabled = ["outgauge", "f1"]\n[games.outgauge]\nlisten = "127.0.0.1:%d"\n'
                            '[games.f1]\nlisten = "127.0.0.1:0"\n' % held)
        done = run_doctor(tmp_path, "--config", str(settings))
    lines = done.stdout.splitlines()
    assert "  /dev/hidraw0: can be opened" in lines
    outgauge = next(line for line in lines if line.lstrip().startswith("outgauge"))
    assert "127.0.0.1:%d" % held in outgauge and "held by %d (" % os.getpid() in outgauge
    assert any(line.lstrip().startswith("f1") and line.endswith("free") for line in lines)
    assert done.returncode == 1 and "1 problem found." in lines


def test_no_board(boards, tmp_path):
    done = run_doctor(tmp_path)
    assert "  none plugged in" in done.stdout.splitlines()


@pytest.mark.parametrize("code, words", [
    (errno.EACCES, ["permission denied", "udev", "70-slif1.rules", "replug"]),
    (errno.EPERM, ["permission denied"]),
    (errno.EBUSY, ["busy"]),
    (errno.ENOENT, ["went away"]),
])
def test_why_a_node_cannot_be_opened(code, words):
    text = doctor.explain_open_error(OSError(code, "x"))
    assert all(word in text for word in words), text
