"""The SLI-F1 itself: the one place that uses kvslif1_lite.

Board applies images with the module's public methods, writes only what
changed, and no more often than the report rate allows. It finds the board,
keeps going without one, and takes it again after an unplug: the module's
writes to a vanished board fail silently, so the device is watched apart
from the module. On Linux that is the list of hidraw nodes (woken early by
udev when pyudev is installed); elsewhere an engine is tried every few
seconds while none is held.
"""

import ctypes
import importlib
import logging
import os
import re
import sys
import tempfile
from typing import TYPE_CHECKING, Any, Callable, Dict, Optional, Tuple, Type

from . import events
from .policy import BLANK, RPM_LEDS, WARNING_LEDS, Image

if TYPE_CHECKING:
    from kvslif1_lite import kvengine

VENDOR_ID = 0x1DD2
PRODUCT_ID = 0x1110
HIDRAW_CLASS = "/sys/class/hidraw"

SCAN_INTERVAL = 0.5    # how often the hidraw list is read (Linux)
RETRY_INTERVAL = 2.0   # a board that refused to open is tried again after this
PROBE_INTERVAL = 2.0   # elsewhere: how often an engine looks for a board
IDENTITY = "KVE100221%s964"   # a board's identity text around its USB serial

log = logging.getLogger(__name__)


def slif1_nodes(root: str = HIDRAW_CLASS) -> Dict[str, str]:
    """{"/dev/hidrawN": sysfs path of its HID device} for every SLI-F1.

    The HID device's path ends in a number the kernel counts up at every
    plug-in, so a board unplugged and plugged back shows a new path even
    where it gets the same node.
    """
    found = {}  # type: Dict[str, str]
    try:
        names = os.listdir(root)
    except OSError:
        return found
    for name in names:
        try:
            hid = os.path.dirname(os.path.dirname(os.path.realpath(os.path.join(root, name))))
            with open(os.path.join(hid, "uevent"), "r", encoding="utf-8", errors="replace") as f:
                uevent = f.read()
        except OSError:
            continue
        if _is_slif1(uevent):
            found["/dev/" + name] = hid
    return found


def board_identity(device: str) -> Optional[str]:
    """The identity text of the board whose HID device is at device (sysfs),
    from its USB serial; None where it cannot be read or is not plain ASCII."""
    usb = os.path.dirname(os.path.dirname(device))
    try:
        with open(os.path.join(usb, "serial"), "rb") as f:
            serial = f.read().rstrip(b"\n")
    except OSError:
        return None
    if not serial or not all(32 < byte < 127 for byte in serial):
        return None
    return IDENTITY % serial.decode("ascii")


def whole_identity(text: str) -> bool:
    """Whether text is a whole identity rather than a part of one."""
    head, tail = IDENTITY.split("%s")
    return len(text) > len(head) + len(tail) and text.startswith(head) and text.endswith(tail)


def match_serial(part: str, identities: Dict[str, Optional[str]]) -> Tuple[Optional[str], str]:
    """The node of the board --serial names, among {node: identity or None}:
    (node, "") when exactly one identity is part or holds it (ASCII case
    aside), else (None, why not, listing what is plugged in)."""
    known = {node: identity for node, identity in identities.items() if identity is not None}
    found = [node for node, identity in known.items() if identity == part] or \
        [node for node, identity in known.items() if part.upper() in identity.upper()]
    if len(found) == 1:
        return found[0], ""
    seen = ", ".join("%s on %s" % (identities[node] or "an identity that cannot be read", node)
                     for node in sorted(identities, key=lambda n: (len(n), n)))
    if found:
        return None, ("--serial %s fits more than one SLI-F1 (%s): give more of the identity"
                      % (part, seen))
    return None, "no SLI-F1 here has --serial %s in its identity; plugged in: %s" % (part, seen)


def _is_slif1(uevent: str) -> bool:
    for line in uevent.splitlines():
        if line.startswith("HID_ID="):
            parts = line[7:].split(":")
            try:
                return (len(parts) == 3 and int(parts[1], 16) == VENDOR_ID
                        and int(parts[2], 16) == PRODUCT_ID)
            except ValueError:
                return False
    return False


class _Quiet:
    """Catches what the module prints on the C standard output while it looks
    for a board (a failure report per attempt), so that retries every few
    seconds do not flood the console. POSIX only; elsewhere a no-op."""

    def __init__(self) -> None:
        self.text = ""
        self._libc = None  # type: Optional[ctypes.CDLL]
        if os.name == "posix":
            try:
                self._libc = ctypes.CDLL(None)
            except OSError:
                self._libc = None

    def __enter__(self) -> "_Quiet":
        self._saved = -1
        if self._libc is None:
            return self
        try:
            sys.stdout.flush()
        except (OSError, ValueError, AttributeError):
            pass
        self._libc.fflush(None)
        self._file = tempfile.TemporaryFile()
        self._saved = os.dup(1)
        os.dup2(self._file.fileno(), 1)
        return self

    def __exit__(self, *exc: object) -> None:
        if self._saved < 0 or self._libc is None:
            return
        self._libc.fflush(None)
        os.dup2(self._saved, 1)
        os.close(self._saved)
        self._file.seek(0)
        self.text = self._file.read().decode("utf-8", "replace").strip()
        self._file.close()


def load_module() -> Any:
    """kvslif1_lite, imported. What it prints as it loads ("... already
    running!" where another process has it loaded, which is harmless) has no
    line end of its own: it comes back as a line of the bridge's."""
    quiet = _Quiet()
    with quiet:
        import kvslif1_lite
    if quiet.text:
        log.info("the kvslif1_lite module says: %s", " ".join(quiet.text.split()))
    return kvslif1_lite


def _udev_monitor() -> Any:
    """A pyudev monitor of hidraw events, or None without pyudev."""
    try:
        pyudev = importlib.import_module("pyudev")  # Debian: python3-pyudev; optional
        monitor = pyudev.Monitor.from_netlink(pyudev.Context())
        monitor.filter_by("hidraw")
        monitor.start()
        return monitor
    except Exception:  # any trouble: the periodic check still runs
        return None


def lock_folder() -> str:
    """Where the bridges' board locks live: the user's runtime folder."""
    folder = os.environ.get("XDG_RUNTIME_DIR", "")
    if folder and os.path.isabs(folder) and os.path.isdir(folder):
        return folder
    uid = getattr(os, "getuid", lambda: 0)()
    folder = os.path.join(tempfile.gettempdir(), "slif1dash-%d" % uid)
    os.makedirs(folder, mode=0o700, exist_ok=True)
    return folder


LOCK_PREFIX, LOCK_SUFFIX = "slif1dash-board-", ".lock"


class BoardLock:
    """One bridge per board: a lock file per identity holding the holder's pid.

    The system lets go of the lock when the holder ends, however it ends.
    """

    def __init__(self, identity: str, folder: Optional[str] = None) -> None:
        safe = re.sub(r"[^A-Za-z0-9_-]", lambda m: "%%%02X" % (ord(m.group()) & 0xFF), identity)
        self.path = os.path.join(folder or lock_folder(), LOCK_PREFIX + safe + LOCK_SUFFIX)
        self._fd = -1

    def acquire(self) -> bool:
        """True when this process now holds the board; False when another does."""
        if self._fd >= 0:
            return True
        fd = os.open(self.path, os.O_RDWR | os.O_CREAT, 0o600)
        try:
            if not _try_lock(fd):
                os.close(fd)
                return False
            os.ftruncate(fd, 0)
            os.pwrite(fd, b"%d\n" % os.getpid(), 0) if hasattr(os, "pwrite") \
                else os.write(fd, b"%d\n" % os.getpid())
        except OSError:
            os.close(fd)
            raise
        self._fd = fd
        return True

    def holder(self) -> int:
        """The pid of the bridge that holds it, 0 when it cannot be told."""
        try:
            with open(self.path, "rb") as f:
                return int(f.read(32).split()[0])
        except (OSError, ValueError, IndexError):
            return 0

    def release(self) -> None:
        fd, self._fd = self._fd, -1
        if fd >= 0:
            os.close(fd)

    __del__ = release


def held_boards(folder: Optional[str] = None) -> Dict[str, int]:
    """{identity: pid} of the boards running bridges hold: the locks that
    cannot be taken. One that can is let go of at once."""
    folder = folder or lock_folder()
    found = {}  # type: Dict[str, int]
    try:
        names = sorted(os.listdir(folder))
    except OSError:
        return found
    for name in names:
        if not (name.startswith(LOCK_PREFIX) and name.endswith(LOCK_SUFFIX)):
            continue
        try:
            fd = os.open(os.path.join(folder, name), os.O_RDWR)
        except OSError:
            continue
        try:
            held = not _try_lock(fd)
            if not held:
                _unlock(fd)
        except OSError:
            held = False
        finally:
            os.close(fd)
        if held:
            identity = re.sub(r"%([0-9A-F]{2})", lambda m: chr(int(m.group(1), 16)),
                              name[len(LOCK_PREFIX):-len(LOCK_SUFFIX)])
            found[identity] = BoardLock(identity, folder).holder()
    return found


def _unlock(fd: int) -> None:
    try:
        import msvcrt
    except ImportError:
        return  # closing the descriptor lets go of a flock
    os.lseek(fd, 64, os.SEEK_SET)
    msvcrt.locking(fd, msvcrt.LK_UNLCK, 1)  # type: ignore[attr-defined]


def _try_lock(fd: int) -> bool:
    try:
        import fcntl
    except ImportError:  # Windows: a byte-range lock past the pid
        import msvcrt
        os.lseek(fd, 64, os.SEEK_SET)
        try:
            msvcrt.locking(fd, msvcrt.LK_NBLCK, 1)  # type: ignore[attr-defined]
        except OSError:
            return False
        return True
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except (BlockingIOError, PermissionError):
        return False
    return True


class Board:
    """The board as the loop sees it: show(image) and poll() often, close() at the end.

    lister: the SLI-F1 nodes present, {node: HID device} (slif1_nodes by
    default). locks: the folder of the bridges' board locks.
    """

    def __init__(self, serial: str = "", max_rate: float = 100.0,
                 sysfs: Optional[bool] = None, udev: bool = True,
                 lister: Optional[Callable[[], Dict[str, str]]] = None,
                 locks: Optional[str] = None) -> None:
        # ImportError is the caller's: without the module there is no board.
        self._kvengine = load_module().kvengine  # type: Type[kvengine]
        self._serial = serial
        self._interval = 1.0 / max_rate if max_rate > 0 else 0.0
        self._sysfs = sys.platform.startswith("linux") if sysfs is None else sysfs
        self._list = lister or slif1_nodes
        self._locks = locks
        self._monitor = _udev_monitor() if (self._sysfs and udev) else None
        self._engine = None  # type: Optional[kvengine]
        self._lock = None  # type: Optional[BoardLock]
        self._node = ""
        self._device = ""          # the held board's HID device path (Linux)
        self._identity = ""
        self._shown = BLANK        # what the board shows now
        self._wanted = BLANK       # what it should show
        self._last_write = -1e9
        self._next_scan = 0.0
        self._refused = {}         # type: Dict[str, float]  # HID device -> next try
        self._held_by = {}         # type: Dict[str, int]  # identity -> pid told of
        self._serial_told = ""     # why --serial took no board, as last said
        self.reports = 0

    # -- what the loop calls ----------------------------------------------

    @property
    def connected(self) -> bool:
        return self._engine is not None

    @property
    def identity(self) -> str:
        """The held board's identity text; "" without one."""
        return self._identity

    @property
    def node(self) -> str:
        """The held board's device path; "" without one."""
        return self._node

    @property
    def shown(self) -> Image:
        """What the board shows now."""
        return self._shown

    @property
    def max_rate(self) -> float:
        """Reports a second at most (settings from the page change it)."""
        return 1.0 / self._interval if self._interval else 0.0

    @max_rate.setter
    def max_rate(self, rate: float) -> None:
        self._interval = 1.0 / rate if rate > 0 else 0.0

    def fileno(self) -> Optional[int]:
        """A descriptor that becomes readable on a device event, if any."""
        if self._monitor is None:
            return None
        try:
            return int(self._monitor.fileno())
        except Exception:
            self._monitor = None
            return None

    def device_event(self) -> None:
        """The monitor's descriptor is readable: look at the devices now."""
        try:
            while self._monitor is not None and self._monitor.poll(timeout=0) is not None:
                pass
        except Exception:
            self._monitor = None
        self._next_scan = 0.0

    def show(self, image: Image, now: float) -> bool:
        """Asks for image; writes it at once unless the rate forbids. True if written."""
        self._wanted = image
        return self.flush(now)

    def flush(self, now: float) -> bool:
        """Writes what is wanted if it differs from what is shown and the rate allows."""
        if self._engine is None or self._wanted == self._shown:
            return False
        if now - self._last_write < self._interval:
            return False
        try:
            self._write(self._engine, self._wanted)
        except Exception as error:  # the module refused: start over with a new engine
            log.warning("writing to the board failed (%s); looking for it again", error,
                        extra=events.extra(events.BOARD_LOST, identity=self._identity,
                                           node=self._node))
            self._release()
            self._next_scan = 0.0
            return False
        self._last_write = now
        return True

    def due(self) -> Optional[float]:
        """When a held-back image may be written, or None when nothing waits."""
        if self._engine is None or self._wanted == self._shown:
            return None
        return self._last_write + self._interval

    def next_scan(self) -> float:
        return self._next_scan

    def poll(self, now: float) -> None:
        """Notices a board that came or went; takes one when free. Cheap when
        nothing is due: call it on every turn of the loop."""
        if now < self._next_scan:
            return
        if self._sysfs:
            self._next_scan = now + SCAN_INTERVAL
            self._watch_sysfs(now)
        else:
            self._next_scan = now + PROBE_INTERVAL
            if self._engine is None:
                self._take(now, None)

    def close(self) -> None:
        """Blanks the board and lets go of it."""
        if self._engine is not None:
            self._wanted = BLANK
            try:
                self._write(self._engine, BLANK)
            except Exception:
                pass  # the engine blanks the board again as it goes
            self._release()

    # -- inside -----------------------------------------------------------

    def _watch_sysfs(self, now: float) -> None:
        present = self._list()
        if self._engine is not None:
            if present.get(self._node) == self._device:
                return
            log.warning("board unplugged (%s)", self._node,
                        extra=events.extra(events.BOARD_LOST, identity=self._identity,
                                           node=self._node))
            self._release()
        devices = set(present.values())
        for device in list(self._refused):
            if device not in devices:
                del self._refused[device]
        chosen = None
        if self._serial and present:
            identities = {node: board_identity(device) for node, device in present.items()}
            chosen, why = match_serial(self._serial, identities)
            if chosen is None and None not in identities.values():
                self._refuse_serial(why)
                return
        for node in sorted(present, key=lambda n: (len(n), n)):
            device = present[node]
            if now < self._refused.get(device, 0.0):
                continue
            identity = board_identity(device)
            if identity is not None and self._serial and node != chosen:
                continue
            if self._take(now, (node, device), identity) or identity is None:
                return  # without an identity, the engine picks the board itself

    def _take(self, now: float, plugged: Optional[Tuple[str, str]],
              identity: Optional[str] = None) -> bool:
        """Tries one board: plugged is (node, HID device) where the system
        lists them, identity its identity text when known beforehand (then
        the lock is taken first, and a held board is never touched)."""
        lock = None
        if identity is not None:
            lock = self._lock_for(identity)
            if lock is None:
                return False
        # A fresh engine each time: one that once succeeded answers init()
        # with True without looking again.
        quiet = _Quiet()
        engine = None  # type: Optional[kvengine]
        with quiet:
            try:
                # Where the system lists no identities, a part of one is
                # checked against the board the module finds first.
                wanted = identity or (self._serial if whole_identity(self._serial) else "")
                engine = self._kvengine(wanted)
                taken = engine.init() is True
            except Exception as error:  # RuntimeError from the module
                taken = False
                quiet.text = str(error)
        if not taken or engine is None:
            del engine
            if lock is not None:
                lock.release()
            if plugged is not None:
                node, device = plugged
                if device not in self._refused:
                    log.warning("an SLI-F1 is plugged in (%s) but could not be taken: %s; "
                                "'slif1dash doctor' says why",
                                node, " ".join(quiet.text.split()) or "no reason given",
                                extra=events.extra(events.BOARD_REFUSED, node=node))
                self._refused[device] = now + RETRY_INTERVAL
            return False
        taken_identity = engine.get_device_info("serial number") or ""
        if self._serial and identity is None \
                and match_serial(self._serial, {"": taken_identity})[0] is None:
            del engine
            self._refuse_serial("the SLI-F1 found, %s, does not have --serial %s in its "
                                "identity (here the bridge sees the first board only)"
                                % (taken_identity, self._serial))
            return False
        if lock is None:
            # Known only now; the module has blanked the board on the way.
            lock = self._lock_for(taken_identity)
            if lock is None:
                del engine
                if plugged is not None:
                    self._refused[plugged[1]] = now + RETRY_INTERVAL
                return False
        self._engine = engine
        self._lock = lock
        self._refused.clear()
        self._held_by.clear()
        self._identity = taken_identity
        self._node = engine.get_device_info("device path") or ""
        self._device = self._list().get(self._node, "") if plugged is not None else ""
        self._shown = BLANK  # init blanks the board
        self._last_write = -1e9
        log.info("board taken: %s on %s", self._identity, self._node,
                 extra=events.extra(events.BOARD_TAKEN, identity=self._identity, node=self._node))
        return True

    def _refuse_serial(self, why: str) -> None:
        """Says why --serial takes no board, once for each situation."""
        if why != self._serial_told:
            self._serial_told = why
            log.warning("%s", why, extra=events.extra(events.BOARD_REFUSED, node=""))

    def _lock_for(self, identity: str) -> Optional[BoardLock]:
        """The board's lock, held; None (said once) while another bridge has it."""
        lock = BoardLock(identity, self._locks)
        try:
            if lock.acquire():
                self._held_by.pop(identity, None)
                return lock
        except OSError as error:
            # No lock can be had here at all: drive the board unguarded.
            if identity not in self._held_by:
                log.warning("cannot lock the board in %s: %s", os.path.dirname(lock.path),
                            error.strerror or error)
                self._held_by[identity] = 0
            return _NoLock()
        pid = lock.holder()
        if self._held_by.get(identity) != pid:
            self._held_by[identity] = pid
            log.warning("the SLI-F1 %s is in use by another slif1dash (%s); waiting for it",
                        identity, "process %d" % pid if pid else "process unknown",
                        extra=events.extra(events.BOARD_HELD, identity=identity, pid=pid))
        return None

    def _release(self) -> None:
        engine, self._engine = self._engine, None
        self._node = self._device = self._identity = ""
        self._shown = BLANK
        del engine  # the module blanks and closes the board when the engine goes
        if self._lock is not None:
            self._lock.release()
            self._lock = None

    def _write(self, engine: "kvengine", image: Image) -> None:
        shown = self._shown
        if image.rpm != shown.rpm:
            for i in range(RPM_LEDS):
                if image.rpm[i] != shown.rpm[i]:
                    engine.set_rpm_led(i + 1, image.rpm[i])
        if image.warning != shown.warning:
            for i in range(WARNING_LEDS):
                if image.warning[i] != shown.warning[i]:
                    engine.set_warning_led(i + 1, image.warning[i])
        if image.gear != shown.gear or image.gear_point != shown.gear_point:
            engine.set_gear(image.gear, image.gear_point)
        if image.left != shown.left:
            engine.set_left_panel(image.left)
        if image.right != shown.right:
            engine.set_right_panel(image.right)
        engine.show_me()
        self._shown = image
        self.reports += 1


class _NoLock(BoardLock):
    def __init__(self) -> None:
        self._fd = -1

    def release(self) -> None:
        pass
