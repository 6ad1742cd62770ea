"""Salsa20/20 keystream (256-bit key, 64-bit nonce, 64-bit block counter).

Python's standard library has no stream cipher. This one is written from
the cipher's public definition; when PyCryptodome is installed
(Debian: python3-pycryptodome) its C implementation is used instead, and
the two give the same bytes (the tests check both).

The pure version works on several 64-byte blocks at once: each of the 16
state words is one Python integer holding that word of every block in its
own 64-bit lane (32 bits of value, 32 of room for the carries, masked away
after each addition). Blocks are independent, so one pass of the rounds
serves all of them for about the cost of one.
"""

import struct
from typing import Dict, Iterable, Sequence, Tuple

BLOCK = 64
_M32 = 0xFFFFFFFF
_LANE = 64
_SIGMA = struct.unpack("<4I", b"expand 32-byte k")
_WORDS = struct.Struct("<16I")

# Lane patterns by number of blocks: (ones in each lane's low bit, mask).
_LANES = {}  # type: Dict[int, Tuple[int, int]]


def _lanes(count: int) -> Tuple[int, int]:
    known = _LANES.get(count)
    if known is None:
        ones = sum(1 << (_LANE * lane) for lane in range(count))
        known = _LANES[count] = (ones, _M32 * ones)
    return known


def _rounds(key: Tuple[int, ...], nonce: Tuple[int, int], counters: Sequence[int]):
    """The 16 output words of each block, lane i holding block counters[i]."""
    ones, m = _lanes(len(counters))
    x0 = j0 = _SIGMA[0] * ones
    x1 = j1 = key[0] * ones
    x2 = j2 = key[1] * ones
    x3 = j3 = key[2] * ones
    x4 = j4 = key[3] * ones
    x5 = j5 = _SIGMA[1] * ones
    x6 = j6 = nonce[0] * ones
    x7 = j7 = nonce[1] * ones
    x8 = j8 = sum((c & _M32) << (_LANE * i) for i, c in enumerate(counters))
    x9 = j9 = sum((c >> 32 & _M32) << (_LANE * i) for i, c in enumerate(counters))
    x10 = j10 = _SIGMA[2] * ones
    x11 = j11 = key[4] * ones
    x12 = j12 = key[5] * ones
    x13 = j13 = key[6] * ones
    x14 = j14 = key[7] * ones
    x15 = j15 = _SIGMA[3] * ones
    for _ in range(10):
        # Column round.
        t = (x0 + x12) & m
        x4 ^= (t << 7 | t >> 25) & m
        t = (x4 + x0) & m
        x8 ^= (t << 9 | t >> 23) & m
        t = (x8 + x4) & m
        x12 ^= (t << 13 | t >> 19) & m
        t = (x12 + x8) & m
        x0 ^= (t << 18 | t >> 14) & m
        t = (x5 + x1) & m
        x9 ^= (t << 7 | t >> 25) & m
        t = (x9 + x5) & m
        x13 ^= (t << 9 | t >> 23) & m
        t = (x13 + x9) & m
        x1 ^= (t << 13 | t >> 19) & m
        t = (x1 + x13) & m
        x5 ^= (t << 18 | t >> 14) & m
        t = (x10 + x6) & m
        x14 ^= (t << 7 | t >> 25) & m
        t = (x14 + x10) & m
        x2 ^= (t << 9 | t >> 23) & m
        t = (x2 + x14) & m
        x6 ^= (t << 13 | t >> 19) & m
        t = (x6 + x2) & m
        x10 ^= (t << 18 | t >> 14) & m
        t = (x15 + x11) & m
        x3 ^= (t << 7 | t >> 25) & m
        t = (x3 + x15) & m
        x7 ^= (t << 9 | t >> 23) & m
        t = (x7 + x3) & m
        x11 ^= (t << 13 | t >> 19) & m
        t = (x11 + x7) & m
        x15 ^= (t << 18 | t >> 14) & m
        # Row round.
        t = (x0 + x3) & m
        x1 ^= (t << 7 | t >> 25) & m
        t = (x1 + x0) & m
        x2 ^= (t << 9 | t >> 23) & m
        t = (x2 + x1) & m
        x3 ^= (t << 13 | t >> 19) & m
        t = (x3 + x2) & m
        x0 ^= (t << 18 | t >> 14) & m
        t = (x5 + x4) & m
        x6 ^= (t << 7 | t >> 25) & m
        t = (x6 + x5) & m
        x7 ^= (t << 9 | t >> 23) & m
        t = (x7 + x6) & m
        x4 ^= (t << 13 | t >> 19) & m
        t = (x4 + x7) & m
        x5 ^= (t << 18 | t >> 14) & m
        t = (x10 + x9) & m
        x11 ^= (t << 7 | t >> 25) & m
        t = (x11 + x10) & m
        x8 ^= (t << 9 | t >> 23) & m
        t = (x8 + x11) & m
        x9 ^= (t << 13 | t >> 19) & m
        t = (x9 + x8) & m
        x10 ^= (t << 18 | t >> 14) & m
        t = (x15 + x14) & m
        x12 ^= (t << 7 | t >> 25) & m
        t = (x12 + x15) & m
        x13 ^= (t << 9 | t >> 23) & m
        t = (x13 + x12) & m
        x14 ^= (t << 13 | t >> 19) & m
        t = (x14 + x13) & m
        x15 ^= (t << 18 | t >> 14) & m
    return ((x0 + j0) & m, (x1 + j1) & m, (x2 + j2) & m, (x3 + j3) & m,
            (x4 + j4) & m, (x5 + j5) & m, (x6 + j6) & m, (x7 + j7) & m,
            (x8 + j8) & m, (x9 + j9) & m, (x10 + j10) & m, (x11 + j11) & m,
            (x12 + j12) & m, (x13 + j13) & m, (x14 + j14) & m, (x15 + j15) & m)


def _check(key: bytes, nonce: bytes) -> None:
    if len(key) != 32 or len(nonce) != 8:
        raise ValueError("Salsa20 takes a 32-byte key and an 8-byte nonce")


def core(key: bytes, block_input: bytes) -> bytes:
    """The Salsa20 function of a 16-byte input (nonce then counter): one
    64-byte block, as the cipher's definition states it."""
    if len(key) != 32 or len(block_input) != 16:
        raise ValueError("the core takes a 32-byte key and a 16-byte input")
    nonce = struct.unpack_from("<2I", block_input)
    counter = int.from_bytes(block_input[8:], "little")
    return _WORDS.pack(*_rounds(struct.unpack("<8I", key), nonce, (counter,)))


def pure_keystream(key: bytes, nonce: bytes, blocks: Iterable[int]) -> bytes:
    """The keystream of the given blocks (numbered from 0), one after another."""
    _check(key, nonce)
    counters = list(blocks)
    if not counters:
        return b""
    words = _rounds(struct.unpack("<8I", key), struct.unpack("<2I", nonce), counters)
    pack = _WORDS.pack
    return b"".join(pack(*[(w >> shift) & _M32 for w in words])
                    for shift in range(0, _LANE * len(counters), _LANE))


# Blocks the library reaches by running through those before them.
_LIBRARY_REACH = 64


def _library_keystream():
    try:
        from Cryptodome.Cipher import Salsa20  # type: ignore
    except ImportError:
        try:
            from Crypto.Cipher import Salsa20  # type: ignore  # the same, as pip names it
        except ImportError:
            return None
    def keystream(key: bytes, nonce: bytes, blocks: Iterable[int]) -> bytes:
        _check(key, nonce)
        wanted = list(blocks)
        if not wanted:
            return b""
        if max(wanted) >= _LIBRARY_REACH:
            return pure_keystream(key, nonce, wanted)
        # The library has no seek: the few blocks before the last are cheap in C.
        stream = Salsa20.new(key=key, nonce=nonce).encrypt(bytes((max(wanted) + 1) * BLOCK))
        return b"".join(stream[b * BLOCK:(b + 1) * BLOCK] for b in wanted)

    try:  # the library must agree with the definition before it is trusted
        probe = bytes(range(32)), bytes(range(8))
        if keystream(*probe, (0, 2)) != pure_keystream(*probe, (0, 2)):
            return None
    except Exception:
        return None
    return keystream


_library = _library_keystream()
BACKEND = "PyCryptodome" if _library is not None else "pure Python"
keystream = _library or pure_keystream


def xor(data: bytes, stream: bytes) -> bytes:
    """data XOR stream, as long as the shorter of the two."""
    size = min(len(data), len(stream))
    return (int.from_bytes(data[:size], "little")
            ^ int.from_bytes(stream[:size], "little")).to_bytes(size, "little")
