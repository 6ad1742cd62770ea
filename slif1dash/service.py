"""slif1dash service install [OPTIONS] | uninstall | status: the bridge
started with the user's session, with the bridge's own options.

Linux: a systemd user unit, enabled, whose output goes to the journal.
Windows: a script in the user's Startup folder that starts the bridge with
pythonw (no console window), writing to a rotating log file in the data
folder. There is one entry of each kind, always under the same name, so a
second install replaces the first.
"""

import argparse
import os
import subprocess
import sys
from typing import Callable, List, Optional, Sequence, Tuple

from . import config

PROG = "slif1dash service"
UNIT = "slif1dash.service"
STARTUP_ENTRY = "slif1dash.pyw"
LOG_NAME = "slif1dash.log"

# Options whose value is a file: made absolute, since a service starts
# elsewhere than the folder the install ran in.
PATH_OPTIONS = ("--config", "--record", "--log-file", "--shm-dir")
# What makes no sense for a bridge started at every login.
REFUSED = {"--replay": "plays a recording once and exits",
           "--print-config": "prints the settings and exits",
           "--version": "prints the version and exits"}


class ServiceError(Exception):
    """Said to the user as it is; nothing was changed."""


# -- the bridge's options -----------------------------------------------------

def bridge_options(options: Sequence[str], cwd: str) -> List[str]:
    """The options checked as the bridge would, with file paths made absolute.

    Raises ServiceError when the bridge would refuse them, or when the config
    file named cannot be read: better now than silently at every login.
    """
    from .__main__ import _parser  # the bridge's own parser, so both agree
    for option in options:
        name = option.split("=", 1)[0]
        if name in REFUSED:
            raise ServiceError("%s %s: not for a service" % (name, REFUSED[name]))
    parser = _parser()

    def refuse(message: str) -> None:
        raise ServiceError(message)
    parser.error = refuse  # type: ignore[assignment]  # report, do not exit
    try:
        args = parser.parse_args(list(options))
    except SystemExit:  # --help, printed
        raise ServiceError("")
    if args.config is not None:
        try:
            config.load(_absolute(args.config, cwd))
        except config.ConfigError as error:
            raise ServiceError(str(error))

    result = []
    pending = None  # type: Optional[str]
    for option in options:
        if pending is not None:
            result.append(_absolute(option, cwd))
            pending = None
            continue
        name, equals, value = option.partition("=")
        if name in PATH_OPTIONS and equals:
            result.append("%s=%s" % (name, _absolute(value, cwd)))
            continue
        if option in PATH_OPTIONS:
            pending = option
        result.append(option)
    return result


def _absolute(path: str, cwd: str) -> str:
    return os.path.normpath(os.path.join(cwd, os.path.expanduser(path)))


def _environment() -> List[Tuple[str, str]]:
    """What the bridge needs from this environment to find its modules."""
    return [("PYTHONPATH", os.environ["PYTHONPATH"])] if os.environ.get("PYTHONPATH") else []


# -- Linux: a systemd user unit -------------------------------------------------

Run = Callable[[List[str]], Tuple[int, str]]


def _run(command: List[str]) -> Tuple[int, str]:
    try:
        done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              universal_newlines=True, errors="replace", timeout=60)
    except FileNotFoundError:
        return 127, "%s: command not found" % command[0]
    except (OSError, subprocess.SubprocessError) as error:
        return 1, str(error)
    return done.returncode, done.stdout.strip()


def _unit_word(word: str) -> str:
    """One word of ExecStart, quoted as systemd reads it."""
    word = word.replace("%", "%%").replace("$", "$$")
    if word and not any(c in word for c in ' \t"\'\\;'):
        return word
    return '"%s"' % word.replace("\\", "\\\\").replace('"', '\\"')


class SystemdUser:
    """The unit in $XDG_CONFIG_HOME/systemd/user, driven with systemctl --user."""

    def __init__(self, run: Run = _run, python: str = sys.executable) -> None:
        self._run = run
        self._python = python
        base = os.environ.get("XDG_CONFIG_HOME") or os.path.join(os.path.expanduser("~"),
                                                                 ".config")
        self.path = os.path.join(base, "systemd", "user", UNIT)

    def _systemctl(self, *words: str) -> Tuple[int, str]:
        return self._run(["systemctl", "--user"] + list(words))

    def _check_session(self) -> None:
        code, text = self._systemctl("show-environment")
        if code != 0:
            reason = text.splitlines()[-1] if text else "exit status %d" % code
            raise ServiceError(
                "this session has no systemd user manager (systemctl --user: %s), so the "
                "bridge cannot be started with it from here; nothing was changed. Start "
                "slif1dash from your desktop's autostart settings instead." % reason)

    def unit_text(self, options: Sequence[str]) -> str:
        command = " ".join(_unit_word(w) for w in [self._python, "-m", "slif1dash"]
                           + list(options))
        environment = "".join('Environment=%s\n' % _unit_word("%s=%s" % pair)
                              for pair in _environment())
        return ("# Written by 'slif1dash service install'; 'slif1dash service uninstall'\n"
                "# removes it. Its messages: journalctl --user -u slif1dash\n"
                "[Unit]\n"
                "Description=slif1dash: racing-game telemetry on the SLI-F1\n"
                "\n"
                "[Service]\n"
                "ExecStart=%s\n"
                "Environment=PYTHONUNBUFFERED=1\n"
                "%s"
                "SyslogIdentifier=slif1dash\n"
                # A port held by a game that is still closing, a config being
                # edited: try again, without flooding the journal.
                "Restart=on-failure\n"
                "RestartSec=10\n"
                "\n"
                "[Install]\n"
                "WantedBy=default.target\n" % (command, environment))

    def install(self, options: Sequence[str], say: Callable[[str], None]) -> int:
        self._check_session()
        replacing = os.path.exists(self.path)
        os.makedirs(os.path.dirname(self.path), exist_ok=True)
        _write_whole(self.path, self.unit_text(options))
        say("%s %s" % ("replaced" if replacing else "wrote", self.path))
        for words in (["daemon-reload"], ["enable", UNIT], ["restart", UNIT]):
            code, text = self._systemctl(*words)
            if code != 0:
                say("systemctl --user %s failed: %s" % (" ".join(words), text or code))
                return 1
        say("enabled and started: the bridge now starts at login. Its messages: "
            "journalctl --user -u slif1dash -f. Without a login (a headless machine): "
            "loginctl enable-linger %s" % _user())
        return 0

    def uninstall(self, say: Callable[[str], None]) -> int:
        if not os.path.exists(self.path):
            say("not installed (no %s)" % self.path)
            return 0
        self._systemctl("disable", "--now", UNIT)  # may fail without a session: remove anyway
        os.remove(self.path)
        self._systemctl("daemon-reload")
        say("stopped, disabled and removed %s" % self.path)
        return 0

    def status(self, say: Callable[[str], None]) -> int:
        if not os.path.exists(self.path):
            say("not installed: 'slif1dash service install [OPTIONS]' starts the bridge at "
                "login")
            return 1
        say("installed: %s" % self.path)
        say("runs: %s" % _exec_line(self.path))
        for question in ("is-enabled", "is-active"):
            code, text = self._systemctl(question, UNIT)
            say("%s: %s" % (question[3:], text or ("yes" if code == 0 else "no")))
        say("its messages: journalctl --user -u slif1dash")
        return 0


def _exec_line(path: str) -> str:
    try:
        with open(path, encoding="utf-8", errors="replace") as unit:
            for line in unit:
                if line.startswith("ExecStart="):
                    return line[len("ExecStart="):].strip()
    except OSError as error:
        return "unreadable (%s)" % (error.strerror or error)
    return "?"


def _user() -> str:
    try:
        import getpass
        return getpass.getuser()
    except Exception:
        return "$USER"


def _write_whole(path: str, text: str) -> None:
    """Replaces path with text, never leaving half a file."""
    temporary = path + ".new"
    with open(temporary, "w", encoding="utf-8", newline="\n") as stream:
        stream.write(text)
    os.replace(temporary, path)


# -- Windows: the Startup folder ------------------------------------------------

def startup_folder() -> str:
    base = os.environ.get("APPDATA") or os.path.join(os.path.expanduser("~"), "AppData",
                                                      "Roaming")
    return os.path.join(base, "Microsoft", "Windows", "Start Menu", "Programs", "Startup")


def windowless_python(python: str = sys.executable) -> str:
    """pythonw.exe beside the running interpreter: the same Python, no console."""
    folder, name = os.path.split(python)
    candidate = os.path.join(folder, "pythonw" + os.path.splitext(name)[1])
    return candidate if os.path.exists(candidate) else python


class StartupFolder:
    """A .pyw script in the Startup folder. Windows opens it with pythonw at
    login; it starts the bridge with the Python it was installed from."""

    def __init__(self, folder: Optional[str] = None, python: Optional[str] = None,
                 log_folder: Optional[str] = None) -> None:
        self.path = os.path.join(folder or startup_folder(), STARTUP_ENTRY)
        self._python = python or windowless_python()
        self.log = os.path.join(log_folder or config.data_folder(), LOG_NAME)

    def script_text(self, options: Sequence[str]) -> str:
        options = list(options)
        if not any(o == "--log-file" or o.startswith("--log-file=") for o in options):
            options += ["--log-file", self.log]
        command = [self._python, "-m", "slif1dash"] + options
        return ("# Starts slif1dash at login, without a console window. Written by\n"
                "# 'slif1dash service install'; 'slif1dash service uninstall' removes it.\n"
                "import os\n"
                "import subprocess\n"
                "\n"
                "COMMAND = %r\n"
                "ENVIRONMENT = %r\n"
                "\n"
                "subprocess.Popen(COMMAND, env=dict(os.environ, **ENVIRONMENT),\n"
                "                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,\n"
                "                 stderr=subprocess.DEVNULL,\n"
                "                 creationflags=getattr(subprocess, 'CREATE_NO_WINDOW', 0))\n"
                % (command, dict(_environment())))

    def install(self, options: Sequence[str], say: Callable[[str], None]) -> int:
        replacing = os.path.exists(self.path)
        os.makedirs(os.path.dirname(self.path), exist_ok=True)
        _write_whole(self.path, self.script_text(options))
        say("%s %s: the bridge starts at your next login, with no window. Its messages: %s"
            % ("replaced" if replacing else "wrote", self.path, self.log))
        return 0

    def uninstall(self, say: Callable[[str], None]) -> int:
        if not os.path.exists(self.path):
            say("not installed (no %s)" % self.path)
            return 0
        os.remove(self.path)
        say("removed %s; a bridge started by it runs until you log out or end it" % self.path)
        return 0

    def status(self, say: Callable[[str], None]) -> int:
        if not os.path.exists(self.path):
            say("not installed: 'slif1dash service install [OPTIONS]' starts the bridge at "
                "login")
            return 1
        say("installed: %s" % self.path)
        say("its messages: %s" % self.log)
        return 0


# -- the command ----------------------------------------------------------------

def manager():
    if sys.platform == "win32":
        return StartupFolder()
    if sys.platform.startswith("linux"):
        return SystemdUser()
    raise ServiceError("starting with the session is done for Linux (systemd) and Windows "
                       "only; nothing was changed")


def _say(text: str) -> None:
    try:
        print(text, flush=True)
    except (OSError, ValueError):
        pass


def main(argv: Optional[List[str]] = None) -> int:
    argv = sys.argv[2:] if argv is None else list(argv)
    parser = argparse.ArgumentParser(
        prog=PROG, usage="%(prog)s install [OPTIONS] | uninstall | status",
        description="Starts the bridge with your session. 'install' takes the bridge's own "
                    "options (for example --config ~/slif1dash.toml --game f1) and replaces "
                    "an earlier install; 'uninstall' stops the bridge and removes it; "
                    "'status' says whether it is installed and running.")
    parser.add_argument("command", choices=("install", "uninstall", "status"))
    # The bridge's options are its own parser's to read, not this one's.
    args = parser.parse_args(argv[:1])
    if args.command != "install" and argv[1:]:
        parser.error("%s takes no options" % args.command)
    try:
        target = manager()
        if args.command == "install":
            return target.install(bridge_options(argv[1:], os.getcwd()), _say)
        if args.command == "uninstall":
            return target.uninstall(_say)
        return target.status(_say)
    except ServiceError as error:
        if str(error):
            print("%s: %s" % (PROG, error), file=sys.stderr)
        return 1
    except OSError as error:
        print("%s: %s: %s" % (PROG, getattr(error, "filename", "") or "",
                              error.strerror or error), file=sys.stderr)
        return 1
