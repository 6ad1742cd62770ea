"""scripts/install-deps: root installs directly, with no sudo on the machine;
a user who is not root installs through sudo, or without it is told the
packages instead of failing on a missing command. The machine's own tools
are stood in for: nothing is installed."""
import os
import shutil
import subprocess

import pytest

import check_wheel

SCRIPT = os.path.join(check_wheel.ROOT, "scripts", "install-deps")

STAND_INS = {
    "id": 'echo "$UID_"\n',
    # Every package missing but libudev1.
    "dpkg-query": '[ "$3" = libudev1 ] && printf "install ok installed"\nexit 0\n',
    "apt-get": 'echo "apt-get $*" >> "$ASKED"\n',
    "sudo": 'echo "sudo $1" >> "$ASKED"\n"$@"\n',
}


@pytest.mark.parametrize("uid, with_sudo", [("1000", True), ("1000", False), ("0", False)])
def test_who_installs(tmp_path, uid, with_sudo):
    bin_ = tmp_path / "bin"
    bin_.mkdir()
    for name, body in STAND_INS.items():
        if name == "sudo" and not with_sudo:
            continue
        (bin_ / name).write_text("#!/bin/sh\n" + body)
        (bin_ / name).chmod(0o755)
    for tool in ("grep", "sh"):
        os.symlink(shutil.which(tool), str(bin_ / tool))
    asked = tmp_path / "asked"
    done = subprocess.run([shutil.which("bash"), SCRIPT, "demo"],
                          env={"PATH": str(bin_), "ASKED": str(asked), "UID_": uid},
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True, timeout=60)
    wanted = subprocess.run([shutil.which("bash"), SCRIPT, "--list", "demo"],
                            stdout=subprocess.PIPE, universal_newlines=True).stdout.split()
    missing = " ".join(p for p in wanted if p != "libudev1")
    if uid == "0":
        assert done.returncode == 0, done.stderr
        lines = asked.read_text().splitlines()
        assert lines[0] == "apt-get update -q"
        assert lines[-1].startswith("apt-get install") and lines[-1].endswith(missing)
    elif with_sudo:
        assert done.returncode == 0, done.stderr
        lines = asked.read_text().splitlines()
        assert lines[0] == "sudo apt-get" and lines[1] == "apt-get update -q"
        assert lines[-1].startswith("apt-get install") and lines[-1].endswith(missing)
    else:
        assert done.returncode == 1
        assert not asked.exists(), "nothing may be run without root"
        assert "apt-get install %s" % missing in done.stderr
        assert "command not found" not in done.stderr
