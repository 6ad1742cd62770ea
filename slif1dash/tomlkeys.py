"""TOML keys as text: splitting a dotted key, quoting one, and finding the
line of a config file that sets a key (or the key a line sets), so that an
error names where it is."""

import json
import re
from typing import Iterator, List, Optional, Tuple

_BARE_KEY = re.compile(r"^[A-Za-z0-9_\-]+$")
_HEADER = re.compile(r"^\s*\[\[?\s*([^\[\]]+?)\s*\]\]?\s*(#.*)?$")
_ASSIGNMENT = re.compile(r"^\s*((?:\"(?:[^\"\\]|\\.)*\"|'[^']*'|[A-Za-z0-9_.\- ]+?))\s*=")


def quote_string(text: str) -> str:
    """A TOML basic string holding text."""
    out = ['"']
    for char in text:
        code = ord(char)
        if char in '"\\':
            out.append("\\" + char)
        elif code < 0x20 or code == 0x7F or 0xD800 <= code <= 0xDFFF:
            # A lone surrogate cannot be printed as UTF-8: written escaped.
            out.append("\\u%04X" % code)
        else:
            out.append(char)
    out.append('"')
    return "".join(out)


def quote_key(name: str) -> str:
    """One part of a dotted key: bare where TOML allows it, else quoted."""
    return name if _BARE_KEY.match(name) else quote_string(name)


def split_key(text: str) -> List[str]:
    """The parts of a dotted TOML key: a.b, "a.b".c, 'x'."""
    parts = []
    for match in re.finditer(r"\"((?:[^\"\\]|\\.)*)\"|'([^']*)'|([A-Za-z0-9_\-]+)", text):
        quoted, literal, bare = match.groups()
        if quoted is not None:
            parts.append(json.loads('"%s"' % quoted) if "\\" in quoted else quoted)
        else:
            parts.append(literal if literal is not None else bare)
    return parts


def _keys_by_line(text: str) -> Iterator[Tuple[int, List[str], bool]]:
    """(line from 1, the dotted key it sets or the table it opens, whether it
    opens a table) for each line that does either."""
    table = []  # type: List[str]
    for number, line in enumerate(text.splitlines(), 1):
        header = _HEADER.match(line)
        if header:
            table = split_key(header.group(1))
            yield number, table, True
            continue
        assignment = _ASSIGNMENT.match(line)
        if assignment:
            yield number, table + split_key(assignment.group(1)), False


def locate(text: str, key: str) -> Optional[int]:
    """The line (from 1) where the dotted key is set, or its table opens."""
    wanted = split_key(key)
    for number, path, opens_table in _keys_by_line(text):
        if opens_table:
            if path == wanted:
                return number
        # The key itself, a dotted key that sets it, or one set below it.
        elif path == wanted[:len(path)] or path[:len(wanted)] == wanted:
            return number
    return None


def key_at(text: str, line: int) -> Optional[str]:
    """The dotted key set (or the table opened) on a line, where it reads as one."""
    for number, path, _ in _keys_by_line(text):
        if number == line:
            return ".".join(quote_key(part) for part in path) or None
    return None


def key_before(text: str, line: int) -> Optional[str]:
    """The dotted key of the last assignment at or before a line: the key a
    value spread over several lines belongs to."""
    found = None
    for number, path, opens_table in _keys_by_line(text):
        if number > line:
            break
        if not opens_table:
            found = path
    return ".".join(quote_key(part) for part in found) if found else None
