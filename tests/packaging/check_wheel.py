#!/usr/bin/python3
"""Checks that a wheel is whole: its name, WHEEL tag, METADATA, RECORD hashes
and the files a user gets from it.

    check_wheel.py WHEEL [--metadata-like OTHER_WHEEL]

Prints one line per finding and exits non-zero when anything is wrong.
"""
import base64
import csv
import hashlib
import io
import os
import sys
import zipfile
from email.parser import Parser

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def version():
    with open(os.path.join(ROOT, "VERSION")) as handle:
        return handle.read().strip()


def dist_info(names):
    folders = {name.split("/")[0] for name in names if name.split("/")[0].endswith(".dist-info")}
    if len(folders) != 1:
        raise ValueError("expected one .dist-info folder, found %s" % sorted(folders))
    return folders.pop()


def metadata_of(path):
    """The METADATA text of a wheel."""
    with zipfile.ZipFile(path) as wheel:
        return wheel.read(dist_info(wheel.namelist()) + "/METADATA").decode("utf-8")


def record_problems(wheel):
    """Files whose RECORD line is missing or whose hash or size is wrong."""
    names = [n for n in wheel.namelist() if not n.endswith("/")]
    record_name = dist_info(names) + "/RECORD"
    rows = list(csv.reader(io.StringIO(wheel.read(record_name).decode("utf-8"))))
    listed = {row[0]: row for row in rows if row}
    problems = []
    for name in names:
        row = listed.pop(name, None)
        if row is None:
            problems.append("%s is not in RECORD" % name)
            continue
        if name == record_name:
            if row[1:] != ["", ""]:
                problems.append("RECORD lists a hash for itself")
            continue
        data = wheel.read(name)
        algorithm, _, expected = row[1].partition("=")
        if algorithm != "sha256":
            problems.append("%s: hash %r is not sha256" % (name, row[1]))
            continue
        actual = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        if actual != expected:
            problems.append("%s: sha256 %s, RECORD says %s" % (name, actual, expected))
        if row[2] != str(len(data)):
            problems.append("%s: %d bytes, RECORD says %s" % (name, len(data), row[2]))
    problems += ["RECORD lists %s, which is not in the wheel" % name for name in listed]
    return problems


def check(path, metadata_like=None):
    """Problems found in the wheel at path (an empty list when it is sound)."""
    problems = []
    name = os.path.basename(path)
    parts = name[:-len(".whl")].split("-")
    if not name.endswith(".whl") or len(parts) != 5:
        return ["%s is not a wheel file name" % name]
    project, wheel_version, python_tag, abi_tag, platform_tag = parts
    expected_tag = "cp37-abi3-" + platform_tag
    if (project, wheel_version) != ("kvslif1_lite", version()):
        problems.append("name says %s %s, expected kvslif1_lite %s"
                        % (project, wheel_version, version()))
    if (python_tag, abi_tag) != ("cp37", "abi3"):
        problems.append("tag %s-%s, expected cp37-abi3" % (python_tag, abi_tag))

    with zipfile.ZipFile(path) as wheel:
        names = set(wheel.namelist())
        info = dist_info(names)
        if info != "kvslif1_lite-%s.dist-info" % version():
            problems.append("metadata folder is %s" % info)
        problems += record_problems(wheel)

        fields = Parser().parsestr(wheel.read(info + "/WHEEL").decode("utf-8"))
        if fields.get_all("Tag") != [expected_tag]:
            problems.append("WHEEL Tag %s, expected %s" % (fields.get_all("Tag"), expected_tag))
        if fields.get("Root-Is-Purelib") != "false":
            problems.append("WHEEL Root-Is-Purelib is %s" % fields.get("Root-Is-Purelib"))

        metadata = Parser().parsestr(wheel.read(info + "/METADATA").decode("utf-8"))
        wanted = {"Version": version(), "License": "MIT", "Requires-Python": ">=3.7"}
        for field, value in wanted.items():
            if metadata.get(field) != value:
                problems.append("METADATA %s is %r, expected %r" % (field, metadata.get(field), value))
        classifiers = metadata.get_all("Classifier") or []
        for needed in ("Operating System :: Microsoft :: Windows",
                       "Operating System :: POSIX :: Linux",
                       "Programming Language :: C++",
                       "Programming Language :: Python :: 3",
                       "Topic :: System :: Hardware :: Hardware Drivers",
                       "License :: OSI Approved :: MIT License"):
            if needed not in classifiers:
                problems.append("METADATA lacks the classifier %r" % needed)
        requires = [r.replace(" ", "") for r in metadata.get_all("Requires-Dist") or []]
        if not any(r.startswith("tomli") and 'python_version<"3.11"' in r for r in requires):
            problems.append("METADATA does not require tomli before Python 3.11: %s" % requires)
        if "SLI-F1" not in (metadata.get_payload() or ""):
            problems.append("METADATA carries no README as its description")

        binary = "kvslif1_lite.pyd" if platform_tag.startswith("win") else "kvslif1_lite.abi3.so"
        required = [binary, "kvslif1_lite.pyi", "kvslif1_lite-stubs/__init__.pyi",
                    "slif1dash/__init__.py",
                    "slif1dash/games/__init__.py", "slif1dash/udev/70-slif1.rules",
                    "slif1dash/udev/70-slif1-group.rules",
                    info + "/LICENSE", info + "/entry_points.txt"]
        # The bridge's data travels with it: the udev rules, its recordings and
        # the web page's files (read from the package at run time).
        required += ["slif1dash/udev/70-slif1.rules"]
        required += ["slif1dash/ui/page/" + name for name in ("index.html", "app.js", "style.css")]
        problems += ["%s is missing" % needed for needed in required if needed not in names]
        if not any(n.startswith("slif1dash/recordings/") and n.endswith(".rec.gz") for n in names):
            problems.append("slif1dash/recordings/*.rec.gz are missing")
        others = [n for n in names if n.startswith("kvslif1_lite") and n not in required
                  and not n.startswith(info)]
        problems += ["unexpected module file %s" % n for n in others]
        problems += ["%s has no place in the wheel" % n for n in names
                     if n.endswith((".so", ".pyd")) and n != binary]
        if info + "/entry_points.txt" in names:
            entry_points = wheel.read(info + "/entry_points.txt").decode("utf-8")
            if "slif1dash = slif1dash.__main__:main" not in entry_points:
                problems.append("no slif1dash console script in entry_points.txt")

    if metadata_like is not None and metadata_of(path) != metadata_of(metadata_like):
        problems.append("METADATA differs from the one in %s" % os.path.basename(metadata_like))
    return problems


def main(argv):
    if len(argv) not in (2, 4) or (len(argv) == 4 and argv[2] != "--metadata-like"):
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    problems = check(argv[1], argv[3] if len(argv) == 4 else None)
    for problem in problems:
        print("wheel: %s" % problem)
    if not problems:
        print("wheel: %s is sound (tag, METADATA, RECORD hashes, contents)" % os.path.basename(argv[1]))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
