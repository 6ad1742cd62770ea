"""Fixtures for the virtual SLI-F1 tool, its decoder and the demo dashboard."""
import subprocess
import sys
import types

import pytest

from support import child_environment, limit
from tool_support import TOOL
from tools.vslif1 import decoder, device


@pytest.fixture
def run_tool(tmp_path):
    """Runs the tool (not on a terminal) with a program; returns its outcome.

    result.lines: the display lines printed; result.displays: the same, as text.
    """
    def run(program, options=(), timeout=60, env=None):
        if isinstance(program, str):
            program = [sys.executable, "-c", program]
        done = subprocess.run([sys.executable, TOOL] + list(options) + ["--"] + list(program),
                              cwd=str(tmp_path), env=env or child_environment(),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              universal_newlines=True, timeout=limit(timeout))
        lines = [l for l in done.stdout.splitlines() if l.startswith("gear [")]
        return types.SimpleNamespace(returncode=done.returncode, stdout=done.stdout,
                                     stderr=done.stderr, lines=lines)
    return run


@pytest.fixture
def board():
    """The module driving one virtual SLI-F1; show() sends and decodes what arrived."""
    import kvslif1_lite
    bed = device.make_testbed([device.SliF1()])
    engine = kvslif1_lite.kvengine()
    assert engine.init(), "the module did not find the virtual SLI-F1"
    # The blank report init sent waits in the node; it is the first one read.
    reader = device.ReportReader(bed, device.node_path(0))
    received = reader.wait_for(1, timeout=limit(2))
    assert len(received) == 1, "init sent %d reports" % len(received)

    def show():
        count = len(reader.reports()) + 1
        engine.show_me()
        reports = reader.wait_for(count, timeout=limit(2))
        assert len(reports) == count, "show_me sent nothing"
        return decoder.decode(reports[-1])

    yield types.SimpleNamespace(engine=engine, show=show, first=decoder.decode(received[0]))
    reader.close()
