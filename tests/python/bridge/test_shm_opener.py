"""Opening the games' shared memory: read only, never created, never a
crash when a file is cut short; the Windows calls' prototypes; the poller
taking maps that appear and releasing those that go."""
import ctypes
import os
import stat
import struct
import types
from ctypes import wintypes

import pytest

from shm_images import AC_NAMES, acc_pages, bridge_file
from slif1dash import poll, shm


def write(folder, name, data):
    path = os.path.join(str(folder), name)
    with open(path, "wb") as f:
        f.write(data)
    return path


# -- Linux files ----------------------------------------------------------------

def test_a_missing_file_is_not_created(tmp_path):
    folder = tmp_path / "shm"
    folder.mkdir()
    open_map = shm.opener(str(folder), platform="linux")
    assert open_map("Local\\acpmf_physics") is None
    assert open_map("$R3E") is None
    assert os.listdir(str(folder)) == []


def test_file_is_read_only_and_found_by_the_maps_name(tmp_path):
    path = write(tmp_path, "$rFactor2SMMP_Scoring$", bytes(range(256)) * 8)
    os.chmod(path, stat.S_IRUSR)            # a reader needs nothing more
    view = shm.opener(str(tmp_path), platform="linux")("$rFactor2SMMP_Scoring$")
    assert view is not None and view.size() == 2048
    assert view.read(250, 8) == bytes([250, 251, 252, 253, 254, 255, 0, 1])
    with pytest.raises(shm.Gone):
        view.read(2044, 8)
    view.close()
    assert os.path.getsize(path) == 2048
    assert shm.file_name("Local\\IRSDKMemMapFileName") == "IRSDKMemMapFileName"


def test_a_file_cut_short_while_open_gives_gone_not_a_crash(tmp_path):
    path = write(tmp_path, "acpmf_physics", bytes(2048))
    view = shm.FileView.open(path)
    assert view.read(0, 800) == bytes(800)
    os.truncate(path, 100)
    with pytest.raises(shm.Gone):
        view.read(0, 800)
    assert view.read(0, 100) == bytes(100)
    view.close()


def test_a_removed_or_replaced_file_is_noticed(tmp_path):
    path = write(tmp_path, "LMU_Data", bytes(64))
    view = shm.FileView.open(path)
    assert not view.replaced()
    os.unlink(path)
    assert view.replaced()
    write(tmp_path, "LMU_Data", bytes(64))
    assert view.replaced()
    view.close()
    with pytest.raises(shm.Gone):
        view.read(0, 4)


def test_a_folder_or_device_in_the_files_place_is_not_opened(tmp_path):
    os.mkdir(os.path.join(str(tmp_path), "acpmf_static"))
    open_map = shm.opener(str(tmp_path), platform="linux")
    assert open_map("Local\\acpmf_static") is None


# -- Windows ----------------------------------------------------------------

def fake_kernel32():
    return types.SimpleNamespace(**{name: types.SimpleNamespace() for name in (
        "OpenFileMappingW", "MapViewOfFile", "VirtualQuery", "UnmapViewOfFile", "CloseHandle")})


def test_windows_prototypes():
    dll = shm.bind_kernel32(fake_kernel32())
    assert dll.OpenFileMappingW.argtypes == [wintypes.DWORD, wintypes.BOOL, wintypes.LPCWSTR]
    assert dll.OpenFileMappingW.restype is wintypes.HANDLE
    assert dll.MapViewOfFile.argtypes == [wintypes.HANDLE, wintypes.DWORD, wintypes.DWORD,
                                          wintypes.DWORD, ctypes.c_size_t]
    assert dll.MapViewOfFile.restype is wintypes.LPVOID
    assert dll.VirtualQuery.argtypes[0] is wintypes.LPCVOID
    assert dll.VirtualQuery.argtypes[1]._type_ is shm._MemoryBasicInformation
    assert dll.VirtualQuery.argtypes[2] is ctypes.c_size_t
    assert dll.VirtualQuery.restype is ctypes.c_size_t
    assert dll.UnmapViewOfFile.argtypes == [wintypes.LPCVOID]
    assert dll.UnmapViewOfFile.restype is wintypes.BOOL
    assert dll.CloseHandle.argtypes == [wintypes.HANDLE]
    assert dll.CloseHandle.restype is wintypes.BOOL
    # Handles and addresses are pointer-sized, never cut to an int.
    assert ctypes.sizeof(wintypes.HANDLE) == ctypes.sizeof(ctypes.c_void_p)
    # RegionSize where 64-bit Windows has it.
    info = shm._MemoryBasicInformation
    assert info.RegionSize.offset == 3 * ctypes.sizeof(ctypes.c_void_p)


class FakeApi:
    """Windows' calls over a ctypes buffer; records what was called."""

    def __init__(self, exists=True, data=b""):
        self.exists = exists
        self.buffer = ctypes.create_string_buffer(data, len(data))
        self.calls = []

    def OpenFileMappingW(self, access, inherit, name):
        self.calls.append(("open", access, name))
        return 0x44 if self.exists else None

    def MapViewOfFile(self, handle, access, high, low, length):
        self.calls.append(("map", access, length))
        return ctypes.addressof(self.buffer)

    def VirtualQuery(self, address, info, length):
        ctypes.cast(info, ctypes.POINTER(shm._MemoryBasicInformation))[0].RegionSize = \
            len(self.buffer)
        return length

    def UnmapViewOfFile(self, address):
        self.calls.append(("unmap",))
        return True

    def CloseHandle(self, handle):
        self.calls.append(("close", handle))
        return True


def test_windows_opens_only_an_existing_map_read_only():
    api = FakeApi(exists=False)
    assert shm.MappingView.open("Local\\acpmf_physics", api) is None
    assert api.calls == [("open", shm.FILE_MAP_READ, "Local\\acpmf_physics")]

    api = FakeApi(data=struct.pack("<i", 77) + bytes(4092))
    view = shm.MappingView.open("$R3E", api)
    assert view.size() == 4096 and view.read(0, 4) == struct.pack("<i", 77)
    with pytest.raises(shm.Gone):
        view.read(4090, 8)
    view.close()
    assert api.calls[1] == ("map", shm.FILE_MAP_READ, 0)
    assert api.calls[-2:] == [("unmap",), ("close", 0x44)]
    with pytest.raises(shm.Gone):
        view.read(0, 4)


# -- the poller ---------------------------------------------------------------

def acc_files(folder, packet=100, **changes):
    for name, page in zip(AC_NAMES, acc_pages(packet=packet, **changes)):
        write(folder, name, bridge_file(page))


def kinds(events):
    return [kind for kind, _ in events]


def test_poller_takes_a_map_that_appears_and_releases_one_that_goes(tmp_path):
    said = []
    poller = poll.Poller("acc", shm.opener(str(tmp_path), platform="linux"), log=said.append)
    assert poller.run(0.0) == []                          # nothing there yet
    acc_files(tmp_path)
    assert poller.run(0.5) == []                          # not looked for again yet
    assert kinds(poller.run(1.0)) == [poll.SNAPSHOT]      # a second later: found
    assert poller.run(1.02) == []                         # the counter did not move
    acc_files(tmp_path, packet=101)
    # The files were written anew, so the poller takes them again at its
    # next look; until then it reads the old ones.
    os.unlink(os.path.join(str(tmp_path), AC_NAMES[0]))
    assert kinds(poller.run(2.5)) == [poll.GONE]
    assert any("removed" in text for text in said)
    poller.close()


def test_poller_names_a_file_too_small_for_the_structure(tmp_path):
    said = []
    for name, size in zip(AC_NAMES, (200, 2048, 2048)):
        write(tmp_path, name, bytes(size))
    poller = poll.Poller("acc", shm.opener(str(tmp_path), platform="linux"), log=print,
                         warn=said.append)
    assert poller.run(0.0) == [] and poller.run(1.0) == []
    assert len(said) == 1, said                           # said once, not every second
    assert "acpmf_physics is 200 bytes" in said[0] and "800" in said[0]
    assert "older version" in said[0]


def test_poller_zeroed_files_give_nothing(tmp_path):
    for name in AC_NAMES:
        write(tmp_path, name, bytes(2048))
    poller = poll.Poller("acc", shm.opener(str(tmp_path), platform="linux"))
    assert poller.run(0.0) == []
    assert poller.run(0.1) == []


def test_poll_rate_is_kept_and_capped():
    poller = poll.Poller("iracing", lambda name: None, poll_hz=1000)
    assert poller.period == pytest.approx(1 / 360)
    poller = poll.Poller("iracing", lambda name: None)
    assert poller.period == pytest.approx(1 / 60)
    poller.run(10.0)
    assert poller.due() == pytest.approx(11.0)     # no map: only the next look for one


def test_polls_at_its_rate_once_the_map_is_there(tmp_path):
    from shm_images import iracing_image, iracing_values
    write(tmp_path, "IRSDKMemMapFileName", iracing_image([iracing_values()] * 3))
    poller = poll.Poller("iracing", shm.opener(str(tmp_path), platform="linux"), poll_hz=120)
    poller.start(10.0)
    assert kinds(poller.run(10.0)) == [poll.SNAPSHOT]
    assert poller.due() == pytest.approx(10.0 + 1 / 120)
    assert poller.run(poller.due()) == []           # the tick did not move
    # A second without a move: polled at the idle rate until it moves.
    poller.run(11.0)
    assert poller.due() == pytest.approx(11.0 + 1 / poll.IDLE_HZ)
    image = bytearray(iracing_image([iracing_values()] * 3, ticks=(13, 14, 15)))
    write(tmp_path, "IRSDKMemMapFileName", image)     # a new file: taken at the next look
    assert kinds(poller.run(12.0)) == [poll.SNAPSHOT]
    assert poller.due() == pytest.approx(12.0 + 1 / 120)
    poller.close()


def test_the_opener_and_the_poller_are_typed():
    import subprocess
    import sys
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(
        os.path.abspath(__file__)))))
    done = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--follow-imports=silent",
                           "--cache-dir", os.devnull, "slif1dash/shm.py", "slif1dash/poll.py",
                           "slif1dash/games/_shm.py"],
                          cwd=root, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          universal_newlines=True, timeout=300)
    assert done.returncode == 0, done.stdout


def test_rf2_and_lmu_polled_together_never_both_read_the_plugins_maps(tmp_path):
    from shm_images import RF2_NAMES, rf2_maps
    for name, data in zip(RF2_NAMES, rf2_maps()):
        write(tmp_path, name, data)
    folder = str(tmp_path)
    together = {s.poller.game: s for s in poll.sources(["rf2", "lmu"], folder, {}, None)}
    alone = poll.sources(["lmu"], folder, {}, None)[0]
    got = {}
    for name, source in list(together.items()) + [("lmu alone", alone)]:
        source.poller.start(0.0)
        got[name] = kinds(source.poller.run(0.0))
        source.close()
    assert got == {"rf2": [poll.SNAPSHOT], "lmu": [], "lmu alone": [poll.SNAPSHOT]}


def test_a_file_cut_short_while_polled_releases_the_game(tmp_path):
    said = []
    acc_files(tmp_path)
    poller = poll.Poller("acc", shm.opener(str(tmp_path), platform="linux"), log=said.append)
    poller.start(0.0)
    assert kinds(poller.run(0.0)) == [poll.SNAPSHOT]
    acc_files(tmp_path, packet=101)
    os.truncate(os.path.join(str(tmp_path), AC_NAMES[1]), 100)   # graphics, mid-session
    assert kinds(poller.run(0.1)) == [poll.GONE]
    assert any("went away" in text for text in said)
    # The file comes back whole: taken again at the next look.
    acc_files(tmp_path, packet=102)
    assert kinds(poller.run(1.2)) == [poll.SNAPSHOT]
    poller.close()


def test_the_opener_by_platform():
    assert shm.opener(None, platform="win32") == shm.MappingView.open
    assert shm.opener("/somewhere", platform="win32") != shm.MappingView.open


def test_a_still_windows_map_is_let_go_so_that_a_game_that_quits_takes_it_along():
    # A Windows map lives while any handle to it is open: held after its game
    # quit, it would be the map the next game (ACC after AC) gets, at the old
    # size. A map whose counter stands still is let go, and opened again.
    from shm_images import r3e_image
    game = {"image": r3e_image((3, 5)), "running": True}
    apis = []

    def open_map(name):
        if not game["running"]:
            return None
        apis.append(FakeApi(data=bytes(game["image"])))
        return shm.MappingView.open(name, apis[-1])

    said = []
    poller = poll.Poller("r3e", open_map, log=said.append)
    poller.start(0.0)
    assert kinds(poller.run(0.0)) == [poll.SNAPSHOT]

    def run_until(done):
        for _ in range(1000):
            now = poller.due()
            events = poller.run(now)
            if done(events):
                return now, events
            assert kinds(events) in ([], [poll.SKIPPED]) and poll.GONE not in kinds(events)
        pytest.fail("never")

    now, _ = run_until(lambda events: apis[0].calls[-1:] == [("close", 0x44)])
    assert now >= poll.LET_GO_AFTER
    assert poller.due() == pytest.approx(now + poll.LOOK_INTERVAL)
    # Opened again, the same still game is no news, and said nothing.
    run_until(lambda events: len(apis) == 3)
    assert said == ["the RaceRoom Racing Experience shared memory found"]
    game["image"] = r3e_image((3, 5), gear=5)              # it moves
    _, events = run_until(lambda events: events)
    assert kinds(events) == [poll.SNAPSHOT]
    # The game quits while its map is let go: released, and said.
    game["running"] = False
    _, events = run_until(lambda events: events)
    assert kinds(events) == [poll.GONE] and said[-1].endswith("went away (the game quit)")
    poller.close()
