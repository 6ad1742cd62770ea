"""The settings as the page edits them: a JSON document shaped like the
config file, checked by the same rules as the file, and written back whole
and atomically, with a backup of the file it replaces.

The document is the config file as --print-config writes it, read back:
one writer and one set of rules serve the file and the page.
"""

import os
import stat
import tempfile
from dataclasses import replace
from typing import Any, Dict, Optional

from .. import config, games, policy, settings as schema
from ..config import Settings

# The tables the page edits; [games] (ports, which games) and [ui] change
# with a restart.
EDITABLE = ("display", "rpm", "warnings", "flash", "cars")


class Rejected(Exception):
    """A document the settings rules refuse; key is the dotted key at fault."""

    def __init__(self, key: str, message: str) -> None:
        super().__init__(key, message)
        self.key = key
        self.message = message


def document(settings: Settings) -> Dict[str, Any]:
    """The editable tables of the settings, as the config file holds them."""
    loads, _ = config._toml_loads()
    data = loads(config.dumps(settings))
    return {name: data[name] for name in EDITABLE if name in data}


def choices() -> Dict[str, Any]:
    """What the editor's lists offer, and each game's name as the page shows it."""
    return {"panels": list(policy.PANELS), "warnings": list(policy.WARNINGS),
            "speed_units": list(schema.SPEED_UNITS), "rev_lights": list(schema.REV_LIGHTS),
            "games": {name: entry.title for name, entry in games.FORMATS.items()}}


def parse(saved: Settings, data: Any) -> Settings:
    """The settings a document asks for. The tables it gives replace the saved
    ones whole (a key left out takes its default); [games] and [ui] stay as
    saved."""
    if not isinstance(data, dict):
        raise Rejected("", "the settings must be a JSON object of tables")
    for name in data:
        if name not in EDITABLE:
            raise Rejected(str(name), "not a table the page edits (these are: %s)"
                           % ", ".join(EDITABLE))
    base = replace(config.defaults(), listen=dict(saved.listen), enabled=saved.enabled,
                   ui_listen=saved.ui_listen)
    try:
        return config.validate(base, data)
    except config.KeyProblem as problem:
        raise Rejected(problem.key, problem.message) from None
    except (TypeError, ValueError, AttributeError) as error:
        raise Rejected("", "unusable settings (%s)" % error) from None


def save(path: str, settings: Settings) -> Optional[str]:
    """Writes the settings to the config file at path; returns the backup's
    path (None when there was no file). The new file is read back: where it
    would not load to the same settings, the old file is put back and
    ConfigError raised. OSError is the caller's."""
    target = os.path.realpath(path)
    try:
        with open(target, "rb") as old:
            previous = old.read()
        mode = stat.S_IMODE(os.stat(target).st_mode)
    except FileNotFoundError:
        previous, mode = None, 0o644
    backup = None
    if previous is not None:
        backup = target + ".bak"
        _replace(backup, previous, mode)
    _replace(target, config.dumps(settings).encode("utf-8"), mode)
    try:
        again = config.load(target)  # type: Any
    except config.ConfigError as error:
        again = error
    if again != settings:
        if previous is not None:
            _replace(target, previous, mode)
        raise config.ConfigError("the written file did not read back to the same settings "
                                 "(%s); the old file is back" % again)
    return backup


def _replace(path: str, data: bytes, mode: int) -> None:
    """path holds data afterwards, or what it held before: never a mix."""
    folder, name = os.path.split(path)
    handle, temporary = tempfile.mkstemp(prefix="." + name + "-", suffix=".tmp", dir=folder)
    try:
        with os.fdopen(handle, "wb") as stream:
            stream.write(data)
            stream.flush()
            os.fsync(stream.fileno())
        os.chmod(temporary, mode)
        os.replace(temporary, path)
    except BaseException:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        raise
    try:
        directory = os.open(folder, os.O_RDONLY)
    except OSError:
        return  # not on this system (Windows): the rename is what counts
    try:
        os.fsync(directory)
    except OSError:
        pass
    finally:
        os.close(directory)
