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
    assert [tuple(e) for e in entries] == [(0.0, 20777, ENTRIES[0][2], None),
                                           (0.25, 20777, b"", None),
                                           (1.0, 4444, ENTRIES[2][2], None)]


@pytest.mark.parametrize("compress", [False, True], ids=["plain", "gzip"])
def test_a_file_cut_mid_entry_reads_up_to_its_last_whole_entry(compress):
    data = recorded(False)
    cut = data[:len(data) - 5]
    if compress:
        cut = gzip.compress(cut)[:-3]  # a cut gzip stream as well
    game, entries = record.read(io.BytesIO(cut))
    assert [e.datagram for e in entries] == [ENTRIES[0][2], b""]


@pytest.mark.parametrize("data", [b"", b"SLF1", b"NOTAREC\x00\x01\x00\x00\x00",
                                  gzip.compress(b"x", mtime=0),
                                  b"\x1f\x8b not really gzip at all"])
def test_what_is_not_a_recording_is_refused(data):
    with pytest.raises(record.RecordingError):
        record.read(io.BytesIO(data))


def test_an_entry_too_long_for_the_format_is_refused():
    with pytest.raises(ValueError):
        record.Writer(io.BytesIO(), "f1").write(0.0, 1, b"\x00" * (record.LONGEST_PAYLOAD + 1))
    with pytest.raises(ValueError):
        record.Writer(io.BytesIO(), "auto").write_snapshot(0.0, "", b"\x00")
    with pytest.raises(ValueError):
        record.Writer(io.BytesIO(), "f1", version=1).write(0.0, 1, b"\x00" * 65536)
    with pytest.raises(ValueError):
        record.Writer(io.BytesIO(), "ac", version=1).write_snapshot(0.0, "ac", b"\x00")


def test_snapshots_and_datagrams_in_one_recording_byte_by_byte():
    raw = io.BytesIO()
    writer = record.Writer(raw, "auto")
    writer.write(10.0, 20777, b"\x01\x02")
    writer.write_snapshot(10.5, "iracing", b"\x09" * 70000)   # beyond a u16 length
    data = raw.getvalue()
    assert data[:16] == b"SLF1DREC" + struct.pack("<HH", 2, 4) + b"auto"
    assert data[16:16 + 17] == struct.pack("<dHB", 0.0, 20777, 0) + struct.pack("<I", 2) \
        + b"\x01\x02"
    assert data[33:33 + 22] == struct.pack("<dHB", 0.5, 0, 7) + b"iracing" \
        + struct.pack("<I", 70000)
    game, entries = record.read(io.BytesIO(gzip.compress(data)))
    assert game == "auto"
    assert [tuple(e) for e in entries] == [(0.0, 20777, b"\x01\x02", None),
                                           (0.5, 0, b"\x09" * 70000, "iracing")]


def test_format_1_still_plays():
    game, entries = record.read(io.BytesIO(written(1, [0.0, 0.5])))
    assert game == "f1"
    assert [tuple(e) for e in entries] == [(0.0, 20777, b"\x07\x07", None),
                                           (0.5, 20777, b"\x07\x07", None)]


def test_a_damaged_length_in_format_2_is_refused():
    data = b"SLF1DREC" + struct.pack("<HH", 2, 2) + b"f1" + struct.pack("<dHBI", 0.0, 1, 0,
                                                                        0xFFFFFFFF)
    game, entries = record.read(io.BytesIO(data))
    with pytest.raises(record.RecordingError, match="damaged"):
        list(entries)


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


# An entry's head by format: time, port, then the length (format 1), or a
# snapshot's game name (none here) and a u32 length (format 2).
ENTRY_HEADS = {1: lambda time: struct.pack("<dHH", time, 20777, 64),
               2: lambda time: struct.pack("<dHBI", time, 20777, 0, 64)}


@pytest.mark.parametrize("version", sorted(ENTRY_HEADS))
def test_a_gzip_stream_damaged_anywhere_ends_the_entries_or_is_refused(version):
    # Varied datagrams, so the compressed stream has real Huffman codes to break.
    data = b"SLF1DREC" + struct.pack("<HH", version, 2) + b"f1"
    for i in range(400):
        data += ENTRY_HEADS[version](i * 0.05) + bytes((i * 7 + k * k) % 251 for k in range(64))
    compressed = gzip.compress(data, mtime=0)
    for at in range(10, len(compressed), 97):
        damaged = bytearray(compressed)
        damaged[at:at + 4] = b"\xff\xff\xff\xff"
        try:
            game, entries = record.read(io.BytesIO(bytes(damaged)))
            for entry in entries:
                pass
        except record.RecordingError:
            pass
