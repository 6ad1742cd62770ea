"""What the module writes to an emulated board once it has taken it."""
import pytest

from e2e_support import BLANK, write_syscalls

from kvslif1_lite import kvengine


@pytest.fixture
def taken(one_board):
    engine = kvengine()
    assert engine.init() is True
    assert one_board.wait(1) == [BLANK]
    return engine


def image(**bytes_at):
    report = bytearray(BLANK)
    for offset, value in bytes_at.items():
        report[int(offset[1:])] = value
    return bytes(report)


def test_setters_write_nothing_until_show_me(taken, one_board):
    taken.set_gear(133)
    taken.set_left_panel("12.34")
    taken.set_right_panel("r 1")
    taken.set_rpm_led(15, 1)
    taken.set_warning_led(2, 1)
    assert one_board.settled() == [BLANK]

    taken.show_me()
    expected = bytes([0x00, 0x01, 0xB5]) + bytes(14) + b"\x01" + b"\x00\x01" + bytes(4) \
        + bytes(5) + bytes([0x31, 0xB2, 0x33, 0x34, 0x72, 0x20, 0x31, 0x00]) + bytes(17)
    assert len(expected) == 54
    assert one_board.settled() == [BLANK, expected]


def test_every_show_me_writes_the_whole_image(taken, one_board):
    # Many reports in a row: the node must keep taking them, each complete.
    for n in range(400):
        taken.set_rpm_led(n % 15 + 1, 1)
        taken.show_me()
    reports = one_board.wait(401)
    assert len(reports) == 401
    assert reports[-1] == image(**{"b%d" % offset: 1 for offset in range(3, 18)})
    assert reports[1] == image(b3=1)


def test_unplugged_board(taken, one_board, capfd):
    one_board.reader.close()  # the board is gone: writes to its node fail
    before = write_syscalls()
    assert taken.show_me() is None
    after_first = write_syscalls()
    for _ in range(3):
        assert taken.show_me() is None
    after_more = write_syscalls()
    assert capfd.readouterr().out == ""
    if before is not None:
        # The failed write marks the board gone; later ones never reach the system.
        assert (after_first - before, after_more - after_first) == (1, 0)
    assert taken.init() is True  # the object still counts as initialised
    del taken  # shutting down with a dead board neither hangs nor fails
