"""The doctor's findings as the page shows them while the bridge runs.

The bridge itself holds the board and the ports, so those are told from
its own state; the doctor looks at what the bridge cannot see: a board it
could not take, and games read from shared memory.
"""

import sys
from typing import Any, Callable, Dict, List, Sequence


def _document(subject: str, text: str, problem: bool = False,
              next_step: str = "") -> Dict[str, Any]:
    return {"subject": subject, "text": text, "problem": problem, "next_step": next_step}


def _from_doctor(found: Any) -> Dict[str, Any]:
    return _document(found.subject, found.text, bool(found.problem), found.next_step)


def finder(state: Callable[[], Any], listening: Sequence[str],
           enabled: Sequence[str]) -> Callable[[], List[Dict[str, Any]]]:
    """findings(): state() gives the page's published State; listening
    names the addresses the bridge receives at."""

    def findings() -> List[Dict[str, Any]]:
        from .. import doctor
        found = []  # type: List[Dict[str, Any]]
        now = state()
        if now.connected:
            found.append(_document("SLI-F1", "held by this bridge (%s)" % now.identity))
        elif sys.platform.startswith("linux"):
            found += [_from_doctor(f) for f in doctor.check_nodes()]
            if not found:
                found.append(_document("SLI-F1", "none plugged in", True,
                                       "plug it in; 'slif1dash doctor' says what to check"))
        else:
            found.append(_document("SLI-F1", "not taken yet; the bridge looks for it every few "
                                             "seconds", True, "run 'slif1dash doctor'"))
        for address in listening:
            found.append(_document("UDP " + address, "this bridge receives here"))
        other = getattr(doctor, "check_other_sources", None)
        if other is not None:
            found += [_from_doctor(f) for f in other(enabled)]
        return found

    return findings
