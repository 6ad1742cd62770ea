"""Every registered format is in every table that must cover it.

A new game in slif1dash.games.FORMATS is not done until it has a bundled
recording, golden datagrams and its line in the end-to-end list (its setup
page is checked in test_docs.py).
"""
import os

import pytest

import parser_support  # noqa: F401  (puts the repository on sys.path)
from slif1dash import recordings
from slif1dash.games import FORMATS
from slif1dash.recordings import generate
from test_e2e_auto import THIRD_AT_72
from test_golden import GOLDEN

TABLES = {
    "the bundled recordings, slif1dash.recordings.GAMES": set(recordings.GAMES),
    "the recorded laps, RECORDINGS in slif1dash/recordings/generate.py":
        set(generate.RECORDINGS),
    "the golden datagrams, GOLDEN in tests/python/bridge/test_golden.py": set(GOLDEN),
    "the end-to-end list, THIRD_AT_72 in tests/python/bridge/test_e2e_auto.py":
        set(THIRD_AT_72),
}


@pytest.mark.parametrize("table", sorted(TABLES))
def test_every_format_is_in_the_table(table):
    covered = TABLES[table]
    assert sorted(set(FORMATS) - covered) == [], "registered games missing from " + table
    assert sorted(covered - set(FORMATS)) == [], "names in %s that no game has" % table


@pytest.mark.parametrize("game", sorted(FORMATS))
def test_every_format_has_its_recording_on_disk(game):
    assert os.path.isfile(recordings.path(game)), \
        "%s.rec.gz is not in the package: a new game's lap is written by " \
        "slif1dash/recordings/generate.py" % game


@pytest.mark.parametrize("game", sorted(FORMATS))
def test_every_golden_table_reads_each_of_its_games_fields(game):
    # A table of one datagram that checks nothing would pass the test above.
    assert GOLDEN[game] and all(case.expected for case in GOLDEN[game])
