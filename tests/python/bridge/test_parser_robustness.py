"""Any bytes at all give an update of sane model values or a Skip, never anything else."""
import random
import struct

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from parser_support import (CODEMASTERS_DOCUMENTED_SIZE, F1_DOCUMENTED_SIZES,
                            FORZA_DOCUMENTED_SIZES, OUTGAUGE_DOCUMENTED_SIZES,
                            PCARS2_DOCUMENTED_SIZES, insane_fields)
from slif1dash import model as m, policy
from slif1dash.settings import defaults
from slif1dash.games import FORMATS, gt7, identify

GAMES = sorted(FORMATS)
DEFAULTS = defaults()
SETTINGS = settings(max_examples=200, deadline=None, derandomize=True,
                    suppress_health_check=[HealthCheck.too_slow])

# Models a parser may be handed: fresh, or with a car slot (valid or not)
# from an earlier packet.
models = st.builds(lambda index: m.Telemetry(player_index=index),
                   st.one_of(st.none(), st.integers(-5, 40)))


def check(game, datagram, telemetry):
    try:
        update = FORMATS[game].parse(datagram, telemetry)
    except m.Skip as skip:
        assert str(skip) and len(str(skip)) < 40
        return
    assert insane_fields(update) == []
    telemetry.apply(update)  # an update the model takes


@pytest.mark.parametrize("game", GAMES)
@SETTINGS
@given(datagram=st.binary(max_size=1600), telemetry=models)
def test_any_bytes(game, datagram, telemetry):
    check(game, datagram, telemetry)


def _known_sizes():
    sizes = [("outgauge", size) for size in OUTGAUGE_DOCUMENTED_SIZES]
    sizes += [("forza", size) for size in FORZA_DOCUMENTED_SIZES]
    sizes += [("codemasters", CODEMASTERS_DOCUMENTED_SIZE)]
    return sizes


# Values that break float and integer handling, dropped into 4-byte slots.
SPECIALS = [struct.pack("<f", value) for value in (
    float("nan"), float("inf"), float("-inf"), -1.0, 0.0, 1e-45, 1e30, -1e30, 3.4e38, 65535.0,
    7.0)] + [b"\xff\xff\xff\xff", b"\x00\x00\x00\x80"]


def poisoned(size):
    """Random bytes of the size, with special values in some of its 4-byte slots."""
    def build(raw, slots):
        packet = bytearray(raw)
        for slot, special in slots:
            packet[slot * 4:slot * 4 + 4] = special
        return bytes(packet[:size])
    return st.builds(build, st.binary(min_size=size, max_size=size),
                     st.lists(st.tuples(st.integers(0, max(0, size // 4 - 1)),
                                        st.sampled_from(SPECIALS)), max_size=24))


@pytest.mark.parametrize("game, size", _known_sizes())
@SETTINGS
@given(data=st.data(), telemetry=models)
def test_random_bytes_of_a_known_size(game, size, data, telemetry):
    datagram = bytearray(data.draw(poisoned(size)))
    if game == "forza":
        datagram[0:4] = b"\x01\0\0\0"  # IsRaceOn, so the rest is read
    check(game, bytes(datagram), telemetry)


@pytest.mark.parametrize("year", sorted(F1_DOCUMENTED_SIZES))
@SETTINGS
@given(data=st.data(), telemetry=models)
def test_f1_random_body_behind_a_valid_header(year, data, telemetry):
    packet_id, size = data.draw(st.sampled_from(sorted(F1_DOCUMENTED_SIZES[year].items())))
    body = data.draw(poisoned(size))
    datagram = struct.pack("<H", year) + body[2:6] + bytes([packet_id]) + body[7:]
    check("f1", datagram, telemetry)


PCARS2_PACKETS = [(packet_type, size)
                  for packet_type, sizes in sorted(PCARS2_DOCUMENTED_SIZES.items())
                  for size in sizes]


@SETTINGS
@given(data=st.data(), telemetry=models)
def test_pcars2_random_body_behind_a_valid_type(data, telemetry):
    packet_type, size = data.draw(st.sampled_from(PCARS2_PACKETS))
    body = bytearray(data.draw(poisoned(size)))
    body[10] = packet_type
    check("pcars2", bytes(body), telemetry)


@SETTINGS
@given(datagram=st.binary(max_size=1600), port=st.integers(0, 65535))
def test_identify_any_bytes(datagram, port):
    name = identify(datagram, port)
    assert name is None or name in FORMATS
    if name is not None:
        # What identify names, its parser takes (or skips for a reason of its own contents).
        check(name, datagram, m.Telemetry())


# -- Noise shows nothing --------------------------------------------------

def _f1_header(year, packet_id, player):
    """An F1 header as the layout document gives it: format year at 0, packet id at 6,
    the player's car index at 27; the rest random."""
    def build(raw):
        packet = bytearray(raw)
        struct.pack_into("<H", packet, 0, year)
        packet[6] = packet_id
        packet[27] = player
        return bytes(packet)
    return build


def _byte_at(offset, value):
    def build(raw):
        packet = bytearray(raw)
        packet[offset] = value
        return bytes(packet)
    return build


def _noise_cases():
    """(game, size, what makes the bytes pass the format's first check), with an id."""
    keep = bytes
    cases = [(game, size, keep, "noise") for game, size in _known_sizes()]
    cases += [("forza", size, _byte_at(0, 1), "race-on") for size in FORZA_DOCUMENTED_SIZES]
    cases += [("pcars2", size, _byte_at(10, packet_type), "type-%d" % packet_type)
              for packet_type, size in PCARS2_PACKETS]
    cases += [("f1", size, _f1_header(year, packet_id, 5), "%d-id-%d" % (year, packet_id))
              for year, sizes in sorted(F1_DOCUMENTED_SIZES.items())
              for packet_id, size in sorted(sizes.items())]
    cases += [("gt7", size, keep, "noise") for size in (0x128, 0x13C, 0x158)]
    # Noise that decrypts: the magic 0x47375330 at 0, the rest random.
    cases += [("gt7", size, lambda raw: gt7.encrypt(struct.pack("<I", 0x47375330) + raw[4:], 7),
               "magic") for size in (0x128, 0x13C, 0x158)]
    # Assetto Corsa's car record: "a" at 0, its size (328) at 4.
    cases += [("ac-udp", 328, keep, "noise"), ("ac-udp", 408, keep, "noise"),
              ("ac-udp", 328, lambda raw: b"a" + raw[1:4] + struct.pack("<i", 328) + raw[8:],
               "car-header")]
    cases += [("wrc", 237, keep, "noise"), ("rbr", 664, keep, "noise")]
    return [pytest.param(game, size, shape, id="%s-%d-%s" % (game, size, label))
            for game, size, shape, label in cases]


@pytest.mark.parametrize("game, size, shape", _noise_cases())
def test_noise_of_a_known_size_lights_nothing(game, size, shape):
    # Uniform noise, not Hypothesis's bytes: those favour zeros, which are a
    # game's packet at rest rather than noise.
    for seed in range(150):
        datagram = shape(random.Random(seed).randbytes(size))
        fresh = m.Telemetry(game=game)
        try:
            record = fresh.apply(FORMATS[game].parse(datagram, fresh))
        except m.Skip:
            continue
        assert policy.compose(record, 100.0, DEFAULTS, None, 100.0) == policy.BLANK, seed


# -- Broken values in a packet the format takes ---------------------------

def _gt7_plain(size):
    plain = bytearray(size)
    struct.pack_into("<I", plain, 0, 0x47375330)   # magic
    struct.pack_into("<f", plain, 0x3C, 4000.0)    # engineRPM
    struct.pack_into("<H", plain, 0x8E, 0x0001)    # flags: on track
    return plain


def _ac_car(size=328):
    car = bytearray(size)
    car[0:1] = b"a"
    struct.pack_into("<i", car, 4, 328)            # its own size
    struct.pack_into("<f", car, 68, 4000.0)        # engineRPM
    struct.pack_into("<i", car, 76, 4)             # gear: third
    return car


# Packets the newer formats take, written from the layout documents, with
# how each is sent (GT7's is encrypted after the values are broken) and the
# offsets of the fields the display reads.
GT7_FIELDS = (0x3C, 0x44, 0x48, 0x4C, 0x70, 0x74, 0x78, 0x7C, 0x84, 0x88, 0x8A, 0x8E, 0x90, 0x124)
TAKEN = [
    ("gt7", _gt7_plain(0x128), lambda plain: gt7.encrypt(bytes(plain), 0x1234), GT7_FIELDS),
    ("gt7", _gt7_plain(0x158), lambda plain: gt7.encrypt(bytes(plain), 0x1234), GT7_FIELDS),
    # speeds, the six flags, lap times, pedals, rpm, gear.
    ("ac-udp", _ac_car(), bytes, (8, 12, 16, 20, 22, 24, 40, 44, 48, 52, 56, 60, 64, 68, 76)),
    # clock, shift-light fraction and rpm range, gear bytes, speed, engine, stage.
    ("wrc", bytearray(237), bytes, (0, 8, 12, 24, 28, 32, 36, 37, 38, 39, 40, 41, 185, 189, 193,
                                    217, 221)),
    # steps, stage time, controls, gear, speed, rpm.
    ("rbr", bytearray(664), bytes, (0, 12, 24, 28, 32, 36, 40, 44, 60, 136)),
]


@pytest.mark.parametrize("game, packet, send, fields", TAKEN,
                         ids=["%s-%d" % (g, len(p)) for g, p, _, _ in TAKEN])
@settings(max_examples=80, deadline=None, derandomize=True,
          suppress_health_check=[HealthCheck.too_slow])
@given(data=st.data(), telemetry=models)
def test_broken_values_in_a_taken_packet(game, packet, send, fields, data, telemetry):
    broken = bytearray(packet)
    # The fields, and any offset: these formats are packed, so their floats
    # need not be aligned.
    offsets = st.one_of(st.sampled_from(fields), st.integers(4, len(packet) - 4))
    for at, value in data.draw(st.lists(st.tuples(offsets, st.sampled_from(SPECIALS)),
                                        min_size=1, max_size=8)):
        broken[at:at + 4] = value
    datagram = send(broken)
    check(game, datagram, telemetry)
    try:
        record = telemetry.apply(FORMATS[game].parse(datagram, telemetry))
    except m.Skip:
        return
    policy.compose(record, 100.0, DEFAULTS, None, 100.0)
