"""The demo dashboard, on the virtual SLI-F1 and without any board."""
import importlib.util
import re
import subprocess
import sys

import gi

gi.require_version("UMockdev", "1.0")
from gi.repository import UMockdev  # noqa: E402

from support import child_environment, limit  # noqa: E402
from tool_support import DASHBOARD  # noqa: E402

LINE = re.compile(r"^gear \[(?P<gear>[^\]]*)\]  left \[(?P<left>[^\]]*)\]  "
                  r"right \[(?P<right>[^\]]*)\]  rpm (?P<rpm>[*.]{15})  "
                  r"warn (?P<warn>[*.]{6})  ext (?P<ext>[*.]{5})$")
BLANK = "gear [ ]  left [    ]  right [    ]  rpm ...............  warn ......  ext ....."


def dashboard():
    spec = importlib.util.spec_from_file_location("dashboard", DASHBOARD)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def expected_final():
    final = dashboard().FINAL
    return "gear [%s%s]  left [%s]  right [%s]  rpm %s  warn %s  ext ....." % (
        final["gear"], "." if final["gear_point"] else "",
        final["left"], final["right"].replace(":", "."),
        "*" * final["rpm"] + "." * (15 - final["rpm"]),
        "".join("*" if n in final["warning"] else "." for n in range(1, 7)))


def test_demo_on_the_virtual_board(run_tool):
    result = run_tool([sys.executable, DASHBOARD, "--seconds", "1.6"])
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""
    frames = [LINE.match(l) for l in result.lines]
    assert all(frames), result.lines
    # Blank after init, the lap, the final frame, blank again when the object goes.
    assert result.lines[0] == BLANK and result.lines[-1] == BLANK, result.stdout[:600]
    assert result.lines[-2] == expected_final()
    gears = {f.group("gear") for f in frames}
    assert {"r", "-", "1", "2", "3", "4", "5", "6"} <= {g.rstrip(".") for g in gears}
    assert any(g.endswith(".") for g in gears), "no shift point on the gear"
    assert any(f.group("rpm") == "*" * 15 for f in frames), "the RPM sweep never reached the top"
    assert any(f.group("warn") != "......" for f in frames[1:-1])


def test_demo_without_a_board(tmp_path):
    bed = UMockdev.Testbed.new()
    done = subprocess.run([sys.executable, DASHBOARD, "--seconds", "1"], cwd=str(tmp_path),
                          env=child_environment(UMOCKDEV_DIR=bed.get_root_dir()),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True, timeout=limit(60))
    assert done.returncode == 1
    assert "no SLI-F1 found" in done.stderr
    assert "tools/virtual-slif1 -- " in done.stderr
