"""The Salsa20 keystream against the cipher's published examples, and the
optional library against the pure version."""
import os

import pytest

import parser_support  # noqa: F401  (puts the repository on sys.path)
from slif1dash.games import _salsa20

try:
    from Cryptodome.Cipher import Salsa20 as Library
except ImportError:  # pragma: no cover - scripts/install-deps installs it
    Library = None

# The definition's own example of the expansion function: key bytes 1..16
# and 201..216, input bytes 101..116.
CORE_KEY = bytes(range(1, 17)) + bytes(range(201, 217))
CORE_INPUT = bytes(range(101, 117))
CORE_OUTPUT = bytes([
    69, 37, 68, 39, 41, 15, 107, 193, 255, 139, 122, 6, 170, 233, 217, 98,
    89, 144, 182, 106, 21, 51, 200, 65, 239, 49, 222, 34, 215, 114, 40, 126,
    104, 197, 7, 225, 197, 153, 31, 2, 102, 78, 76, 176, 84, 245, 246, 184,
    177, 160, 133, 130, 6, 72, 149, 119, 192, 195, 132, 236, 234, 103, 246, 74])

# The eSTREAM set 1, vector 0 of Salsa20/20 with a 256-bit key: key 80 00 .. 00,
# IV 0, the first 64 bytes of the stream.
SET1_KEY = b"\x80" + bytes(31)
SET1_STREAM = bytes.fromhex(
    "E3BE8FDD8BECA2E3EA8EF9475B29A6E7003951E1097A5C38D23B7A5FAD9F6844"
    "B22C97559E2723C7CBBD3FE4FC8D9A0744652A83E72A9C461876AF4D7EF1A117")

BACKENDS = [pytest.param(_salsa20.pure_keystream, id="pure")]
if _salsa20.BACKEND != "pure Python":
    BACKENDS.append(pytest.param(_salsa20.keystream, id="library"))


def test_core_matches_the_definitions_example():
    assert _salsa20.core(CORE_KEY, CORE_INPUT) == CORE_OUTPUT


@pytest.mark.parametrize("keystream", BACKENDS)
def test_stream_matches_the_published_vector(keystream):
    assert keystream(SET1_KEY, bytes(8), [0]) == SET1_STREAM


@pytest.mark.parametrize("keystream", BACKENDS)
def test_blocks_are_numbered_from_the_counter(keystream):
    # Block n of the stream is the core of (nonce, n): the counter's two words
    # in their place, whatever blocks are asked for and in what order.
    nonce = bytes(range(101, 109))
    for block in (0, 1, 5, 2 ** 32 + 3):
        assert keystream(CORE_KEY, nonce, [block]) == \
            _salsa20.core(CORE_KEY, nonce + block.to_bytes(8, "little"))
    whole = keystream(CORE_KEY, nonce, range(6))
    assert keystream(CORE_KEY, nonce, [4, 0, 2]) == whole[256:320] + whole[:64] + whole[128:192]


@pytest.mark.skipif(Library is None, reason="PyCryptodome (python3-pycryptodome) is not installed")
def test_pure_version_agrees_with_the_library():
    for _ in range(20):
        key, nonce = os.urandom(32), os.urandom(8)
        expected = Library.new(key=key, nonce=nonce).encrypt(bytes(6 * 64))
        assert _salsa20.pure_keystream(key, nonce, range(6)) == expected


def test_library_is_used_when_installed():
    assert (_salsa20.keystream is _salsa20.pure_keystream) == (Library is None)


@pytest.mark.parametrize("key, nonce", [(bytes(31), bytes(8)), (bytes(32), bytes(9)),
                                        (bytes(32), b"")])
def test_wrong_key_or_nonce_sizes_are_refused(key, nonce):
    with pytest.raises(ValueError):
        _salsa20.pure_keystream(key, nonce, [0])
    with pytest.raises(ValueError):
        _salsa20.keystream(key, nonce, [0])


def test_xor_is_as_long_as_the_shorter():
    assert _salsa20.xor(b"\x0f\xf0\x55", b"\xff\xff") == b"\xf0\x0f"
