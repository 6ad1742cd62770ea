"""The bridge hands the board's identity to the module by position: the module
ignores keyword arguments, so identity= would drive whichever board is first."""
import sys
import types

import pytest

from slif1dash import board as board_module


class RecordingEngine:
    """Stands in for kvslif1_lite.kvengine and keeps how it was called."""
    calls = []

    def __init__(self, *args, **keywords):
        RecordingEngine.calls.append((args, keywords))

    def init(self):
        return True

    def get_device_info(self, key):
        return {"device path": "/dev/hidraw3", "serial number": "KVE100221A1B2964"}[key]

    def __getattr__(self, name):
        return lambda *args: None


@pytest.mark.parametrize("serial", ["KVE100221A1B2964", ""])
def test_identity_goes_by_position(monkeypatch, serial):
    RecordingEngine.calls = []
    # The module as the bridge imports it, so its own lookup is what is tested.
    monkeypatch.setitem(sys.modules, "kvslif1_lite",
                        types.SimpleNamespace(kvengine=RecordingEngine))
    board = board_module.Board(serial=serial, sysfs=False, udev=False)
    board.poll(0.0)
    assert board.connected
    assert RecordingEngine.calls == [((serial,), {})]
