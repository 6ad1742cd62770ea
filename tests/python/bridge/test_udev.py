"""slif1dash udev-rules: the rules the tree ships, as a script that installs
them, run here into a stand-in rules folder with udev's tools stood in for."""
import os
import subprocess
import sys

import pytest

from bridge_support import ROOT, environment

TOOLS = """#!/bin/sh
echo "$(basename "$0") $*" >> "$ASKED"
[ "$(basename "$0")" != getent ] || [ -n "$PLUGDEV" ]
"""


@pytest.mark.parametrize("plugdev, udev_answers", [(True, True), (False, True), (True, False)])
def test_the_printed_script_installs_the_rules(tmp_path, plugdev, udev_answers):
    printed = subprocess.run([sys.executable, "-m", "slif1dash", "udev-rules"], env=environment(),
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    assert printed.returncode == 0, printed.stderr
    assert b"slif1dash udev-rules | sudo sh" in printed.stdout
    bin_ = tmp_path / "bin"
    bin_.mkdir()
    for tool in ("udevadm", "getent", "groupadd"):
        (bin_ / tool).write_text(TOOLS + ("" if udev_answers or tool != "udevadm" else "exit 1\n"))
        (bin_ / tool).chmod(0o755)
    asked = tmp_path / "asked"
    rules = tmp_path / "etc" / "rules.d"
    env = {"PATH": "%s:/usr/bin:/bin" % bin_, "RULES_DIR": str(rules), "ASKED": str(asked)}
    if plugdev:
        env["PLUGDEV"] = "1"
    done = subprocess.run(["/bin/sh"], input=printed.stdout, env=env, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=60)
    assert done.returncode == 0, done.stderr
    for name in ("70-slif1.rules", "70-slif1-group.rules"):
        with open(os.path.join(ROOT, "udev", name), "rb") as shipped:
            assert (rules / name).read_bytes() == shipped.read()
    assert sorted(os.listdir(str(rules))) == ["70-slif1-group.rules", "70-slif1.rules"]
    expected = ["getent group plugdev"] + ([] if plugdev else ["groupadd --system plugdev"]) \
        + ["udevadm control --reload"]
    if udev_answers:
        expected.append("udevadm trigger --subsystem-match=hidraw --action=change")
    else:
        assert b"replug the board" in done.stderr
    assert asked.read_text().splitlines() == expected


def test_it_takes_no_options():
    done = subprocess.run([sys.executable, "-m", "slif1dash", "udev-rules", "--install"],
                          env=environment(), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True, timeout=60)
    assert done.returncode == 2 and "usage" in done.stderr and not done.stdout
