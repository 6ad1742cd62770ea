"""The recording format: plain or gzip-compressed, and what a cut or foreign
file gives."""
import gzip
import io
import struct

import pytest

import parser_support  # noqa: F401  (puts the repository on sys.path)
from slif1dash import record

ENTRIES = [(50.0, 20777, b"\x01" * 1352), (50.25, 20777, b""), (51.0, 4444, b"og" * 46)]


def recorded(compress):
    raw = io.BytesIO()
    writer = record.Writer(raw, "f1")
    for arrival, port, datagram in ENTRIES:
        writer.write(arrival, port, datagram)
    data = raw.getvalue()
    return gzip.compress(data) if compress else data


@pytest.mark.parametrize("compress", [False, True], ids=["plain", "gzip"])
def test_round_trip_with_relative_times(compress):
    game, entries = record.read(io.BytesIO(recorded(compress)))
    assert game == "f1"
    assert [tuple(e) for e in entries] == [(0.0, 20777, ENTRIES[0][2]), (0.25, 20777, b""),
                                           (1.0, 4444, ENTRIES[2][2])]


@pytest.mark.parametrize("compress", [False, True], ids=["plain", "gzip"])
def test_a_file_cut_mid_entry_reads_up_to_its_last_whole_entry(compress):
    data = recorded(False)
    cut = data[:len(data) - 5]
    if compress:
        cut = gzip.compress(cut)[:-3]  # a cut gzip stream as well
    game, entries = record.read(io.BytesIO(cut))
    assert [e.datagram for e in entries] == [ENTRIES[0][2], b""]


@pytest.mark.parametrize("data", [b"", b"SLF1", b"NOTAREC\x00\x01\x00\x00\x00", gzip.compress(b"x"),
                                  b"\x1f\x8b not really gzip at all"])
def test_what_is_not_a_recording_is_refused(data):
    with pytest.raises(record.RecordingError):
        record.read(io.BytesIO(data))


def test_a_datagram_too_long_for_the_format_is_refused():
    with pytest.raises(ValueError):
        record.Writer(io.BytesIO(), "f1").write(0.0, 1, b"\x00" * 65536)


def written(version, times):
    """A recording written byte by byte, one 2-byte datagram per time."""
    data = b"SLF1DREC" + struct.pack("<HH", version, 2) + b"f1"
    for time in times:
        data += struct.pack("<dHH", time, 20777, 2) + b"\x07\x07"
    return data


@pytest.mark.parametrize("times, played, problem", [
    ([0.0, 0.5, float("nan")], 2, "entry 3 cannot be played: its time is nan"),
    ([0.0, float("inf")], 1, "entry 2 cannot be played: its time is inf"),
    ([float("-inf")], 0, "entry 1 cannot be played: its time is -inf"),
    ([0.0, 1e300], 1, "entry 2 cannot be played: its time 1e+300 s jumps 1e+300 s ahead"),
    ([0.0, 10.0, 3610.5], 2, "entry 3 cannot be played: its time 3610.5 s jumps 3600.5 s ahead"),
    ([0.0, 2.0, 1.999], 2, "entry 3 cannot be played: its time 1.999 s runs backwards from 2 s"),
    ([-1.0], 0, "entry 1 cannot be played: its time -1 s runs backwards from 0 s"),
])
def test_a_time_that_cannot_be_played_ends_the_entries_naming_it(times, played, problem):
    game, entries = record.read(io.BytesIO(written(1, times)))
    got = []
    with pytest.raises(record.RecordingError) as raised:
        for entry in entries:
            got.append(entry.time)
    assert got == times[:played] and str(raised.value) == problem


def test_times_that_stand_still_or_pause_an_hour_play():
    times = [0.0, 0.0, 3600.0, 3600.0, 7200.0]
    game, entries = record.read(io.BytesIO(written(1, times)))
    assert [e.time for e in entries] == times


@pytest.mark.parametrize("version", [0, 99, 65535])
def test_a_format_version_this_reader_lacks_is_refused_by_name(version):
    with pytest.raises(record.RecordingError, match="version %d is not supported" % version):
        record.read(io.BytesIO(written(version, [0.0])))
