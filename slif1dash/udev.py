"""slif1dash udev-rules: the rules that let a user open the board on Linux,
printed as a script that installs them:

    slif1dash udev-rules | sudo sh

The rules travel in the wheel (the build copies the tree's udev/ folder into
the package); run from the tree, the folder itself is read.
"""

import os
import sys
from typing import List, Optional, Tuple

SEAT_RULE = "70-slif1.rules"          # uaccess: the user at the machine's seat
GROUP_RULE = "70-slif1-group.rules"   # group plugdev: no seat (headless, service, SSH)
RULES = (SEAT_RULE, GROUP_RULE)
INSTALL = "slif1dash udev-rules | sudo sh"


def rules_folder() -> Optional[str]:
    here = os.path.dirname(os.path.abspath(__file__))
    for folder in (os.path.join(here, "udev"), os.path.join(here, os.pardir, "udev")):
        if all(os.path.isfile(os.path.join(folder, name)) for name in RULES):
            return os.path.normpath(folder)
    return None


def rules() -> List[Tuple[str, str]]:
    """(file name, text) of each rule; OSError when they are not here."""
    folder = rules_folder()
    if folder is None:
        raise OSError("the udev rules are missing from this installation")
    found = []
    for name in RULES:
        with open(os.path.join(folder, name), encoding="utf-8") as stream:
            found.append((name, stream.read()))
    return found


def script() -> str:
    """A shell script that installs the rules and applies them at once."""
    lines = [
        "#!/bin/sh",
        "# The SLI-F1's udev rules, for Linux. Install them with:",
        "#   " + INSTALL,
        "# %s lets the user at the machine's seat open the board (uaccess)." % SEAT_RULE,
        "# %s gives it to the group plugdev, for machines without a login" % GROUP_RULE,
        "# seat (headless, a service, SSH): there, also put the user in the group",
        "# (sudo usermod -aG plugdev USER) and log in again.",
        "set -e",
        'rules="${RULES_DIR:-/etc/udev/rules.d}"',
        'mkdir -p "$rules"',
    ]
    for name, text in rules():
        if not text.endswith("\n"):
            text += "\n"
        lines += ["cat > \"$rules/%s\" <<'SLIF1_RULE'" % name, text + "SLIF1_RULE"]
    lines += [
        "# The group rule names plugdev; some distributions have no such group.",
        "getent group plugdev >/dev/null || groupadd --system plugdev",
        'echo "SLI-F1 udev rules installed in $rules"',
        "# A board already plugged in gets the new access now.",
        "if udevadm control --reload; then",
        "  udevadm trigger --subsystem-match=hidraw --action=change",
        "else",
        '  echo "udev did not answer: replug the board, or restart, for the rules to apply" >&2',
        "fi",
    ]
    return "\n".join(lines) + "\n"


def main(argv: Optional[List[str]] = None) -> int:
    argv = sys.argv[2:] if argv is None else list(argv)
    if argv in (["-h"], ["--help"]):
        print("usage: slif1dash udev-rules\n\nPrints the SLI-F1's udev rules as a script "
              "that installs them: %s" % INSTALL)
        return 0
    if argv:
        print("usage: slif1dash udev-rules  (it takes no options)", file=sys.stderr)
        return 2
    try:
        text = script()
    except OSError as error:
        print("slif1dash udev-rules: %s" % error, file=sys.stderr)
        return 1
    sys.stdout.write(text)
    return 0
