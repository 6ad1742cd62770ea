"""Salsa20/20 keystream (256-bit key, 64-bit nonce, 64-bit block counter).

Python's standard library has no stream cipher. This one is written from
the cipher's public definition; when PyCryptodome is installed
(Debian: python3-pycryptodome) its C implementation is used instead, and
the two give the same bytes (the tests check both).

The pure version counts Python operations, which cost far more than their
arithmetic. The 16 state words are kept as four integers of four words
each, one 64-bit lane per word (32 bits of value, 32 of room for the
carries, masked away after each addition), along the state's diagonals:

    a = (x0, x5, x10, x15)   b = (x4, x9, x14, x3)
    c = (x8, x13, x2, x7)    d = (x12, x1, x6, x11)

so that a column round is four steps on whole integers, and a row round
the same four steps once b, c and d are turned by one, two and three lanes.
Every block asked for takes 256 bits more of each integer: the blocks of a
packet go through the rounds together.
"""

import struct
from typing import Dict, Iterable, Sequence, Tuple

BLOCK = 64
_M32 = 0xFFFFFFFF
_SIGMA = struct.unpack("<4I", b"expand 32-byte k")
_GROUP = 256  # bits of one block's lanes in each integer

# By number of blocks: a one in each block's lowest bit, and lane masks.
_MASKS = {}  # type: Dict[int, Tuple[int, ...]]


def _masks(count: int) -> Tuple[int, ...]:
    known = _MASKS.get(count)
    if known is None:
        def lanes(*which: int) -> int:
            return sum(_M32 << (_GROUP * block + 64 * lane)
                       for block in range(count) for lane in which)
        ones = sum(1 << (_GROUP * block) for block in range(count))
        known = _MASKS[count] = (ones, lanes(0, 1, 2, 3), lanes(0), lanes(1), lanes(2),
                                 lanes(3), lanes(0, 1), lanes(2, 3), lanes(0, 1, 2),
                                 lanes(1, 2, 3))
    return known


def _lanes(w0: int, w1: int, w2: int, w3: int) -> int:
    return w0 | w1 << 64 | w2 << 128 | w3 << 192


def _blocks(key: Tuple[int, ...], nonce: Tuple[int, int], counters: Sequence[int]) -> bytes:
    """The keystream of the blocks with these counters, one after another."""
    ones, m, lane0, lane1, lane2, lane3, low2, high2, low3, high3 = _masks(len(counters))
    low = sum((c & _M32) << (_GROUP * i) for i, c in enumerate(counters))
    high = sum((c >> 32 & _M32) << (_GROUP * i + 64) for i, c in enumerate(counters))
    a = a0 = _lanes(*_SIGMA) * ones
    b = b0 = _lanes(key[3], 0, key[7], key[2]) * ones | high
    c = c0 = _lanes(0, key[6], key[1], nonce[1]) * ones | low
    d = d0 = _lanes(key[5], key[0], nonce[0], key[4]) * ones
    for _ in range(10):
        # Column round: (x0, x4, x8, x12), (x5, x9, x13, x1), ...
        t = (a + d) & m
        b ^= (t << 7 | t >> 25) & m
        t = (b + a) & m
        c ^= (t << 9 | t >> 23) & m
        t = (c + b) & m
        d ^= (t << 13 | t >> 19) & m
        t = (d + c) & m
        a ^= (t << 18 | t >> 14) & m
        # Row round: (x0, x1, x2, x3), (x5, x6, x7, x4), ... once lane i of
        # d holds its lane i + 1, of c its i + 2, of b its i + 3.
        d = (d >> 64) & low3 | (d << 192) & lane3
        c = (c >> 128) & low2 | (c << 128) & high2
        b = (b >> 192) & lane0 | (b << 64) & high3
        t = (a + b) & m
        d ^= (t << 7 | t >> 25) & m
        t = (d + a) & m
        c ^= (t << 9 | t >> 23) & m
        t = (c + d) & m
        b ^= (t << 13 | t >> 19) & m
        t = (b + c) & m
        a ^= (t << 18 | t >> 14) & m
        d = (d << 64) & high3 | (d >> 192) & lane0
        c = (c << 128) & high2 | (c >> 128) & low2
        b = (b << 192) & lane3 | (b >> 64) & low3
    a = (a + a0) & m
    b = (b + b0) & m
    c = (c + c0) & m
    d = (d + d0) & m
    # Words 2k and 2k + 1 of a block are its 64-bit piece k:
    #   pieces 0-3: low halves (x0, x2, x4, x6), high halves (x1, x3, x5, x7)
    #   pieces 4-7: low halves (x8, x10, x12, x14), high halves (x9, x11, x13, x15)
    first = (a & lane0 | (c >> 64) & lane1 | (b << 128) & lane2 | (d << 64) & lane3) \
        | ((d >> 64) & lane0 | (b >> 128) & lane1 | (a << 64) & lane2 | c & lane3) << 32
    second = (c & lane0 | (a >> 64) & lane1 | (d << 128) & lane2 | (b << 64) & lane3) \
        | ((b >> 64) & lane0 | (d >> 128) & lane1 | (c << 64) & lane2 | a & lane3) << 32
    size = 32 * len(counters)
    first_bytes, second_bytes = first.to_bytes(size, "little"), second.to_bytes(size, "little")
    return b"".join(first_bytes[i:i + 32] + second_bytes[i:i + 32] for i in range(0, size, 32))


def _check(key: bytes, nonce: bytes) -> None:
    if len(key) != 32 or len(nonce) != 8:
        raise ValueError("Salsa20 takes a 32-byte key and an 8-byte nonce")


def core(key: bytes, block_input: bytes) -> bytes:
    """The Salsa20 function of a 16-byte input (nonce then counter): one
    64-byte block, as the cipher's definition states it."""
    if len(key) != 32 or len(block_input) != 16:
        raise ValueError("the core takes a 32-byte key and a 16-byte input")
    return _blocks(struct.unpack("<8I", key), struct.unpack_from("<2I", block_input),
                   (int.from_bytes(block_input[8:], "little"),))


def pure_keystream(key: bytes, nonce: bytes, blocks: Iterable[int]) -> bytes:
    """The keystream of the given blocks (numbered from 0), one after another."""
    _check(key, nonce)
    counters = list(blocks)
    if not counters:
        return b""
    return _blocks(struct.unpack("<8I", key), struct.unpack("<2I", nonce), counters)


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


def __getattr__(name: str):
    # The library takes longer to load than the rest of the bridge: only a
    # bridge that decrypts a packet waits for it.
    if name not in ("keystream", "BACKEND"):
        raise AttributeError("module %r has no attribute %r" % (__name__, name))
    library = _library_keystream()
    globals().update(keystream=library or pure_keystream,
                     BACKEND="PyCryptodome" if library is not None else "pure Python")
    return globals()[name]


def xor(data: bytes, stream: bytes) -> bytes:
    """data XOR stream, as long as the shorter of the two."""
    size = min(len(data), len(stream))
    return (int.from_bytes(data[:size], "little")
            ^ int.from_bytes(stream[:size], "little")).to_bytes(size, "little")
