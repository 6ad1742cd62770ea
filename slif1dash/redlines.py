"""The store of learned redlines: per car, the redline the learner found,
kept across sessions and shared by every bridge of this user.

The file is JSON: {"version": 1, "redlines": {"outgauge/XRT": 7540.0}},
cars in the order they were last learned, the most recent last. Saving
reads what is on disk, merges (the higher redline of a car wins), writes a
new file and renames it over the old one, all under a lock on a file beside
it: bridges sharing the file lose no car, and a crash mid-write leaves the
old file or the new one, never a mix. A damaged file costs only the learned
values: it is set aside under a new name and the bridge starts without them.
"""

import collections
import errno
import json
import math
import os
import sys
import tempfile
import time
from typing import Dict, Iterable, Optional, Tuple

VERSION = 1
# Enough for every car a racer drives; what a stream of odd datagrams could
# invent beyond it goes, oldest learned first.
MOST_CARS = 2000
HIGHEST_RPM = 25000.0


class Damaged(Exception):
    """The file holds something other than learned redlines."""


def data_folder() -> str:
    """Where the bridge keeps what it learns about this user's cars."""
    if sys.platform == "win32":
        base = os.environ.get("APPDATA") or os.path.join(os.path.expanduser("~"), "AppData",
                                                          "Roaming")
    else:
        base = os.environ.get("XDG_DATA_HOME") or os.path.join(
            os.path.expanduser("~"), ".local", "share")
    return os.path.join(base, "slif1dash")


def default_path() -> str:
    return os.path.join(data_folder(), "redlines.json")


def decode(raw: bytes) -> "collections.OrderedDict[str, float]":
    """The redlines a file holds, in its order; Damaged for anything else."""
    try:
        data = json.loads(raw.decode("utf-8"))
    except (ValueError, RecursionError, MemoryError) as error:
        raise Damaged(str(error) or type(error).__name__) from None
    if not isinstance(data, dict) or not isinstance(data.get("redlines"), dict):
        raise Damaged("no table of redlines")
    values = collections.OrderedDict()  # type: collections.OrderedDict[str, float]
    for car, rpm in data["redlines"].items():
        if isinstance(rpm, bool) or not isinstance(rpm, (int, float)):
            raise Damaged("the redline of %r is not a number" % car)
        try:
            rpm = float(rpm)
        except OverflowError:
            raise Damaged("the redline of %r is too large" % car) from None
        if not (math.isfinite(rpm) and 0 < rpm <= HIGHEST_RPM):
            raise Damaged("the redline of %r is not an engine speed" % car)
        values[car] = rpm
    return values


def merge(disk: "collections.OrderedDict[str, float]", learned: Dict[str, float],
          most: int = MOST_CARS) -> "collections.OrderedDict[str, float]":
    """What is on disk with this session's learning (in learning order) on
    top: the higher redline of a car wins, a car learned now moves last, and
    the oldest go beyond `most` cars."""
    merged = collections.OrderedDict(disk)
    for car, rpm in learned.items():
        known = merged.pop(car, None)
        merged[car] = rpm if known is None else max(known, rpm)
    while len(merged) > most:
        merged.popitem(last=False)
    return merged


class _Lock:
    """An exclusive lock on a file beside the store, held while it lives."""

    def __init__(self, path: str) -> None:
        self._file = open(path, "a+b")
        try:
            if sys.platform == "win32":
                import msvcrt
                self._file.seek(0)
                while True:
                    try:
                        msvcrt.locking(self._file.fileno(), msvcrt.LK_LOCK, 1)
                        break
                    except OSError as error:
                        # LK_LOCK gives up after 10 tries a second apart; keep waiting.
                        if error.errno != errno.EDEADLOCK:
                            raise
            else:
                import fcntl
                fcntl.flock(self._file.fileno(), fcntl.LOCK_EX)
        except BaseException:
            self._file.close()
            raise

    def __enter__(self) -> "_Lock":
        return self

    def __exit__(self, *exc) -> None:
        try:
            if sys.platform == "win32":
                import msvcrt
                self._file.seek(0)
                msvcrt.locking(self._file.fileno(), msvcrt.LK_UNLCK, 1)
        finally:
            self._file.close()    # closing releases flock


def _aside_name(path: str) -> str:
    return "%s.damaged-%s" % (path, time.strftime("%Y%m%d-%H%M%S"))


def _set_aside(path: str, why: str) -> str:
    """Renames a damaged file out of the way; the message to show."""
    aside = _aside_name(path)
    try:
        with _Lock(path + ".lock"):
            # Another bridge may have mended it meanwhile.
            try:
                with open(path, "rb") as stream:
                    decode(stream.read())
                return "the learned redlines in %s were damaged (%s)" % (path, why)
            except (OSError, Damaged):
                pass
            os.replace(path, aside)
    except OSError as error:
        return ("the learned redlines in %s are damaged (%s) and cannot be set aside (%s): "
                "starting without them" % (path, why, error.strerror or error))
    return ("the learned redlines in %s were damaged (%s): set aside as %s, starting "
            "without them" % (path, why, aside))


class Redlines:
    """The learned redline per car. path None keeps them in memory only:
    nothing is read, nothing is written (a replay that must not teach the
    user's store)."""

    def __init__(self, path: Optional[str] = "", most: int = MOST_CARS) -> None:
        self.path = default_path() if path == "" else path
        self.most = most
        self._values = collections.OrderedDict()  # type: collections.OrderedDict[str, float]
        self._learned = collections.OrderedDict()  # type: collections.OrderedDict[str, float]
        self.problem = None  # type: Optional[str]
        if self.path is not None:
            self._load(self.path)

    @property
    def dirty(self) -> bool:
        return bool(self._learned)

    def _load(self, path: str) -> None:
        try:
            with open(path, "rb") as stream:
                raw = stream.read()
        except FileNotFoundError:
            return
        except OSError as error:
            self.problem = "cannot read the learned redlines in %s: %s" % (
                path, error.strerror or error)
            return
        try:
            self._values = decode(raw)
        except Damaged as error:
            self.problem = _set_aside(path, str(error))

    def get(self, car: str) -> Optional[float]:
        return self._values.get(car)

    def items(self) -> Iterable[Tuple[str, float]]:
        return list(self._values.items())

    def learn(self, car: str, rpm: float) -> float:
        """Keeps rpm for the car if it is higher than what is known; returns
        the redline now known."""
        known = self._values.get(car)
        if known is not None and rpm <= known:
            return known
        self._learned.pop(car, None)
        self._learned[car] = rpm
        if len(self._learned) > self.most:  # the oldest would go at the save anyway
            self._learned.popitem(last=False)
        self._values = merge(self._values, {car: rpm}, self.most)
        return rpm

    def save(self) -> None:
        """Merges what was learned into the file, if anything was; OSError
        is the caller's, and what was learned is kept for the next try."""
        path = self.path
        if not self._learned or path is None:
            return
        folder = os.path.dirname(path) or "."
        os.makedirs(folder, exist_ok=True)
        with _Lock(path + ".lock"):
            try:
                with open(path, "rb") as stream:
                    disk = decode(stream.read())
            except FileNotFoundError:
                disk = collections.OrderedDict()
            except Damaged:
                # Damaged since we started: set aside, like at the start.
                os.replace(path, _aside_name(path))
                disk = collections.OrderedDict()
            merged = merge(disk, self._learned, self.most)
            handle, temporary = tempfile.mkstemp(prefix=".redlines-", suffix=".tmp", dir=folder)
            try:
                with os.fdopen(handle, "w", encoding="utf-8") as stream:
                    json.dump({"version": VERSION, "redlines": merged}, stream, indent=1)
                    stream.flush()
                    os.fsync(stream.fileno())
                os.replace(temporary, path)
            except BaseException:
                try:
                    os.unlink(temporary)
                except OSError:
                    pass
                raise
        self._values = merged
        self._learned.clear()
