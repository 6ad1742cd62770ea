"""The config file: TOML read into Settings, every error named by file,
line and key.

Every key of the file is optional; see the README for them all, or run
`slif1dash --print-config` for the settings in effect as a file that reads
back to the same settings. The schema lives in settings.py, the printer in
tomlwrite.py and the learned redlines in redlines.py; their public names are
here too, for the callers that read settings.
"""

import re
from typing import Optional

from . import tomlkeys
from .redlines import Redlines, data_folder
from .settings import (CarShift, ConfigError, KeyProblem, Settings, add_peer_options, defaults,
                       parse_address, parse_peer, parse_ui_address, validate,
                       with_peer_options)
from .tomlwrite import dumps

# Deeper than any settings file nests; the decoder recurses per level.
DEEPEST = 64
# Longer than Python turns into an integer from text.
LONGEST_NUMBER = 4300


def _toml_loads():
    try:
        import tomllib  # 3.11+
        return tomllib.loads, tomllib.TOMLDecodeError
    except ImportError:
        pass
    try:
        import tomli
        return tomli.loads, tomli.TOMLDecodeError
    except ImportError:
        raise ConfigError("reading a config file needs Python 3.11 or later, or the tomli "
                          "package (Debian: python3-tomli)") from None


# Far beyond any settings file, even one with many cars' shift points.
LARGEST_FILE = 1 << 20


def load(path: Optional[str]) -> Settings:
    """The defaults, changed by the file at path (when given)."""
    settings = defaults()
    if path is None:
        return settings
    try:
        with open(path, "rb") as stream:
            # Bounded: /dev/zero, or a mistaken path, must not take all the memory.
            raw = stream.read(LARGEST_FILE + 1)
    except OSError as error:
        raise ConfigError("cannot read config file %s: %s" % (path, error.strerror or error))
    if len(raw) > LARGEST_FILE:
        raise ConfigError("config file %s is larger than %d bytes: not a settings file"
                          % (path, LARGEST_FILE))
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError:
        raise ConfigError("config file %s is not UTF-8 text" % path) from None
    return read(text, path)


def read(text: str, path: str) -> Settings:
    """The defaults, changed by the config text; path names it in errors."""
    loads, decode_error = _toml_loads()
    deep = _too_deep(text)
    if deep is not None:
        # The decoder would recurse for each level and fail without a line.
        raise _at(path, text, deep, "nested more than %d deep" % DEEPEST)
    try:
        data = loads(text)
    except decode_error as error:
        # The decoder names the line; the key is read from that line.
        found = re.search(r"line (\d+)", str(error))
        key = tomlkeys.key_at(text, int(found.group(1))) if found else None
        message = re.sub(r"\s*\(at line \d+, column \d+\)", "", str(error)) if key else error
        where = "%s, line %s" % (path, found.group(1)) if found and key else path
        raise ConfigError("config file %s%s: %s" % (where, ", key " + key if key else "", message)) \
            from None
    except (ValueError, RecursionError, MemoryError) as error:
        # An integer of thousands of digits, a nesting the check above missed.
        digits = re.search(r"\d{%d,}" % LONGEST_NUMBER, text)
        if digits is not None:
            raise _at(path, text, text.count("\n", 0, digits.start()) + 1,
                      "a number of %d digits" % len(digits.group())) from None
        raise ConfigError("config file %s: cannot be read (%s)"
                          % (path, str(error) or type(error).__name__)) from None
    try:
        return validate(defaults(), data)
    except KeyProblem as error:
        line = tomlkeys.locate(text, error.key)
        where = "%s, line %d" % (path, line) if line else path
        raise ConfigError("config file %s, key %s: %s" % (where, error.key, error.message)) \
            from None


def _at(path: str, text: str, line: int, message: str) -> ConfigError:
    key = tomlkeys.key_before(text, line)
    return ConfigError("config file %s, line %d%s: %s"
                       % (path, line, ", key " + key if key else "", message))


def _too_deep(text: str) -> Optional[int]:
    """The line (from 1) where arrays and inline tables nest deeper than
    DEEPEST, or None. Brackets inside strings and comments do not count."""
    depth = 0
    line = 1
    quote = None
    index = 0
    size = len(text)
    while index < size:
        char = text[index]
        if char == "\n":
            line += 1
            if quote in ('"', "'"):
                quote = None    # a one-line string left open: the decoder will say
        elif quote is not None:
            if char == "\\" and quote in ('"', '"""'):
                index += 1
            elif text.startswith(quote, index):
                index += len(quote) - 1
                quote = None
        elif char == "#":
            end = text.find("\n", index)
            index = size if end < 0 else end
            continue
        elif char in "\"'":
            quote = char * 3 if text.startswith(char * 3, index) else char
            index += len(quote) - 1
        elif char in "[{":
            depth += 1
            if depth > DEEPEST:
                return line
        elif char in "]}":
            depth = max(0, depth - 1)
        index += 1
    return None


__all__ = ["ConfigError", "CarShift", "Settings", "Redlines", "defaults", "load", "read", "dumps",
           "parse_address", "parse_peer", "parse_ui_address", "data_folder"]
