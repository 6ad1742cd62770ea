"""The reasons given when the module cannot be loaded: a module of another
architecture, a C library too old, anything else as the loader said it."""
import pytest

from slif1dash import loadable


def elf_header(machine, order="little"):
    """The first 20 bytes of a 64-bit ELF shared object for that e_machine."""
    header = bytearray(20)
    header[0:4] = b"\x7fELF"
    header[4] = 2                       # 64-bit
    header[5] = 1 if order == "little" else 2
    header[16:18] = (3).to_bytes(2, order)          # ET_DYN
    header[18:20] = machine.to_bytes(2, order)
    return bytes(header)


LOADER_MISS = ImportError("/x/kvslif1_lite.abi3.so: cannot open shared object file: "
                          "No such file or directory")
GLIBC_MISS = ImportError("/lib/x86_64-linux-gnu/libc.so.6: version `GLIBC_2.33' not found "
                         "(required by /x/kvslif1_lite.abi3.so)")


@pytest.mark.parametrize("machine, here, libc, error, expected", [
    (183, "x86_64", "2.31", LOADER_MISS, "is built for aarch64, but this machine is x86_64: "
                                         "install the kvslif1_lite wheel made for x86_64"),
    (62, "aarch64", "2.31", LOADER_MISS, "is built for x86_64, but this machine is aarch64"),
    (62, "AMD64", "2.31", LOADER_MISS, "cannot open shared object file"),  # the same machine
    (62, "x86_64", "2.31", GLIBC_MISS, "kvslif1_lite needs glibc 2.33 or newer and this "
                                       "system has 2.31: install the manylinux_2_31 wheel"),
    (183, "arm64", "2.31", GLIBC_MISS, "needs glibc 2.33 or newer"),
    # The wheels themselves do not fit below 2.31: only a build does.
    (62, "x86_64", "2.28", GLIBC_MISS, "this system has 2.28: build the module from the source"),
    (62, "x86_64", "", GLIBC_MISS, "this system has older: build the module from the source"),
    (62, "x86_64", "2.31", ImportError("something else"), "something else"),
], ids=["arm-on-pc", "pc-on-arm", "same-machine", "glibc", "glibc-arm", "glibc-below-wheels",
        "glibc-unknown", "other"])
def test_the_reason_is_named(tmp_path, monkeypatch, machine, here, libc, error, expected):
    (tmp_path / "kvslif1_lite.abi3.so").write_bytes(elf_header(machine) + bytes(100))
    monkeypatch.syspath_prepend(str(tmp_path))
    monkeypatch.setattr(loadable.platform, "machine", lambda: here)
    monkeypatch.setattr(loadable.platform, "libc_ver", lambda: ("glibc" if libc else "", libc))
    said = loadable.explain(error)
    assert expected in said, said
    if "built for" in expected:
        assert str(tmp_path) in said
    if "build the module" in expected:
        assert "install the manylinux" not in said


def test_no_module_found_keeps_the_error(tmp_path, monkeypatch):
    monkeypatch.setattr("sys.path", [str(tmp_path)])
    assert loadable.explain(ImportError("No module named 'kvslif1_lite'")) == \
        "No module named 'kvslif1_lite'"


def test_a_damaged_file_keeps_the_error(tmp_path, monkeypatch):
    (tmp_path / "kvslif1_lite.abi3.so").write_bytes(b"\x7fEL")
    monkeypatch.syspath_prepend(str(tmp_path))
    monkeypatch.setattr(loadable.platform, "machine", lambda: "x86_64")
    assert loadable.explain(LOADER_MISS) == str(LOADER_MISS)
