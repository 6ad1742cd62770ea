"""The redline learner alone: records in, (car, redline) out, no loop, no file."""
import pytest

import bridge_support  # noqa: F401  (puts the repository on sys.path)
from slif1dash import model as m
from slif1dash.learn import Learner


def record(rpm, gear=3, hint=None, car="XRT", game="outgauge", **fields):
    return m.Telemetry(game=game, car_id=car, state=fields.pop("state", m.RUNNING), rpm=rpm,
                       gear=gear, redline_hint=hint, **fields)


def drive(learner, steps):
    """What each record teaches, in order; steps are rpm or (rpm, gear)."""
    taught = []
    for step in steps:
        rpm, gear = step if isinstance(step, tuple) else (step, 3)
        taught.extend(learner.see(record(rpm, gear, hint=drive.hint)))
    return taught


@pytest.mark.parametrize("hint, steps, taught", [
    # No tachometer top: the top of each climb, once the engine comes down.
    (None, [900, 920, 890, 905, 3000, 5000, 7000, 8000], []),
    (None, [3000, 5000, 8000, 7760], [8000]),
    (None, [3000, 8000, 8000, 8000, 7900, 7800, 6000], [8000]),   # a top held is one peak
    (None, [3000, 6000, 5000, 7000, 6500], [6000, 7000]),
    (None, [900, 1999, 1500, 1000], []),                           # idle never counts
    (None, [2000, 1500], [2000]),
    # A tachometer top of 9000: from 80% (7200) at once,
    (9000.0, [3000, 7200, 6000], [7200]),
    (9000.0, [3000, 7199, 6000], []),                              # a lift teaches nothing
    # below it, a limiter: the same top in two gears,
    (9000.0, [(3000, 2), (7000, 2), (5000, 3), (6900, 3), (5200, 4)], [7000]),
    (9000.0, [(3000, 2), (6900, 2), (5000, 3), (7000, 3), (5200, 4)], [7000]),
    # not twice in one gear (a cruise), nor two tops 2% apart,
    (9000.0, [(4000, 5), (3900, 5), (4000, 5), (3900, 5)], []),
    (9000.0, [(3000, 2), (7000, 2), (5000, 3), (6850, 3), (5200, 4)], []),
    # nor a gear the game does not give.
    (9000.0, [(3000, None), (7000, None), (5000, None), (7000, None), (5000, None)], []),
])
def test_what_a_stream_of_rpm_teaches(hint, steps, taught):
    drive.hint = hint
    assert drive(Learner(), steps) == [("outgauge/XRT", rpm) for rpm in taught]


def test_a_limiter_far_below_the_tachometer_top_is_found_among_many_lifts():
    # Limited at 7,000 under a 9,000 top, the car lifts at other speeds in
    # between: the limiter in gears 2 and 5 is still found.
    drive.hint = 9000.0
    steps = [(3000, 2), (7000, 2), (5000, 3), (6000, 3), (4000, 4), (5500, 4), (4500, 4)]
    steps += [(s * 10 + 3000, 4) for s in range(9)] + [(3000, 4)]     # eight more lifts
    steps += [(5000, 5), (6995, 5), (6000, 5)]
    assert drive(Learner(), steps) == [("outgauge/XRT", 7000)]


@pytest.mark.parametrize("fields", [
    dict(state=m.PAUSED), dict(state=m.MENU),       # records the board does not show
    dict(redline=9000.0),                           # the game states its redline
])
def test_records_the_board_does_not_show_teach_nothing(fields):
    learner = Learner()
    learner.see(record(3000.0))
    learner.see(record(9500.0, **fields))           # a replay's menu, a pause mid-climb
    assert learner.see(record(2500.0)) == [("outgauge/XRT", 3000.0)]
    assert learner.finish() == []


@pytest.mark.parametrize("rpm", [float("nan"), float("inf"), -3000.0, 0.0, 25001.0, 1e300,
                                 True, "8000", None])
def test_nonsense_rpm_is_no_peak(rpm):
    learner = Learner()
    learner.see(record(3000.0))
    learner.see(record(rpm))
    assert learner.see(record(2500.0)) == [("outgauge/XRT", 3000.0)]


def test_climbs_still_going_at_the_end_are_kept():
    learner = Learner()
    for rpm in (3000, 6000, 8200):
        learner.see(record(rpm, car="A"))
    for rpm in (3000, 6000, 5000):
        learner.see(record(rpm, car="B", game="forza"))
    assert learner.finish() == [("outgauge/A", 8200)]
    assert learner.finish() == []


def test_cars_are_kept_apart_by_game_and_id():
    learner = Learner()
    for car, game in (("1", "forza"), ("1", "pcars2"), (None, "f1")):
        learner.see(record(6000.0, car=car, game=game))
    assert sorted(learner.finish()) == [("f1/", 6000.0), ("forza/1", 6000.0),
                                        ("pcars2/1", 6000.0)]


def test_the_learner_follows_a_bounded_number_of_cars():
    learner = Learner(most_cars=3)
    taught = []
    for n in range(1000):
        taught.extend(learner.see(record(5000.0 + n, car=str(n))))
    # The least recently seen went, each with what its climb taught.
    assert taught == [("outgauge/%d" % n, 5000.0 + n) for n in range(997)]
    assert learner.finish() == [("outgauge/%d" % n, 5000.0 + n) for n in range(997, 1000)]
