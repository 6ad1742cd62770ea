"""The recording format: plain or gzip-compressed, and what a cut or foreign
file gives."""
import gzip
import io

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
