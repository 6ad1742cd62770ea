"""doctor: each finding, problems marked with their next step; the boards this
user can open with their identity and firmware, the ports another program
holds, and a port several games share, which is not a problem."""
import errno
import os
import socket
import subprocess
import sys
import types

import pytest

from bridge_support import boards, environment, free_port, start_bridge  # noqa: F401
from slif1dash import doctor, games


def run_doctor(tmp_path, *args):
    return subprocess.run([sys.executable, "-m", "slif1dash", "doctor"] + list(args),
                          cwd=str(tmp_path), env=environment(), stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, universal_newlines=True, timeout=60)


def problems(lines):
    return [line for line in lines if line.lstrip().startswith(doctor.MARK)]


def ports_config(tmp_path, ports):
    """A config enabling {game: port} on the loopback interface."""
    settings = tmp_path / "ports.toml"
    settings.write_text('[games]\nenabled = [%s]\n' % ", ".join('"%s"' % g for g in ports)
                        + "".join('[games.%s]\nlisten = "127.0.0.1:%d"\n' % item
                                  for item in ports.items()))
    return str(settings)


def test_a_board_with_its_identity_and_a_held_port(boards, tmp_path):
    boards.plug(serial="A1B2")
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as holder:
        holder.bind(("127.0.0.1", 0))
        held = holder.getsockname()[1]
        done = run_doctor(tmp_path, "--config", ports_config(tmp_path, {"outgauge": held,
                                                                         "f1": free_port()}))
    lines = done.stdout.splitlines()
    assert "  /dev/hidraw0 (KVE100221A1B2964, firmware 1.00): can be opened" in lines
    [problem] = problems(lines)
    assert "outgauge 127.0.0.1:%d" % held in problem and "held by %d (" % os.getpid() in problem
    following = lines[lines.index(problem) + 1]
    assert following.startswith("    next: ") and "[games.outgauge]" in following
    assert any(line.lstrip().startswith("f1 ") and line.endswith("free") for line in lines)
    assert done.returncode == 1 and "1 problem found" in lines[-1]


def test_no_board_says_what_to_check(boards, tmp_path):
    done = run_doctor(tmp_path, "--config", ports_config(tmp_path, {"f1": free_port()}))
    lines = done.stdout.splitlines()
    [problem] = problems(lines)
    assert "none plugged in" in problem
    next_step = lines[lines.index(problem) + 1]
    for word in ("cable", "hub", "lsusb", "1dd2:1110"):
        assert word in next_step
    assert done.returncode == 1


def test_a_port_shared_by_games_is_explained_not_counted(boards, tmp_path):
    boards.plug()
    port = free_port()
    done = run_doctor(tmp_path, "--config", ports_config(tmp_path, {"f1": port,
                                                                     "codemasters": port}))
    lines = done.stdout.splitlines()
    assert problems(lines) == [] and done.returncode == 0, done.stdout
    [shared] = [line for line in lines if ":%d" % port in line]
    assert "codemasters, f1" in shared and "shared by 2 games" in shared
    assert lines[-1] == "No problem found."


def test_a_held_port_shared_by_games_is_one_problem(boards, tmp_path):
    boards.plug()
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as holder:
        holder.bind(("127.0.0.1", 0))
        held = holder.getsockname()[1]
        done = run_doctor(tmp_path, "--config", ports_config(tmp_path, {"f1": held,
                                                                         "codemasters": held}))
    assert len(problems(done.stdout.splitlines())) == 1, done.stdout


# -- the boards' findings, on stand-in nodes ------------------------------------------

@pytest.fixture
def node(tmp_path, monkeypatch):
    """A stand-in hidraw node (a plain file) whose board has a USB device in a
    stand-in sysfs: usb/ (serial, bcdDevice) above usb/1-1:1.0/hid."""
    usb = tmp_path / "usb"
    hid = usb / "1-1:1.0" / "0003:1DD2:1110.0001"
    hid.mkdir(parents=True)
    (usb / "serial").write_text("C3D4\n")
    (usb / "bcdDevice").write_text("0102\n")
    path = tmp_path / "hidraw7"
    path.write_bytes(b"")
    monkeypatch.setattr(doctor, "slif1_nodes", lambda: {str(path): str(hid)})
    return str(path)


@pytest.mark.parametrize("code, words", [
    (errno.EACCES, ["permission denied", "slif1dash udev-rules | sudo sh", "replug",
                    "plugdev"]),
    (errno.EPERM, ["permission denied", "udev-rules"]),
    (errno.EBUSY, ["busy", "close the other program"]),
    (errno.ENOENT, ["went away", "plug the board back in"]),
    (errno.EIO, ["replug"]),
])
def test_a_node_that_cannot_be_opened(node, monkeypatch, code, words):
    def refuse(path, flags):
        raise OSError(code, os.strerror(code), path)
    monkeypatch.setattr(doctor.os, "open", refuse)
    [finding] = doctor.check_nodes()
    assert finding.problem and finding.subject == "%s (KVE100221C3D4964, firmware 1.02)" % node
    said = finding.text + " " + finding.next_step
    assert all(word in said for word in words), said


HOLD = "import sys; f = open(sys.argv[-1]); print('open', flush=True); sys.stdin.read()"


@pytest.mark.parametrize("as_bridge", [False, True])
def test_a_node_open_in_another_program(node, tmp_path, as_bridge):
    if as_bridge:
        # Run as the console script the install makes, .../bin/slif1dash.
        script = tmp_path / "bin" / "slif1dash"
        script.parent.mkdir()
        script.write_text(HOLD)
        command = [sys.executable, str(script), node]
    else:
        command = [sys.executable, "-c", HOLD, node]
    holder = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              universal_newlines=True)
    try:
        assert holder.stdout.readline() == "open\n"
        [finding] = doctor.check_nodes()
    finally:
        holder.stdin.close()
        holder.wait(timeout=30)
    if as_bridge:
        assert not finding.problem
        assert "driven by a running slif1dash (pid %d)" % holder.pid in finding.text
    else:
        assert finding.problem and "busy: also open in %d (python" % holder.pid in finding.text
        assert "close that program" in finding.next_step


@pytest.mark.parametrize("words, bridge", [
    (["/usr/bin/python3", "-m", "slif1dash", "--game", "f1"], True),      # the service
    (["/usr/bin/python3", "-u", "-m", "slif1dash"], True),
    (["/home/racer/slif1/bin/python", "/home/racer/slif1/bin/slif1dash"], True),
    (["/home/racer/slif1/bin/slif1dash", "--ui"], True),
    (["/usr/bin/python3", "-m", "slif1dash.recordings.generate"], False),
    (["/usr/bin/python3", "telemetry.py", "--name", "slif1dash"], False),
    (["/usr/bin/another-dashboard"], False),
    ([], False),
])
def test_runs_the_bridge(words, bridge):
    assert doctor.runs_the_bridge(words) == bridge


def test_a_port_a_running_bridge_receives_on_is_no_problem(boards, start_bridge, tmp_path):
    boards.plug()
    bridge = start_bridge("--game", "outgauge")
    bridge.wait_for_line("listening on 127.0.0.1:%d" % bridge.port)
    done = run_doctor(tmp_path, "--config", ports_config(tmp_path, {"outgauge": bridge.port}))
    lines = done.stdout.splitlines()
    assert problems(lines) == [] and done.returncode == 0, done.stdout
    assert "  outgauge 127.0.0.1:%d: received by a running slif1dash (pid %d)" \
        % (bridge.port, bridge.process.pid) in lines


@pytest.mark.parametrize("files, expected", [
    ({"serial": "A1B2\n", "bcdDevice": "0100\n"}, "KVE100221A1B2964, firmware 1.00"),
    ({"serial": "A1B2\n", "bcdDevice": "1a05\n"}, "KVE100221A1B2964, firmware 1a.05"),
    ({"bcdDevice": "0100\n"}, "firmware 1.00"),
    ({"serial": "A1B2\n", "bcdDevice": "zz\n"}, "KVE100221A1B2964"),
    ({}, ""),
])
def test_describe_board(tmp_path, files, expected):
    hid = tmp_path / "usb" / "intf" / "hid"
    hid.mkdir(parents=True)
    for name, text in files.items():
        (tmp_path / "usb" / name).write_text(text)
    assert doctor.describe_board(str(hid)) == expected


def test_a_board_on_usb_without_a_hidraw_node(tmp_path, monkeypatch):
    devices = tmp_path / "devices"
    for name, ids in (("1-1", ("1dd2", "1110")), ("1-2", ("046d", "c52b")), ("usb1", None)):
        (devices / name).mkdir(parents=True)
        if ids:
            (devices / name / "idVendor").write_text(ids[0] + "\n")
            (devices / name / "idProduct").write_text(ids[1] + "\n")
    monkeypatch.setattr(doctor, "USB_DEVICES", str(devices))
    monkeypatch.setattr(doctor, "slif1_nodes", lambda: {})
    [finding] = doctor.check_nodes()
    assert finding.problem and "on USB (1-1) but without a hidraw node" in finding.text


# -- a source read another way: its registry entry's own check ----------------------

def test_a_polled_game_reports_through_its_entry(monkeypatch, capsys):
    zeroed = types.SimpleNamespace(
        name="polled", port=None,
        doctor=lambda: doctor.Finding("polled", "the map is all zeros: no game writes it", True,
                                      "start the game, or its bridge inside the prefix"))
    quiet = types.SimpleNamespace(name="quiet", port=None)
    monkeypatch.setattr(games, "FORMATS", dict(games.FORMATS, polled=zeroed, quiet=quiet))
    found = doctor.check_other_sources(["f1", "polled", "quiet"])
    assert [f.subject for f in found] == ["polled", "quiet"]
    assert found[0].problem and not found[1].problem
    assert doctor.report([("Other telemetry sources:", found)]) == 1
    out = capsys.readouterr().out.splitlines()
    assert out[1] == "  PROBLEM polled: the map is all zeros: no game writes it"
    assert out[2] == "    next: start the game, or its bridge inside the prefix"


# -- games read from shared memory: the files a Linux bridge program makes -------------

AC_FILES = ("acpmf_physics", "acpmf_graphics", "acpmf_static")


@pytest.mark.parametrize("files, problem, words", [
    ({}, False, ["ac: not running"]),
    # Made ahead of the game, zeroed: no game writes them.
    ({name: 2048 for name in AC_FILES}, False, ["ac: no game running (zeroed"]),
    ({"acpmf_physics": 2048, "acpmf_graphics": 100, "acpmf_static": 2048}, True,
     ["acpmf_graphics", "100 bytes", "1588"]),
])
def test_shared_memory_files(tmp_path, files, problem, words):
    for name, size in files.items():
        (tmp_path / name).write_bytes(bytes(size))
    findings = doctor.check_shared_memory(["ac"], str(tmp_path))
    assert any(f.problem for f in findings) == problem
    said = " ".join("%s: %s %s" % (f.subject, f.text, f.next_step) for f in findings)
    assert all(word in said for word in words), said


def test_shared_memory_in_the_report(tmp_path):
    for name in AC_FILES:
        (tmp_path / name).write_bytes(bytes(2048))
    settings = tmp_path / "ac.toml"
    settings.write_text('[games]\nenabled = ["ac"]\n')
    done = run_doctor(tmp_path, "--config", str(settings), "--shm-dir", str(tmp_path))
    assert "  ac: no game running (zeroed" in done.stdout, done.stdout


# -- elsewhere than Linux: the module is asked for the first board -------------------

class StandInEngine:
    """kvslif1_lite.kvengine as the doctor sees it: init's answer, then the info."""
    answer = True

    def init(self):
        if isinstance(StandInEngine.answer, Exception):
            raise StandInEngine.answer
        return StandInEngine.answer

    def get_device_info(self, key):
        return {"device path": "\\\\?\\hid#vid_1dd2&pid_1110#7&2f3a&0&0000",
                "serial number": "KVE100221A1B2964", "firmware": "1.02"}[key]


@pytest.mark.parametrize("answer, problem, words", [
    (True, False, ["vid_1dd2&pid_1110", "KVE100221A1B2964, firmware 1.02: can be opened"]),
    (False, True, ["none could be opened", "cable", "no other program"]),
    (RuntimeError("internal"), True, ["the module failed: internal", "replug"]),
    (None, True, ["cannot be loaded", "reinstall"]),      # no module for this Python
])
def test_the_module_asked_for_a_board(monkeypatch, answer, problem, words):
    if answer is None:
        monkeypatch.setitem(sys.modules, "kvslif1_lite", None)    # import fails
    else:
        monkeypatch.setattr(StandInEngine, "answer", answer)
        monkeypatch.setitem(sys.modules, "kvslif1_lite",
                            types.SimpleNamespace(kvengine=StandInEngine))
    [finding] = doctor.check_module()
    assert finding.problem == problem
    said = "%s: %s %s" % (finding.subject, finding.text, finding.next_step)
    assert all(word in said for word in words), said
    assert not problem or finding.next_step


def test_a_board_a_running_bridge_holds_is_no_problem(monkeypatch, tmp_path):
    """Elsewhere than Linux the module cannot open a board a bridge drives:
    the bridge's board lock says which."""
    env = environment(XDG_RUNTIME_DIR=str(tmp_path))
    monkeypatch.setenv("XDG_RUNTIME_DIR", str(tmp_path))
    monkeypatch.setattr(StandInEngine, "answer", False)
    monkeypatch.setitem(sys.modules, "kvslif1_lite", types.SimpleNamespace(kvengine=StandInEngine))
    [free] = doctor.check_module()                       # no bridge
    assert free.problem
    holder = subprocess.Popen(
        [sys.executable, "-c", "import sys; from slif1dash.board import BoardLock; "
                               "lock = BoardLock('KVE100221A1B2964'); lock.acquire(); "
                               "print('held', flush=True); sys.stdin.read()"],
        env=env, stdin=subprocess.PIPE,
        stdout=subprocess.PIPE, universal_newlines=True)
    try:
        assert holder.stdout.readline() == "held\n"
        [driven] = doctor.check_module()
        [after] = doctor.check_module()                  # the doctor's look took nothing
    finally:
        holder.stdin.close()
        holder.wait(timeout=30)
    assert driven == after
    assert not driven.problem and driven.subject == "KVE100221A1B2964"
    assert "driven by a running slif1dash (pid %d)" % holder.pid in driven.text
    [free] = doctor.check_module()                       # its lock file left behind
    assert free.problem
