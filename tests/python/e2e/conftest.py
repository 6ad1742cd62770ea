"""Fixtures for end-to-end tests: the module driving emulated SLI-F1 boards.

Every test gets a fresh umockdev testbed. `bed.add(...)` puts devices into it
and returns one Board per device, each with a reader that collects what the
module writes to its node.
"""
import os

import pytest

from support import limit  # also puts tools.vslif1 on the path
from tools.vslif1 import device


class Board:
    """One emulated device and what the module has written to it."""

    def __init__(self, bed, spec):
        self.spec = spec
        self.path = spec.path
        self.reader = device.ReportReader(bed, spec.path)

    def wait(self, count):
        """The reports so far, once count of them have arrived (or after a time-out)."""
        return self.reader.wait_for(count, timeout=limit(2))

    def settled(self):
        """Every report the module has written so far (its writes have returned)."""
        return self.reader.sync(timeout=limit(5))


class Bed:
    def __init__(self):
        self.testbed = device.make_testbed()
        self.boards = []

    def add(self, *specs):
        device.add_devices(self.testbed, specs)
        boards = [Board(self.testbed, spec) for spec in specs]
        self.boards += boards
        return boards[0] if len(boards) == 1 else boards

    def unlink_node(self, board):
        """The node's /dev file disappears while sysfs still lists it."""
        os.unlink(os.path.join(self.testbed.get_root_dir(), board.path.lstrip("/")))

    def close(self):
        for board in self.boards:
            board.reader.close()


@pytest.fixture
def bed():
    assert device.in_mock_environment(), "not running under umockdev-wrapper"
    made = Bed()
    yield made
    made.close()
    del made.testbed


@pytest.fixture
def one_board(bed):
    return bed.add(device.SliF1(serial="A1B2", node=0))
