"""The board layer with a stand-in engine: what it calls, how often, and
what it does when the module fails."""
import os

import pytest

from bridge_support import boards, needs_module  # noqa: F401
from support import readable
from slif1dash import board as board_module
from slif1dash.policy import BLANK


class FakeEngine:
    made = []
    init_result = True
    fail_on = None

    def __init__(self, serial=""):
        self.serial = serial
        self.calls = []
        FakeEngine.made.append(self)

    def init(self):
        if isinstance(FakeEngine.init_result, Exception):
            raise FakeEngine.init_result
        return FakeEngine.init_result

    def get_device_info(self, key):
        return {"device path": "/dev/hidraw0", "serial number": "KVE100221A1B2964"}[key]

    def __getattr__(self, name):
        def call(*args):
            if name == FakeEngine.fail_on:
                raise SystemError("no engine")
            self.calls.append((name,) + args)
        return call


@pytest.fixture
def fake(monkeypatch, tmp_path, caplog):
    needs_module()
    FakeEngine.made, FakeEngine.init_result, FakeEngine.fail_on = [], True, None
    caplog.set_level("INFO", "slif1dash")
    made = board_module.Board(serial="KVE100221A1B2964", sysfs=False, udev=False, locks=str(tmp_path))
    made._kvengine = FakeEngine
    made.log = caplog
    yield made
    made.close()


def image(**fields):
    return BLANK._replace(**fields)


def test_writes_only_what_changed(fake):
    fake.poll(0.0)
    assert fake.connected and FakeEngine.made[0].serial == "KVE100221A1B2964"
    engine = FakeEngine.made[0]
    assert fake.show(image(gear="3", rpm=(1, 1) + (0,) * 13), 1.0)
    assert engine.calls == [("set_rpm_led", 1, 1), ("set_rpm_led", 2, 1),
                            ("set_gear", "3", False), ("show_me",)]
    engine.calls.clear()
    assert not fake.show(image(gear="3", rpm=(1, 1) + (0,) * 13), 2.0)   # the same: nothing
    assert fake.show(image(gear="3", left="  12"), 3.0)
    assert engine.calls == [("set_rpm_led", 1, 0), ("set_rpm_led", 2, 0),
                            ("set_left_panel", "  12"), ("show_me",)]


def test_at_most_100_reports_a_second(fake):
    fake.poll(0.0)
    assert fake.show(image(gear="1"), 1.000)
    assert not fake.show(image(gear="2"), 1.004)
    assert fake.due() == pytest.approx(1.010)
    assert not fake.flush(1.009)
    assert fake.flush(1.010) and fake.due() is None
    assert FakeEngine.made[0].calls[-2:] == [("set_gear", "2", False), ("show_me",)]


@pytest.mark.parametrize("failure", [False, RuntimeError("discovery failed")])
def test_no_board_is_tried_again_later(fake, failure):
    FakeEngine.init_result = failure
    fake.poll(0.0)
    assert not fake.connected
    fake.poll(1.0)
    assert len(FakeEngine.made) == 1            # not before the probe interval
    FakeEngine.init_result = True
    fake.poll(board_module.PROBE_INTERVAL)
    assert fake.connected and len(FakeEngine.made) == 2   # a new engine each time


def test_a_failing_write_lets_go_and_looks_again(fake):
    fake.poll(0.0)
    FakeEngine.fail_on = "show_me"
    assert not fake.show(image(gear="4"), 1.0)
    assert not fake.connected and "writing to the board failed" in fake.log.messages[-1]
    FakeEngine.fail_on = None
    fake.poll(1.1)
    assert fake.connected
    assert fake.flush(1.2)
    assert FakeEngine.made[-1].calls[-2:] == [("set_gear", "4", False), ("show_me",)]


def test_close_blanks(fake):
    fake.poll(0.0)
    fake.show(image(gear="5", right="1:23.4", warning=(1, 0, 0, 0, 0, 0)), 1.0)
    engine = FakeEngine.made[0]
    fake.close()
    assert engine.calls[-4:] == [("set_warning_led", 1, 0), ("set_gear", " ", False),
                                 ("set_right_panel", "    "), ("show_me",)]
    assert not fake.connected


@pytest.mark.parametrize("uevent, is_board", [
    ("HID_ID=0003:00001DD2:00001110\n", True),
    ("HID_ID=0003:00001dd2:00001110\n", True),
    ("HID_ID=0003:00001DD2:00000103\n", False),
    ("HID_ID=garbage\n", False),
    ("", False),
])
def test_hidraw_nodes_are_told_by_their_ids(tmp_path, uevent, is_board):
    hid = tmp_path / "devices" / "0003:1DD2:1110.0007"
    (hid / "hidraw" / "hidraw5").mkdir(parents=True)
    (hid / "uevent").write_text(uevent)
    classes = tmp_path / "class"
    classes.mkdir()
    (classes / "hidraw5").symlink_to(hid / "hidraw" / "hidraw5")
    found = board_module.slif1_nodes(str(classes))
    assert found == ({"/dev/hidraw5": str(hid)} if is_board else {})


def test_a_udev_event_brings_the_board_in_before_the_next_scan(boards):
    pytest.importorskip("pyudev")
    watcher = board_module.Board()
    watcher.poll(0.0)
    assert not watcher.connected and watcher.fileno() is not None
    reader = boards.plug()
    boards.testbed.uevent(reader.spec.syspath, "add")
    assert readable(watcher.fileno(), 2.0)
    watcher.device_event()
    watcher.poll(0.1)            # well before the periodic scan is due
    assert watcher.connected
    watcher.close()


# -- hot-plug, with the list of nodes given -------------------------------------

class Nodes:
    """The SLI-F1 nodes the system lists, as a test changes them."""

    def __init__(self, **nodes):
        self.nodes = {"/dev/" + name: device for name, device in nodes.items()}

    def __call__(self):
        return dict(self.nodes)


@pytest.fixture
def plugged(tmp_path, caplog):
    needs_module()
    FakeEngine.made, FakeEngine.init_result, FakeEngine.fail_on = [], True, None
    caplog.set_level("INFO", "slif1dash")
    nodes = Nodes(hidraw0="/sys/devices/usb1/1-1/1-1:1.0/0003:1DD2:1110.0001")
    made = board_module.Board(sysfs=True, udev=False, lister=nodes, locks=str(tmp_path))
    made._kvengine = FakeEngine
    made.nodes = nodes
    made.log = caplog
    yield made
    made.close()


def test_a_refused_board_is_tried_again_after_the_retry_interval(plugged):
    FakeEngine.init_result = False
    plugged.poll(0.0)
    assert not plugged.connected and len(FakeEngine.made) == 1
    assert "could not be taken" in plugged.log.text
    FakeEngine.init_result = True
    for now in (0.5, 1.0, 1.5, board_module.RETRY_INTERVAL - 0.01):
        plugged.poll(now)
    assert len(FakeEngine.made) == 1              # not before the retry interval
    plugged.poll(board_module.RETRY_INTERVAL + 0.4)
    assert plugged.connected and len(FakeEngine.made) == 2
    assert plugged.log.text.count("could not be taken") == 1   # said once


def test_a_board_replugged_on_the_same_node_is_taken_again(plugged):
    plugged.poll(0.0)
    first = FakeEngine.made[-1]
    assert plugged.connected and plugged.node == "/dev/hidraw0"
    plugged.show(image(gear="3"), 0.1)
    # Unplugged and plugged back between two scans: the node is the same,
    # the device the kernel counted up is new.
    plugged.nodes.nodes["/dev/hidraw0"] = "/sys/devices/usb1/1-1/1-1:1.0/0003:1DD2:1110.0002"
    plugged.poll(board_module.SCAN_INTERVAL)
    assert "board unplugged (/dev/hidraw0)" in plugged.log.text
    assert plugged.connected and FakeEngine.made[-1] is not first
    # The new board starts blank: the image is written to it again.
    assert plugged.flush(board_module.SCAN_INTERVAL + 0.1)
    assert FakeEngine.made[-1].calls[-2:] == [("set_gear", "3", False), ("show_me",)]


def test_a_board_unplugged_is_let_go_and_not_looked_for_until_one_is_back(plugged):
    plugged.poll(0.0)
    plugged.nodes.nodes.clear()
    plugged.poll(board_module.SCAN_INTERVAL)
    assert not plugged.connected
    plugged.poll(2 * board_module.SCAN_INTERVAL)
    assert len(FakeEngine.made) == 1
    plugged.nodes.nodes["/dev/hidraw0"] = "/sys/devices/usb1/1-1/1-1:1.0/0003:1DD2:1110.0003"
    plugged.poll(3 * board_module.SCAN_INTERVAL)
    assert plugged.connected and len(FakeEngine.made) == 2


# -- one bridge per board --------------------------------------------------------

def sysfs_board(root, serial):
    """A HID device folder under a USB device whose serial is serial."""
    usb = root / ("usb-" + serial)
    hid = usb / "1-1:1.0" / "0003:1DD2:1110.0001"
    hid.mkdir(parents=True)
    (usb / "serial").write_text(serial + "\n")
    return str(hid)


def test_a_board_another_bridge_holds_is_not_touched_until_it_is_let_go(plugged, tmp_path):
    plugged.nodes.nodes["/dev/hidraw0"] = sysfs_board(tmp_path, "A1B2")
    other = board_module.BoardLock("KVE100221A1B2964", str(tmp_path))
    assert other.acquire()
    plugged.poll(0.0)
    plugged.poll(board_module.SCAN_INTERVAL)
    assert not plugged.connected and FakeEngine.made == []    # not even opened
    held = [r for r in plugged.log.records if getattr(r, "event", None) == "board_held"]
    assert len(held) == 1 and held[0].pid == os.getpid()
    assert "in use by another slif1dash (process %d)" % os.getpid() in held[0].getMessage()
    other.release()
    plugged.poll(2 * board_module.SCAN_INTERVAL)
    assert plugged.connected and FakeEngine.made[0].serial == "KVE100221A1B2964"
    # Now this bridge holds it, and a third waits.
    third = board_module.BoardLock("KVE100221A1B2964", str(tmp_path))
    assert not third.acquire() and third.holder() == os.getpid()
    plugged.close()
    assert third.acquire()
    third.release()


def test_with_two_boards_a_second_bridge_takes_the_free_one(plugged, tmp_path):
    plugged.nodes.nodes.update({"/dev/hidraw0": sysfs_board(tmp_path, "A1B2"),
                                "/dev/hidraw1": sysfs_board(tmp_path, "C3D4")})
    other = board_module.BoardLock("KVE100221A1B2964", str(tmp_path))
    assert other.acquire()
    plugged.poll(0.0)
    assert plugged.connected
    assert [engine.serial for engine in FakeEngine.made] == ["KVE100221C3D4964"]
    other.release()


@pytest.mark.parametrize("serial, identity", [
    ("A1B2", "KVE100221A1B2964"),
    ("", None),
    ("caf\xe9", None),           # not plain ASCII: the module is left to find it
])
def test_a_board_identity_comes_from_its_usb_serial(tmp_path, serial, identity):
    usb = tmp_path / "usb"
    hid = usb / "1-1:1.0" / "0003:1DD2:1110.0001"
    hid.mkdir(parents=True)
    (usb / "serial").write_bytes(serial.encode("latin-1") + b"\n")
    assert board_module.board_identity(str(hid)) == identity
    assert board_module.board_identity(str(tmp_path / "nothing" / "a" / "b")) is None


# -- --serial: a unique part of the identity --------------------------------------

PLUGGED = {"/dev/hidraw0": "KVE100221A1B2964", "/dev/hidraw1": "KVE100221A1C3964",
           "/dev/hidraw2": None}


@pytest.mark.parametrize("part, identities, node, words", [
    ("B2", PLUGGED, "/dev/hidraw0", []),
    ("a1c3", PLUGGED, "/dev/hidraw1", []),                     # ASCII case aside
    ("KVE100221A1B2964", PLUGGED, "/dev/hidraw0", []),         # the whole identity
    ("A1", PLUGGED, None, ["fits more than one", "KVE100221A1B2964 on /dev/hidraw0",
                           "KVE100221A1C3964 on /dev/hidraw1", "give more"]),
    ("ZZ", PLUGGED, None, ["no SLI-F1 here has --serial ZZ", "KVE100221A1B2964 on /dev/hidraw0",
                           "an identity that cannot be read on /dev/hidraw2"]),
    # A part of one identity that another one holds whole.
    ("KVE100221A1B2964", {"/dev/hidraw0": "KVE100221A1B2964",
                          "/dev/hidraw1": "KVE100221A1B2964964"}, "/dev/hidraw0", []),
])
def test_match_serial(part, identities, node, words):
    found, why = board_module.match_serial(part, identities)
    assert found == node
    assert all(word in why for word in words), why
    assert bool(why) == (node is None)


def test_a_part_of_the_serial_takes_its_board_among_two(plugged, tmp_path):
    plugged.nodes.nodes.update({"/dev/hidraw0": sysfs_board(tmp_path, "A1B2"),
                                "/dev/hidraw1": sysfs_board(tmp_path, "C3D4")})
    plugged._serial = "c3"
    plugged.poll(0.0)
    assert plugged.connected
    assert [engine.serial for engine in FakeEngine.made] == ["KVE100221C3D4964"]


def test_a_serial_that_fits_no_board_lists_those_seen_once(plugged, tmp_path):
    plugged.nodes.nodes.update({"/dev/hidraw0": sysfs_board(tmp_path, "A1B2")})
    plugged._serial = "Z9"
    for now in (0.0, board_module.SCAN_INTERVAL, 2 * board_module.SCAN_INTERVAL):
        plugged.poll(now)
    assert not plugged.connected and FakeEngine.made == []     # not even opened
    refusals = [r.getMessage() for r in plugged.log.records
                if getattr(r, "event", None) == "board_refused"]
    assert refusals == ["no SLI-F1 here has --serial Z9 in its identity; plugged in: "
                        "KVE100221A1B2964 on /dev/hidraw0"]


@pytest.mark.parametrize("serial, taken", [("B2", True), ("C3", False)])
def test_without_a_device_list_a_part_is_checked_against_the_board_found(fake, serial, taken):
    fake._serial = serial
    fake.poll(0.0)
    assert fake.connected == taken
    assert FakeEngine.made[0].serial == ""    # the module takes the first board
    if not taken:
        assert "the SLI-F1 found, KVE100221A1B2964, does not have --serial C3" in fake.log.text
