"""What the end-to-end tests compare against, and how they look inside the module."""
import ctypes
import types

# The report that blanks the board: marker, blank gear, no LED, blank panels.
BLANK = bytes([0x00, 0x01, 0x20]) + bytes(15) + bytes(11) + bytes([0x20] * 8) + bytes(17)
MODULE_KEY_SIZE = 1648


def module_key(engine):
    """The ModuleKey block as bytes, read in place through the capsule's pointer."""
    api = ctypes.pythonapi
    api.PyCapsule_GetPointer.restype = ctypes.c_void_p
    api.PyCapsule_GetPointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
    address = api.PyCapsule_GetPointer(engine.get_module(), b"module.key")
    block = ctypes.string_at(address, MODULE_KEY_SIZE)
    return types.SimpleNamespace(
        steps=int.from_bytes(block[12:16], "little", signed=True),
        found=int.from_bytes(block[16:20], "little", signed=True),
        identity=block[608:].decode("utf-16-le").split("\0", 1)[0],
        raw=block)


def write_syscalls():
    """Write system calls this thread has made so far (None where not counted)."""
    try:
        with open("/proc/thread-self/io") as io:
            for line in io:
                if line.startswith("syscw:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None
