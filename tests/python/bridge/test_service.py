"""slif1dash service install | uninstall | status, against a temporary home:
a systemd user unit checked by systemd-analyze, a stand-in systemctl that
records what it is asked, and the Windows Startup entry in a stand-in folder."""
import os
import re
import runpy
import shlex
import shutil
import stat
import subprocess
import sys

import pytest

from bridge_support import environment
from slif1dash import service
from slif1dash.__main__ import _parser

FAKE_SYSTEMCTL = """#!/bin/sh
echo "$*" >> "$SYSTEMCTL_LOG"
if [ "$2" = show-environment ] && [ -n "$NO_USER_MANAGER" ]; then
  echo "Failed to connect to bus: No medium found" >&2
  exit 1
fi
case "$2" in
  is-enabled) echo enabled ;;
  is-active) echo active ;;
esac
"""


class Home:
    """A home folder, with systemctl standing in for the user manager."""

    def __init__(self, root):
        self.root = root
        self.config = root / "config"
        self.unit = self.config / "systemd" / "user" / "slif1dash.service"
        self.log = root / "systemctl.log"
        bin_ = root / "bin"
        bin_.mkdir()
        systemctl = bin_ / "systemctl"
        systemctl.write_text(FAKE_SYSTEMCTL)
        systemctl.chmod(systemctl.stat().st_mode | stat.S_IXUSR)
        self.path = "%s%s%s" % (bin_, os.pathsep, os.environ.get("PATH", ""))

    def run(self, *words, cwd=None, **extra):
        env = environment(HOME=str(self.root), XDG_CONFIG_HOME=str(self.config),
                          PATH=self.path, SYSTEMCTL_LOG=str(self.log), **extra)
        return subprocess.run([sys.executable, "-m", "slif1dash", "service"] + list(words),
                              cwd=str(cwd or self.root), env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, universal_newlines=True, timeout=60)

    def asked(self):
        return self.log.read_text().splitlines() if self.log.exists() else []

    def exec_start(self):
        line = next(l for l in self.unit.read_text().splitlines() if l.startswith("ExecStart="))
        return [systemd_word(word) for word in shlex.split(line[len("ExecStart="):])]


def systemd_word(word):
    """systemd's reading of a word: "%%" and "$$" stand for one; a lone "%" is a
    specifier and a lone "$" a variable, which systemd would replace."""
    def one(match):
        assert len(match.group()) == 2, "systemd would substitute in %r" % word
        return match.group()[0]
    return re.sub(r"%%|\$\$|%|\$", one, word)


@pytest.fixture
def home(tmp_path):
    return Home(tmp_path)


def verify(unit):
    """systemd's own reading of the unit; called last, since without systemd
    it skips the test once everything else in it has passed."""
    analyze = shutil.which("systemd-analyze")
    if analyze is None:
        pytest.skip("systemd-analyze is missing (scripts/install-deps installs systemd): "
                    "the unit was written but not verified")
    done = subprocess.run([analyze, "--man=no", "verify", str(unit)], stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, universal_newlines=True, timeout=60)
    assert done.returncode == 0, done.stdout


def test_install_writes_an_enabled_unit_that_runs_the_bridge_with_its_options(home):
    settings = home.root / "my settings %i $HOME.toml"
    settings.write_text('[display]\nblank_after = 7.5\n')
    done = home.run("install", "--config", settings.name, "--game", "f1", "--shm-dir=shm")
    assert done.returncode == 0, done.stderr
    assert home.asked() == ["--user show-environment", "--user daemon-reload",
                            "--user enable slif1dash.service", "--user restart slif1dash.service"]
    # The command the unit runs: this Python, the bridge, the options with the
    # file made absolute. Run it to see that the bridge accepts them.
    command = home.exec_start()
    assert command[:3] == [sys.executable, "-m", "slif1dash"]
    assert command[3:] == ["--config", str(settings), "--game", "f1",
                           "--shm-dir=%s" % (home.root / "shm")]
    printed = subprocess.run(command + ["--print-config"], env=environment(),
                             stdout=subprocess.PIPE, universal_newlines=True, timeout=60)
    assert 'blank_after = 7.5' in printed.stdout
    assert "journalctl --user -u slif1dash" in done.stdout
    verify(home.unit)


def test_a_second_install_replaces_the_first(home):
    assert home.run("install", "--game", "f1").returncode == 0
    done = home.run("install", "--game", "forza", "--verbose")
    assert done.returncode == 0 and "replaced" in done.stdout
    assert os.listdir(str(home.unit.parent)) == ["slif1dash.service"]
    assert home.exec_start()[3:] == ["--game", "forza", "--verbose"]
    verify(home.unit)


@pytest.mark.parametrize("options, words", [
    (["--game", "nosuchgame"], ["invalid choice"]),
    (["--bogus"], ["unrecognized", "--bogus"]),
    (["--replay", "lap.rec"], ["--replay", "not for a service"]),
    (["--print-config"], ["not for a service"]),
    (["--config", "missing.toml"], ["cannot read config file", "missing.toml"]),
])
def test_options_the_bridge_would_refuse_change_nothing(home, options, words):
    done = home.run("install", *options)
    assert done.returncode == 1
    assert all(word in done.stderr for word in words), done.stderr
    assert not home.config.exists() and home.asked() == []


@pytest.mark.parametrize("systemd, reason, asked", [
    # A session without a user manager (su, ssh, a container): systemctl is there.
    ("no user manager", "No medium found", ["--user show-environment"]),
    # No systemd at all.
    ("absent", "systemctl: command not found", []),
])
def test_without_a_user_manager_it_says_so_and_changes_nothing(home, systemd, reason, asked):
    if systemd == "absent":
        home.path = str(home.root / "empty")
    done = home.run("install", "--game", "f1", NO_USER_MANAGER="1")
    assert done.returncode == 1
    assert "no systemd user manager" in done.stderr and "nothing was changed" in done.stderr
    assert reason in done.stderr
    assert not home.config.exists()
    assert home.asked() == asked


def test_status_and_uninstall(home):
    done = home.run("status")
    assert done.returncode == 1 and "not installed" in done.stdout
    home.run("install", "--game", "f1")
    done = home.run("status")
    assert done.returncode == 0
    assert "enabled: enabled" in done.stdout and "active: active" in done.stdout
    assert "-m slif1dash --game f1" in done.stdout
    home.log.unlink()
    done = home.run("uninstall")
    assert done.returncode == 0 and not home.unit.exists()
    assert home.asked() == ["--user disable --now slif1dash.service", "--user daemon-reload"]
    done = home.run("uninstall")
    assert done.returncode == 0 and "not installed" in done.stdout


def test_a_command_without_its_word_is_refused(home):
    for words in ([], ["start"], ["status", "--game", "f1"]):
        done = home.run(*words)
        assert done.returncode == 2 and "usage:" in done.stderr, words
    assert home.asked() == []


# -- Windows: the Startup folder, here a stand-in ----------------------------------

PYTHONW = "C:\\Users\\racer\\slif1\\Scripts\\pythonw.exe"


def startup(tmp_path):
    return service.StartupFolder(folder=str(tmp_path / "Startup"), python=PYTHONW,
                                 log_folder=str(tmp_path / "data"))


def launched(entry, monkeypatch):
    """What the Startup script starts when Windows opens it at login."""
    calls = []
    monkeypatch.setattr(subprocess, "Popen", lambda *args, **kwargs: calls.append((args, kwargs)))
    runpy.run_path(entry.path)
    assert len(calls) == 1
    (command,), kwargs = calls[0]
    return command, kwargs


def test_startup_entry_starts_the_bridge_windowless_with_a_log_file(tmp_path, monkeypatch):
    monkeypatch.setenv("PYTHONPATH", "C:\\extra")
    entry = startup(tmp_path)
    said = []
    assert entry.install(["--game", "f1"], said.append) == 0
    command, kwargs = launched(entry, monkeypatch)
    log = str(tmp_path / "data" / "slif1dash.log")
    assert command == [PYTHONW, "-m", "slif1dash", "--game", "f1", "--log-file", log]
    assert kwargs["env"]["PYTHONPATH"] == "C:\\extra"
    assert kwargs["stdout"] == kwargs["stderr"] == subprocess.DEVNULL
    assert kwargs["creationflags"] == getattr(subprocess, "CREATE_NO_WINDOW", 0)
    _parser().parse_args(command[3:])  # the bridge takes every option
    assert log in said[0]


def test_a_second_startup_install_replaces_the_first(tmp_path, monkeypatch):
    entry = startup(tmp_path)
    entry.install(["--game", "f1"], lambda text: None)
    entry.install(["--game", "forza", "--log-file", "D:\\mine.log"], lambda text: None)
    assert os.listdir(str(tmp_path / "Startup")) == ["slif1dash.pyw"]
    command, _ = launched(entry, monkeypatch)
    assert command[3:] == ["--game", "forza", "--log-file", "D:\\mine.log"]


def test_startup_status_and_uninstall(tmp_path):
    entry = startup(tmp_path)
    said = []
    assert entry.status(said.append) == 1 and "not installed" in said[-1]
    entry.install([], said.append)
    assert entry.status(said.append) == 0
    assert entry.uninstall(said.append) == 0
    assert os.listdir(str(tmp_path / "Startup")) == []
    assert entry.uninstall(said.append) == 0 and "not installed" in said[-1]


@pytest.mark.parametrize("files, running, expected", [
    (["python.exe", "pythonw.exe"], "python.exe", "pythonw.exe"),
    (["python.exe"], "python.exe", "python.exe"),  # no windowless twin: the same one
    (["python3"], "python3", "python3"),
])
def test_the_windowless_python_beside_the_running_one(tmp_path, files, running, expected):
    for name in files:
        (tmp_path / name).write_text("")
    assert service.windowless_python(str(tmp_path / running)) == str(tmp_path / expected)


@pytest.mark.parametrize("earlier, rotated", [
    (0, False),
    (1 << 20, True),     # a full file: moved aside to .1, the new messages in a new one
])
def test_the_log_file_receives_the_messages_and_rotates(tmp_path, earlier, rotated):
    log = tmp_path / "data" / "slif1dash.log"
    if earlier:
        log.parent.mkdir()
        log.write_text("x" * earlier)
    done = subprocess.run([sys.executable, "-m", "slif1dash", "--log-file", str(log),
                           "--config", str(tmp_path / "missing.toml")],
                          env=environment(), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True, timeout=60)
    assert done.returncode == 1
    assert "cannot read config file" in log.read_text()
    older = tmp_path / "data" / "slif1dash.log.1"
    assert older.exists() == rotated
    if rotated:
        assert older.read_text() == "x" * earlier and log.stat().st_size < 1000
