"""Read-only views of the games' shared memory.

On Windows a game publishes a named file mapping; on Linux, under Proton,
a bridge program mirrors it into a file (in /dev/shm by default). Both are
opened here behind one small interface, View, and nothing else in the
bridge knows which it is.

Nothing here can disturb the game: a map or file is only ever opened for
reading, never created, resized or locked.
"""

import ctypes
import os
import sys
from typing import Any, Callable, Optional

from .games import _shm as games_shm

DEFAULT_FOLDER = "/dev/shm"
# Windows map names carry a session prefix that the Linux files drop.
_LOCAL = "Local\\"


class Gone(games_shm.Gone):
    """The map or file can no longer give the bytes asked for: it was cut
    short, removed or closed. The poller releases the game."""


class View(games_shm.View):
    """One game's map, opened for reading. size() is the bytes that can be
    read now; read() raises Gone when they are not all there."""

    name = ""
    # Whether holding the view keeps the game's map alive after the game
    # quits (a Windows map does, a Linux bridge's file does not matter).
    outlives_game = False

    def replaced(self) -> bool:
        """Whether the map behind the name is no longer this one (removed,
        or a new file in its place)."""
        return False

    def close(self) -> None:
        raise NotImplementedError


def file_name(map_name: str) -> str:
    """The file a Linux bridge makes for a Windows map: the name without
    its Local\\ prefix, '$' signs and all."""
    return map_name[len(_LOCAL):] if map_name.startswith(_LOCAL) else map_name


# -- Linux: a file in the shm folder ----------------------------------------

class FileView(View):
    """A bridge's file, read with pread(2).

    Not mapped: a mapping of a file that another program truncates faults
    (SIGBUS) on the next touch, and no check of the size beforehand closes
    that window. pread of a file cut short returns fewer bytes instead, and
    on tmpfs it reads the very pages the game's mapping writes.
    """

    def __init__(self, path: str, fd: int) -> None:
        self.name = path
        self._fd = fd
        info = os.fstat(fd)
        self._identity = (info.st_dev, info.st_ino)

    @classmethod
    def open(cls, path: str) -> Optional["FileView"]:
        """The file at path, or None when there is none (or it is not a
        regular file: a bridge's files always are)."""
        try:
            fd = os.open(path, os.O_RDONLY | getattr(os, "O_CLOEXEC", 0)
                         | getattr(os, "O_NONBLOCK", 0) | getattr(os, "O_NOCTTY", 0))
        except OSError:
            return None
        try:
            import stat
            if not stat.S_ISREG(os.fstat(fd).st_mode):
                os.close(fd)
                return None
            return cls(path, fd)
        except OSError:
            os.close(fd)
            return None

    def size(self) -> int:
        if self._fd < 0:
            return 0
        try:
            return os.fstat(self._fd).st_size
        except OSError:
            return 0

    def read(self, offset: int, length: int) -> bytes:
        if self._fd < 0:
            raise Gone("closed")
        try:
            data = os.pread(self._fd, length, offset)
        except OSError as error:
            raise Gone(error.strerror or str(error)) from None
        if len(data) < length:
            raise Gone("cut short to %d bytes" % self.size())
        return data

    def replaced(self) -> bool:
        try:
            info = os.stat(self.name)
        except OSError:
            return True
        return (info.st_dev, info.st_ino) != self._identity

    def close(self) -> None:
        if self._fd >= 0:
            os.close(self._fd)
            self._fd = -1


# -- Windows: a named file mapping ------------------------------------------

FILE_MAP_READ = 0x0004


class _MemoryBasicInformation(ctypes.Structure):
    _fields_ = [("BaseAddress", ctypes.c_void_p), ("AllocationBase", ctypes.c_void_p),
                # 64-bit Windows puts a WORD PartitionId in the padding here;
                # alignment places RegionSize right either way.
                ("AllocationProtect", ctypes.c_uint32), ("RegionSize", ctypes.c_size_t),
                ("State", ctypes.c_uint32), ("Protect", ctypes.c_uint32),
                ("Type", ctypes.c_uint32)]


def bind_kernel32(dll: Any) -> Any:
    """Gives the calls this module makes their prototypes, on dll (kernel32,
    or a stand-in in the tests), and returns it.

    Prototypes matter on 64-bit Windows: without them ctypes passes and
    returns handles and addresses as 32-bit ints and cuts them.
    """
    from ctypes import wintypes
    dll.OpenFileMappingW.argtypes = [wintypes.DWORD, wintypes.BOOL, wintypes.LPCWSTR]
    dll.OpenFileMappingW.restype = wintypes.HANDLE
    dll.MapViewOfFile.argtypes = [wintypes.HANDLE, wintypes.DWORD, wintypes.DWORD,
                                  wintypes.DWORD, ctypes.c_size_t]
    dll.MapViewOfFile.restype = wintypes.LPVOID
    dll.VirtualQuery.argtypes = [wintypes.LPCVOID, ctypes.POINTER(_MemoryBasicInformation),
                                 ctypes.c_size_t]
    dll.VirtualQuery.restype = ctypes.c_size_t
    dll.UnmapViewOfFile.argtypes = [wintypes.LPCVOID]
    dll.UnmapViewOfFile.restype = wintypes.BOOL
    dll.CloseHandle.argtypes = [wintypes.HANDLE]
    dll.CloseHandle.restype = wintypes.BOOL
    return dll


_kernel32 = None  # type: Any


def _windows() -> Any:
    global _kernel32
    if _kernel32 is None:
        dll = ctypes.WinDLL("kernel32", use_last_error=True)  # type: ignore[attr-defined]
        _kernel32 = bind_kernel32(dll)
    return _kernel32


class MappingView(View):
    """A named file mapping, opened (never created) and mapped for reading.

    Opening by name only finds a map the game made: unlike mmap's tagname,
    which creates an empty map when there is none, and a game that later
    opens that map at its own size may fail.
    """

    outlives_game = True

    def __init__(self, name: str, api: Any, handle: int, address: int, size: int) -> None:
        self.name = name
        self._api = api
        self._handle = handle
        self._address = address
        self._size = size

    @classmethod
    def open(cls, name: str, api: Optional[Any] = None) -> Optional["MappingView"]:
        api = api if api is not None else _windows()
        handle = api.OpenFileMappingW(FILE_MAP_READ, False, name)
        if not handle:
            return None
        # Length 0 maps the whole section; its size is then the region's.
        address = api.MapViewOfFile(handle, FILE_MAP_READ, 0, 0, 0)
        if not address:
            api.CloseHandle(handle)
            return None
        info = _MemoryBasicInformation()
        size = info.RegionSize if api.VirtualQuery(address, ctypes.byref(info),
                                                   ctypes.sizeof(info)) else 0
        return cls(name, api, handle, address, size)

    def size(self) -> int:
        return self._size if self._address else 0

    def read(self, offset: int, length: int) -> bytes:
        # A section never shrinks while it is mapped: the size checked once holds.
        if not self._address:
            raise Gone("closed")
        if offset < 0 or length < 0 or offset + length > self._size:
            raise Gone("%d bytes, not %d" % (self._size, offset + length))
        return ctypes.string_at(self._address + offset, length)

    def close(self) -> None:
        if self._address:
            self._api.UnmapViewOfFile(self._address)
            self._api.CloseHandle(self._handle)
            self._address = 0


# -- the one entry point ----------------------------------------------------

Opener = Callable[[str], Optional[View]]


def opener(folder: Optional[str] = None, platform: str = sys.platform) -> Opener:
    """A function that opens a map by its Windows name, or gives None when
    the game has not made it (yet).

    folder: where a Linux bridge puts its files (default /dev/shm); on
    Windows, a folder given means files there too (for tests and tools).
    """
    if platform == "win32" and folder is None:
        return MappingView.open
    where = folder or DEFAULT_FOLDER

    def open_file(map_name: str) -> Optional[View]:
        return FileView.open(os.path.join(where, file_name(map_name)))
    return open_file
