"""What a replay may teach the user's store of learned redlines, a damaged
store at start, and a recording whose times cannot be played: the bridge
run as a program."""
import os
import shlex
import struct

import pytest

from bridge_support import ROOT, boards, start_bridge  # noqa: F401  (fixtures)
from slif1dash import recordings
from slif1dash.games import synth

STORE = os.path.join(".local", "share", "slif1dash")


def recording(path, entries, game=b"outgauge", version=1):
    """A recording written byte by byte: the header, then per entry an f64
    time, a u16 port, a u16 length and the datagram."""
    data = bytearray(b"SLF1DREC" + struct.pack("<HH", version, len(game)) + game)
    for time, datagram in entries:
        data += struct.pack("<dHH", time, 4444, len(datagram)) + datagram
    path.write_bytes(bytes(data))
    return str(path)


def climb(car="XRT"):
    """An OutGauge car that climbs to 7,000 rpm and comes down from it."""
    return [(n / 20, synth.outgauge(gear=3, rpm=rpm, speed=30.0, car=car))
            for n, rpm in enumerate([3000, 5000, 7000, 5500, 6000])]


def store_of(home):
    """Every file of the store's folder with its bytes."""
    folder = os.path.join(str(home), STORE)
    if not os.path.isdir(folder):
        return {}
    return {name: open(os.path.join(folder, name), "rb").read() for name in os.listdir(folder)}


def learned(home):
    import json
    with open(os.path.join(str(home), STORE, "redlines.json")) as stream:
        return json.load(stream)["redlines"]


@pytest.fixture
def user_store(home):
    """A store that already knows one car."""
    folder = home / STORE
    folder.mkdir(parents=True)
    (folder / "redlines.json").write_text('{"version": 1, "redlines": {"f1/": 11800.0}}')
    return store_of(home)


def demo_command():
    """What scripts/demo runs on the virtual board, its lap made concrete."""
    with open(os.path.join(ROOT, "scripts", "demo")) as stream:
        line = [l for l in stream if "tools/virtual-slif1 --" in l][-1]
    words = shlex.split(line.split("--", 1)[1])
    assert words[:3] == ["/usr/bin/python3", "-m", "slif1dash"], line
    return [recordings.path("f1") if w == "$lap" else w for w in words[3:]]


@pytest.mark.parametrize("content", [b'{"version": 1, "redlines": {"f1/": 11800.0}}',
                                     b"damaged: a store the demo must not even read"],
                         ids=["sound", "damaged"])
def test_the_demo_leaves_the_users_store_untouched(boards, start_bridge, home, content):
    folder = home / STORE
    folder.mkdir(parents=True)
    (folder / "redlines.json").write_bytes(content)
    boards.plug()
    demo = start_bridge(*demo_command() + ["--speed", "1000"], listen=False)
    code, err = demo.wait()
    assert code == 0, err
    assert store_of(home) == {"redlines.json": content}


@pytest.mark.parametrize("args", [[], ["--learn"]], ids=["plain", "learn"])
def test_a_bundled_recording_never_teaches(boards, start_bridge, home, user_store, args):
    # Side by side: the machine's cores share the work.
    replays = [start_bridge("--replay", recordings.path(game), "--speed", "1000", *args,
                            listen=False) for game in recordings.GAMES]
    for replay in replays:
        code, err = replay.wait()
        assert code == 0, err
        assert ("teaches nothing" in err) == bool(args)
    assert store_of(home) == user_store


def test_a_replay_learns_into_the_store_only_when_asked(boards, start_bridge, home, user_store,
                                                        tmp_path):
    path = recording(tmp_path / "mine.rec", climb())
    code, err = start_bridge("--replay", path, "--speed", "20", listen=False).wait()
    assert code == 0, err
    assert store_of(home) == user_store
    code, err = start_bridge("--replay", path, "--speed", "20", "--learn", listen=False).wait()
    assert code == 0, err
    assert learned(home) == {"f1/": 11800.0, "outgauge/XRT": 7000.0}


@pytest.mark.parametrize("content", [
    b'{"version": 1, "redlines": {"f1/": 1' + b"0" * 400 + b"}}",
    b"[" * 100000 + b"]" * 100000,
    b"\x00\xff garbage",
], ids=["400-digit integer", "100000 nested lists", "garbage"])
def test_a_damaged_store_is_set_aside_and_the_bridge_starts(boards, start_bridge, home,
                                                            tmp_path, content):
    folder = home / STORE
    folder.mkdir(parents=True)
    (folder / "redlines.json").write_bytes(content)
    path = recording(tmp_path / "mine.rec", climb())
    code, err = start_bridge("--replay", path, "--speed", "20", "--learn", listen=False).wait()
    assert code == 0, err
    assert "Traceback" not in err and "set aside as" in err, err
    aside = [name for name in os.listdir(str(folder)) if name.startswith("redlines.json.damaged-")]
    assert len(aside) == 1 and (folder / aside[0]).read_bytes() == content
    assert learned(home) == {"outgauge/XRT": 7000.0}


@pytest.mark.parametrize("time, entry, says", [
    (float("nan"), 3, "its time is nan"),
    (float("inf"), 3, "its time is inf"),
    (1e300, 3, "jumps"),
    (0.01, 3, "runs backwards"),
])
def test_a_time_that_cannot_be_played_ends_the_replay_naming_the_entry(
        boards, start_bridge, tmp_path, time, entry, says):
    board = boards.plug()
    datagrams = [(0.0, synth.outgauge(gear=2, rpm=3000.0, speed=30.0)),
                 (0.05, synth.outgauge(gear=3, rpm=3000.0, speed=30.0)),
                 (time, synth.outgauge(gear=4, rpm=3000.0, speed=30.0))]
    path = recording(tmp_path / "bad.rec", datagrams)
    code, err = start_bridge("--replay", path, listen=False).wait()
    assert code == 1 and "Traceback" not in err, err
    assert "bad.rec: entry %d cannot be played: " % entry in err and says in err
    board.sync()
    from bridge_support import displays
    shown = displays(board)
    # What came before the entry was played, the last of it too; the end
    # blanks the board.
    assert any(d.gear.char == "1" for d in shown) and shown[-1].blank, [d.line() for d in shown]
    assert any(d.gear.char == "2" for d in shown), [d.line() for d in shown]
