"""Redline learning: the records the board shows in, each car's redline out.

Where a game states no redline, the bridge learns one per car, by these
rules (the README says them too):

- Only records the board would show count: not while the game is paused or
  in its menus, not from a game that states a redline of its own, and only
  engine speeds from 0 to 25,000 rpm.
- A peak is the top of a climb. It counts once the rpm falls below it (or
  when the bridge ends): while the engine still climbs, each record would
  be a new top, and the shift lights would flash all the way up.
- A peak under 2,000 rpm never counts: that is idle wandering.
- Where the game gives no tachometer top (redline_hint), every other peak
  counts. Where it gives one (Forza), a peak from 80% of it counts at once;
  a lower one counts once the car has reached the same rpm (within 2%) in
  two different gears. A limiter stops every gear at the same rpm, so a car
  whose limiter sits far below its tachometer's top still gets shift lights,
  while a single lift or a steady cruise teaches nothing.
- The redline learned is the highest peak that counted; it never falls.

Learner keeps a bounded number of cars: a stream of odd records cannot grow
it without end. It is pure: no clock, no files; the store is redlines.py.
"""

import collections
import math
from typing import List, Optional, Tuple

from . import model, policy

LOWEST_REDLINE = 2000.0   # below, a peak is an engine at idle, not at its limiter
HINT_SHARE = 0.8          # from this share of the tachometer's top, a peak counts at once
SAME_LIMIT = 0.02         # two peaks this close (share of the higher) are one limiter
LOW_PEAKS_KEPT = 8        # per car, lower peaks kept to find a limiter among them
MOST_CARS = 64            # cars followed at once; the least recently seen go first


def car_key(record: model.Telemetry) -> str:
    """The car's name in the store: "game/car id"."""
    return "%s/%s" % (record.game, "" if record.car_id is None else record.car_id)


class _Car:
    __slots__ = ("last", "rising", "hint", "gear", "low")

    def __init__(self, rpm: float, hint: Optional[float], gear: Optional[int]) -> None:
        self.last = rpm
        # A car first seen at speed may be at its top already.
        self.rising = True
        self.hint = hint      # the tachometer's top and the gear at the top of the climb
        self.gear = gear
        self.low = []  # type: List[Tuple[Optional[int], float]]


class Learner:
    """Finds redlines in a stream of records; see() and finish() say what to keep."""

    def __init__(self, most_cars: int = MOST_CARS) -> None:
        self._most = most_cars
        self._cars = collections.OrderedDict()  # type: collections.OrderedDict[str, _Car]

    def see(self, record: model.Telemetry) -> List[Tuple[str, float]]:
        """(car, redline) pairs to keep, learned from this record: empty
        almost always, one when a climb it ends counts."""
        if not policy.shown(record) or _finite(record.redline) is not None:
            return []
        rpm = _finite(record.rpm)
        if rpm is None or not 0 < rpm <= policy.PLAUSIBLE_RPM:
            return []
        key = car_key(record)
        hint = _finite(record.redline_hint)
        gear = record.gear if isinstance(record.gear, int) and not isinstance(record.gear, bool) \
            else None
        car = self._cars.get(key)
        if car is None:
            self._cars[key] = _Car(rpm, hint, gear)
            kept = []  # type: List[Tuple[str, float]]
            while len(self._cars) > self._most:
                old_key, old = self._cars.popitem(last=False)
                kept.extend(self._climb_ends(old_key, old))
            return kept
        self._cars.move_to_end(key)
        kept = []
        if rpm > car.last:
            car.rising, car.hint, car.gear = True, hint, gear
        elif rpm < car.last:
            kept = self._climb_ends(key, car)
            car.rising = False
        car.last = rpm
        return kept

    def finish(self) -> List[Tuple[str, float]]:
        """What the climbs still going on at the end teach."""
        kept = []  # type: List[Tuple[str, float]]
        for key, car in self._cars.items():
            kept.extend(self._climb_ends(key, car))
        self._cars.clear()
        return kept

    def _climb_ends(self, key: str, car: _Car) -> List[Tuple[str, float]]:
        """What the top of a climb teaches, if the car was climbing."""
        rpm = car.last
        if not car.rising or rpm < LOWEST_REDLINE:
            return []
        if car.hint is None or car.hint <= 0 or rpm >= car.hint * HINT_SHARE:
            return [(key, rpm)]
        # Below the tachometer's share: a limiter only when another gear
        # stopped at the same rpm.
        for gear, other in car.low:
            if gear != car.gear and gear is not None and car.gear is not None \
                    and abs(rpm - other) <= SAME_LIMIT * max(rpm, other):
                return [(key, max(rpm, other))]
        car.low.append((car.gear, rpm))
        del car.low[:-LOW_PEAKS_KEPT]
        return []


def _finite(value) -> Optional[float]:
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        return None
    number = float(value)
    return number if math.isfinite(number) else None
