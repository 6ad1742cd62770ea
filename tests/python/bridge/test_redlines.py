"""The store of learned redlines: merged saves under a lock, shared by
several bridges; damaged files set aside; a bounded number of cars."""
import json
import os
import subprocess
import sys

import pytest

from bridge_support import ROOT
from support import limit
from slif1dash.redlines import Redlines


def on_disk(path):
    with open(str(path)) as stream:
        return json.load(stream)["redlines"]


def test_two_stores_on_one_file_merge_and_the_higher_redline_wins(tmp_path):
    path = str(tmp_path / "redlines.json")
    first, second = Redlines(path), Redlines(path)
    first.learn("outgauge/XRT", 7000.0)
    first.learn("forza/1", 6000.0)
    second.learn("forza/1", 6500.0)
    second.learn("f1/", 11800.0)
    first.save()
    second.save()
    assert on_disk(path) == {"outgauge/XRT": 7000.0, "forza/1": 6500.0, "f1/": 11800.0}
    # What the others learned is known after a save.
    assert second.get("outgauge/XRT") == 7000.0
    first.learn("forza/1", 6200.0)     # lower than the file's: kept higher
    first.save()
    assert on_disk(path)["forza/1"] == 6500.0


CHILD = """
import sys
sys.path.insert(0, %r)
from slif1dash.redlines import Redlines
tag, path = sys.argv[1], sys.argv[2]
store = Redlines(path)
sys.stdin.readline()            # all start together
for n in range(60):
    store.learn("%%s/%%d" %% (tag, n), 5000.0 + n)
    store.save()
"""


def test_bridges_saving_at_once_lose_no_car(tmp_path):
    path = str(tmp_path / "state" / "redlines.json")
    children = [subprocess.Popen([sys.executable, "-c", CHILD % ROOT, tag, path],
                                 stdin=subprocess.PIPE, stderr=subprocess.PIPE,
                                 universal_newlines=True)
                for tag in ("one", "two", "three")]
    for child in children:
        child.stdin.write("go\n")
        child.stdin.flush()
    for child in children:
        _, err = child.communicate(timeout=limit(60))
        assert child.returncode == 0, err
    assert on_disk(path) == {"%s/%d" % (tag, n): 5000.0 + n
                             for tag in ("one", "two", "three") for n in range(60)}
    assert sorted(os.listdir(os.path.dirname(path))) == ["redlines.json", "redlines.json.lock"]


@pytest.mark.parametrize("content", [
    b'{"version": 1, "redlines": {"f1/": 1' + b"0" * 400 + b"}}",   # overflows a float
    b"[" * 100000 + b"]" * 100000,                                   # recursion
    b'{"version": 1, "redlines": {"f1/": "fast"}}',
    b'{"version": 1, "redlines": {"f1/": NaN}}',
    b'{"version": 1, "redlines": {"f1/": -5}}',
    b'{"version": 1, "redlines": [1, 2]}',
    b"\xff\xfe\x00",
], ids=["400 digits", "nested lists", "text", "NaN", "negative", "list", "not UTF-8"])
def test_a_damaged_file_is_set_aside_and_costs_only_its_values(tmp_path, content):
    path = tmp_path / "redlines.json"
    path.write_bytes(content)
    store = Redlines(str(path))
    assert store.get("f1/") is None and list(store.items()) == []
    assert "set aside as" in store.problem
    aside = [name for name in os.listdir(str(tmp_path)) if name.startswith("redlines.json.damaged-")]
    assert len(aside) == 1 and (tmp_path / aside[0]).read_bytes() == content
    assert not path.exists()
    store.learn("outgauge/XRT", 7000.0)
    store.save()
    assert on_disk(path) == {"outgauge/XRT": 7000.0}


def test_a_file_damaged_while_running_is_set_aside_at_the_save(tmp_path):
    path = tmp_path / "redlines.json"
    store = Redlines(str(path))
    path.write_bytes(b"[" * 100000)
    store.learn("outgauge/XRT", 7000.0)
    store.save()
    assert on_disk(path) == {"outgauge/XRT": 7000.0}
    assert any(name.startswith("redlines.json.damaged-") for name in os.listdir(str(tmp_path)))


def test_the_store_keeps_a_bounded_number_of_cars_the_least_recently_learned_going(tmp_path):
    path = str(tmp_path / "redlines.json")
    store = Redlines(path, most=3)
    for car in ("a", "b", "c"):
        store.learn(car, 5000.0)
    store.learn("a", 5100.0)           # learned again: now the most recent
    store.learn("d", 5000.0)
    assert [car for car, _ in store.items()] == ["c", "a", "d"]
    assert list(store._learned) == ["c", "a", "d"]     # nor grows what waits for the save
    store.save()
    other = Redlines(path, most=3)
    other.learn("e", 5000.0)
    other.save()
    assert list(on_disk(path)) == ["a", "d", "e"]


def test_a_failed_save_keeps_what_was_learned_for_the_next(tmp_path, monkeypatch):
    path = tmp_path / "redlines.json"
    store = Redlines(str(path))
    store.learn("outgauge/XRT", 7000.0)
    from slif1dash import redlines

    def full(*args):
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(redlines.os, "replace", full)
    with pytest.raises(OSError):
        store.save()
    monkeypatch.undo()
    store.save()
    assert on_disk(path) == {"outgauge/XRT": 7000.0}


def test_a_store_in_memory_reads_and_writes_nothing(tmp_path, home):
    store = Redlines(None)
    store.learn("outgauge/XRT", 7000.0)
    store.save()
    assert store.get("outgauge/XRT") == 7000.0
    assert list(home.iterdir()) == []
