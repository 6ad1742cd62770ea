"""The storage folders that every init attempt makes sure of, and where the
user's Documents folder is looked up. No device is present: init fails after
the storage step, which is all these tests look at."""
import os

import pytest

from kvslif1_lite import kvengine
from support import NO_INTERFACE, init_report

STORAGE_ERROR = "Error: can't access the storage directory!"


def _tree(root):
    """Every folder and file below root, folders marked with a slash."""
    found = set()
    for folder, folders, files in os.walk(str(root)):
        relative = os.path.relpath(folder, str(root))
        for name in folders:
            found.add(os.path.normpath(os.path.join(relative, name)) + "/")
        for name in files:
            found.add(os.path.normpath(os.path.join(relative, name)))
    return found


def _init_output(capfd):
    assert kvengine().init() is False
    return capfd.readouterr().out


USER_DIRS = ".config/user-dirs.dirs"

# (files and folders before, environment, folders and files after); paths
# are relative to HOME, "{home}" in a value stands for it.
FOUND_CASES = {
    "documents-exists": (
        ["Documents/"], {},
        {"Documents/", "Documents/kvengine/", "Documents/kvengine/cfg/"}),
    "documents-missing": ([], {}, set()),
    "kvengine-present-cfg-missing": (
        ["Documents/kvengine/"], {},
        {"Documents/", "Documents/kvengine/", "Documents/kvengine/cfg/"}),
    "plain-file-named-kvengine": (
        ["Documents/kvengine"], {},
        {"Documents/", "Documents/kvengine"}),
    "user-dirs-relative-to-home": (
        ["Documents/", "Docs/", (USER_DIRS, '# comment\nXDG_DOCUMENTS_DIR="$HOME/Docs"\n')], {},
        {"Documents/", "Docs/", "Docs/kvengine/", "Docs/kvengine/cfg/", ".config/", USER_DIRS}),
    "user-dirs-absolute": (
        ["Papers/", (USER_DIRS, 'XDG_DOCUMENTS_DIR="{home}/Papers"\n')], {},
        {"Papers/", "Papers/kvengine/", "Papers/kvengine/cfg/", ".config/", USER_DIRS}),
    "user-dirs-names-missing-folder": (
        ["Documents/", (USER_DIRS, 'XDG_DOCUMENTS_DIR="$HOME/Nowhere"\n')], {},
        {"Documents/", ".config/", USER_DIRS}),
    "xdg-config-home": (
        ["Docs/", ("cfghome/user-dirs.dirs", 'XDG_DOCUMENTS_DIR="$HOME/Docs"\n')],
        {"XDG_CONFIG_HOME": "{home}/cfghome"},
        {"Docs/", "Docs/kvengine/", "Docs/kvengine/cfg/", "cfghome/", "cfghome/user-dirs.dirs"}),
    "home-with-trailing-slash": (
        ["Documents/"], {"HOME": "{home}/"},
        {"Documents/", "Documents/kvengine/", "Documents/kvengine/cfg/"}),
}


@pytest.mark.parametrize("before, environment, after", list(FOUND_CASES.values()),
                         ids=list(FOUND_CASES))
def test_storage_folders(no_devices, home, monkeypatch, capfd, before, environment, after):
    for entry in before:
        if isinstance(entry, tuple):
            path, content = entry
            (home / path).parent.mkdir(parents=True, exist_ok=True)
            (home / path).write_text(content.replace("{home}", str(home)))
        elif entry.endswith("/"):
            (home / entry).mkdir(parents=True)
        else:
            (home / entry).parent.mkdir(parents=True, exist_ok=True)
            (home / entry).write_text("not a folder")
    for name, value in environment.items():
        monkeypatch.setenv(name, value.replace("{home}", str(home)))
    assert _init_output(capfd) == init_report(NO_INTERFACE)
    assert _tree(home) == after


@pytest.mark.parametrize("home_value", [None, "", "home", "./home", "~"],
                         ids=["unset", "empty", "relative", "dot-relative", "tilde"])
def test_storage_directory_unavailable(no_devices, home, monkeypatch, capfd, home_value):
    # A Documents lookup needs an absolute HOME, whatever XDG says.
    (home / "Documents").mkdir()
    (home / "cfg").mkdir()
    (home / "cfg" / "user-dirs.dirs").write_text('XDG_DOCUMENTS_DIR="%s/Documents"\n' % home)
    monkeypatch.setenv("XDG_CONFIG_HOME", str(home / "cfg"))
    monkeypatch.chdir(home)
    if home_value is None:
        monkeypatch.delenv("HOME")
    else:
        monkeypatch.setenv("HOME", home_value)
    assert _init_output(capfd) == STORAGE_ERROR + init_report(NO_INTERFACE)
    assert _tree(home) == {"Documents/", "cfg/", "cfg/user-dirs.dirs"}


def test_storage_step_runs_on_every_attempt(no_devices, home, capfd):
    (home / "Documents").mkdir()
    engine = kvengine()
    assert engine.init() is False
    (home / "Documents" / "kvengine" / "cfg").rmdir()
    (home / "Documents" / "kvengine").rmdir()
    assert engine.init() is False
    assert (home / "Documents" / "kvengine" / "cfg").is_dir()
    assert STORAGE_ERROR not in capfd.readouterr().out
