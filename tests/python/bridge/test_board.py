"""The board layer with a stand-in engine: what it calls, how often, and
what it does when the module fails."""
import pytest

from bridge_support import boards  # noqa: F401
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
    FakeEngine.made, FakeEngine.init_result, FakeEngine.fail_on = [], True, None
    caplog.set_level("INFO", "slif1dash")
    made = board_module.Board(serial="X", sysfs=False, udev=False, locks=str(tmp_path))
    made._kvengine = FakeEngine
    made.log = caplog
    yield made
    made.close()


def image(**fields):
    return BLANK._replace(**fields)


def test_writes_only_what_changed(fake):
    fake.poll(0.0)
    assert fake.connected and FakeEngine.made[0].serial == "X"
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
    import select
    watcher = board_module.Board()
    watcher.poll(0.0)
    assert not watcher.connected and watcher.fileno() is not None
    reader = boards.plug()
    boards.testbed.uevent(reader.spec.syspath, "add")
    assert select.select([watcher.fileno()], [], [], 2.0)[0]
    watcher.device_event()
    watcher.poll(0.1)            # well before the periodic scan is due
    assert watcher.connected
    watcher.close()
