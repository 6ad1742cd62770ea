"""Why the kvslif1_lite module cannot be loaded, in words a user can act on.

The system's loader says "cannot open shared object file" for a module of
another architecture, and names only a symbol version for a C library that
is too old; pip refuses such wheels, so this is what a copied or forced
install meets.
"""
import importlib.machinery
import platform
import re
from typing import Optional, Tuple

# ELF e_machine numbers and the names platform.machine() gives them.
_MACHINES = {3: "i686", 40: "armv7l", 62: "x86_64", 183: "aarch64"}
_SAME = {"amd64": "x86_64", "arm64": "aarch64"}


def _machine(path: str) -> Optional[str]:
    try:
        with open(path, "rb") as module:
            header = module.read(20)
    except OSError:
        return None
    if len(header) < 20 or header[:4] != b"\x7fELF":
        return None
    if header[5] == 1:
        number = int.from_bytes(header[18:20], "little")
    else:
        number = int.from_bytes(header[18:20], "big")
    return _MACHINES.get(number, "machine %d" % number)


def _version(text: str) -> Tuple[int, ...]:
    return tuple(int(part) for part in text.split("."))


def explain(error: ImportError) -> str:
    """The reason behind error, with what to install; the error's own text otherwise."""
    text = str(error)
    spec = importlib.machinery.PathFinder.find_spec("kvslif1_lite")
    origin = spec.origin if spec is not None else None
    here = platform.machine().lower()
    here = _SAME.get(here, here)
    built = _machine(origin) if origin else None
    if built is not None and built != here:
        return ("%s is built for %s, but this machine is %s: install the kvslif1_lite wheel "
                "made for %s" % (origin, built, here, here))
    needed = re.search(r"GLIBC_(\d+\.\d+)' not found", text)
    if needed:
        have = platform.libc_ver()[1] or "older"
        # The wheels claim glibc 2.31; below that only a build here fits.
        if re.fullmatch(r"\d+\.\d+", have) and _version(have) >= (2, 31):
            remedy = "install the manylinux_2_31 wheel, or build the module from the source here"
        else:
            remedy = "build the module from the source here (the wheels need glibc 2.31)"
        return ("kvslif1_lite needs glibc %s or newer and this system has %s: %s"
                % (needed.group(1), have, remedy))
    return text
