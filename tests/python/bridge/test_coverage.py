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
from test_e2e_shm import SHM_END_TO_END
from test_golden import GOLDEN
from test_shm_games import MEMORY_IMAGES

# What each table is, and the names it covers.
TABLES = {
    "recording": ("the bundled recordings: GAMES in slif1dash/recordings, and a .rec.gz there",
                  {game for game in recordings.GAMES
                   if os.path.isfile(os.path.join(recordings.FOLDER, game + ".rec.gz"))}),
    "lap": ("the recorded laps: RECORDINGS in slif1dash/recordings/generate.py",
            set(generate.RECORDINGS)),
    # A game read from shared memory has memory images where a UDP game has
    # golden datagrams, and its own end-to-end tests.
    "golden": ("the golden datagrams: GOLDEN in tests/python/bridge/test_golden.py "
               "(shared memory: MEMORY_IMAGES in test_shm_games.py)",
               {game for game, cases in GOLDEN.items() if cases} | set(MEMORY_IMAGES)),
    "end to end": ("the end-to-end list: THIRD_AT_72 in tests/python/bridge/test_e2e_auto.py "
                   "(shared memory: SHM_END_TO_END in test_e2e_shm.py)",
                   set(THIRD_AT_72) | set(SHM_END_TO_END)),
}

# Registered games whose lines in a table are still to be written. Each
# entry fails as soon as the table covers the game, so the list only shrinks.
PENDING = set()  # type: set

CASES = [pytest.param(game, table, marks=pytest.mark.xfail(
    strict=True, reason="%s is not in %s yet" % (game, TABLES[table][0])))
    if (game, table) in PENDING else (game, table)
    for game in FORMATS for table in TABLES]


@pytest.mark.parametrize("game, table", CASES)
def test_every_game_is_in_every_table(game, table):
    what, covered = TABLES[table]
    assert game in covered, "%s is registered but missing from %s" % (game, what)


@pytest.mark.parametrize("table", sorted(TABLES))
def test_no_table_names_a_game_that_is_not_registered(table):
    what, covered = TABLES[table]
    assert sorted(covered - set(FORMATS)) == [], "names in %s that no game has" % what


def test_pending_names_registered_games_and_tables():
    assert {game for game, _ in PENDING} <= set(FORMATS)
    assert {table for _, table in PENDING} <= set(TABLES)
