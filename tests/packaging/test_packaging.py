"""The package as a user gets it: entry point under every CPython's headers,
the sdist and the wheel built from it, the type stubs, the build's guards.

Run with Debian's python3 from the repository root after scripts/build-wheel:

    /usr/bin/python3 -m pytest tests/packaging -q
"""
import glob
import json
import os
import re
import shutil
import subprocess
import sys
import tarfile
import zipfile

import pytest

import check_wheel

ROOT = check_wheel.ROOT
VERSION = check_wheel.version()
SITE = os.path.join(ROOT, "build", "site")


def run(command, cwd=ROOT, env=None, timeout=600):
    merged = dict(os.environ, **(env or {}))
    return subprocess.run(command, cwd=cwd, env=merged, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, universal_newlines=True, timeout=timeout)


def cpython_headers():
    """(version, include folder) of every CPython 3.7+ whose headers are here."""
    roots = ["/usr/include"]
    pyenv = shutil.which("pyenv")
    if pyenv:
        pyenv_root = subprocess.run([pyenv, "root"], stdout=subprocess.PIPE,
                                    universal_newlines=True).stdout.strip()
        roots += sorted(glob.glob(os.path.join(pyenv_root, "versions", "*", "include")))
    found = []
    for root in roots:
        for header in sorted(glob.glob(os.path.join(root, "python3.*", "Python.h"))):
            folder = os.path.dirname(header)
            minor = int(re.match(r"python3\.(\d+)", os.path.basename(folder)).group(1))
            if minor >= 7:
                found.append(("3.%d" % minor, folder))
    return found


HEADERS = cpython_headers()


def test_headers_were_found():
    # Debian's python3-dev at least; the pyenv ones add 3.7 and 3.8, whose
    # PyMODINIT_FUNC has no visibility of its own.
    assert HEADERS
    print("CPython headers: " + ", ".join("%s (%s)" % found for found in HEADERS))


@pytest.mark.parametrize("version,include", HEADERS,
                         ids=["%s:%s" % (v, i.split("/")[3] if i.startswith("/root") else i)
                              for v, i in HEADERS])
def test_entry_point_is_exported(tmp_path, version, include):
    """Compiled as setup.py compiles it, the entry point keeps default visibility."""
    obj = str(tmp_path / "module.o")
    built = run(["g++", "-std=c++17", "-fvisibility=hidden", "-fvisibility-inlines-hidden",
                 "-DPy_LIMITED_API=0x03070000", "-Isrc", "-I" + include, "-c",
                 "src/module/module.cpp", "-o", obj])
    assert built.returncode == 0, built.stdout
    symbols = run(["readelf", "-Ws", obj]).stdout
    line = [l for l in symbols.splitlines() if l.endswith(" PyInit_kvslif1_lite")]
    assert len(line) == 1, symbols
    fields = line[0].split()
    assert fields[3:6] == ["FUNC", "GLOBAL", "DEFAULT"], line[0]


def test_header_change_rebuilds_the_module(tmp_path):
    """setuptools tracks no includes: the headers are the extension's depends."""
    tree = tmp_path / "tree"
    tree.mkdir()
    for name in ("setup.py", "pyproject.toml", "VERSION", "README.md", "LICENSE", "MANIFEST.in"):
        shutil.copy(os.path.join(ROOT, name), str(tree))
    shutil.copytree(os.path.join(ROOT, "src"), str(tree / "src"))
    shutil.copytree(os.path.join(ROOT, "slif1dash"), str(tree / "slif1dash"))
    lib, temp = tmp_path / "lib", tmp_path / "temp"
    lib.mkdir()
    target = lib / "kvslif1_lite.abi3.so"
    target.write_bytes(b"")
    # Everything older than the built module: nothing to do.
    for path in tree.rglob("*"):
        os.utime(str(path), (1_000_000_000, 1_000_000_000))
    os.utime(str(target), (1_000_000_100, 1_000_000_100))  # setuptools compares whole seconds

    def would_build():
        dry = run([sys.executable, "setup.py", "build_ext", "--dry-run", "--build-lib", str(lib),
                   "--build-temp", str(temp)], cwd=str(tree))
        assert dry.returncode == 0, dry.stdout
        return "building 'kvslif1_lite' extension" in dry.stdout

    assert not would_build()
    os.utime(str(tree / "src" / "engine" / "DisplayCode.h"))
    assert would_build()


def elf_sections(path):
    return run(["readelf", "-SW", path]).stdout


def test_release_build_is_stripped():
    module = os.path.join(SITE, "kvslif1_lite.abi3.so")
    sections = elf_sections(module)
    assert ".symtab" not in sections and ".debug_info" not in sections
    # The dynamic table still exports the entry point.
    assert "PyInit_kvslif1_lite" in run(["readelf", "-W", "--dyn-syms", module]).stdout


def test_debug_build_keeps_symbols(tmp_path):
    built = run([sys.executable, "setup.py", "-q", "build_ext", "--debug", "--build-lib",
                 str(tmp_path / "lib"), "--build-temp", str(tmp_path / "temp")])
    assert built.returncode == 0, built.stdout[-3000:]
    sections = elf_sections(str(tmp_path / "lib" / "kvslif1_lite.abi3.so"))
    assert ".symtab" in sections and ".debug_info" in sections


@pytest.mark.parametrize("fake,message", [
    ("sys.version_info = (3, 6, 15, 'final', 0)",
     "kvslif1_lite needs CPython 3.7 or later; this is Python 3.6."),
    ("import struct; _size = struct.calcsize; "
     "struct.calcsize = lambda f: 4 if f == 'P' else _size(f)",
     "kvslif1_lite is 64-bit only: this Python is a 32-bit build."),
])
def test_setup_refuses_unsupported_targets(fake, message):
    refused = run([sys.executable, "-c", "import sys; %s; sys.argv = ['setup.py', 'build_ext']; "
                   "__file__ = 'setup.py'; exec(open('setup.py').read())" % fake])
    assert refused.returncode != 0
    assert message in refused.stdout


def test_python36_install_fails_with_the_reason(tmp_path):
    pythons = sorted(glob.glob(os.path.join(os.path.expanduser("~"), ".pyenv", "versions",
                                            "3.6*", "bin", "python3")))
    if not pythons:
        pytest.skip("no CPython 3.6 here")
    done = run([pythons[0], "-m", "pip", "install", "--no-index", "--no-build-isolation",
                "--target", str(tmp_path / "target"), "."],
               env={"XDG_CACHE_HOME": str(tmp_path / "cache")})
    assert done.returncode != 0
    assert "needs CPython 3.7 or later" in done.stdout
    assert not (tmp_path / "target").exists() or not list((tmp_path / "target").iterdir())


def test_cmake_refuses_a_32_bit_target(tmp_path):
    """CMake's own check, on a toolchain that reports 4-byte pointers."""
    toolchain = tmp_path / "m32.cmake"
    toolchain.write_text("set(CMAKE_SIZEOF_VOID_P 4)\n")
    probe = tmp_path / "probe"
    probe.mkdir()
    # Only the guard of the top-level file, after project(), is exercised.
    lines = open(os.path.join(ROOT, "CMakeLists.txt")).read().split("\n")
    start = next(i for i, l in enumerate(lines) if l.startswith("if(NOT CMAKE_SIZEOF_VOID_P"))
    guard = "\n".join(lines[start:start + 4])
    (probe / "CMakeLists.txt").write_text(
        "cmake_minimum_required(VERSION 3.16)\nproject(probe CXX)\n"
        "set(CMAKE_SIZEOF_VOID_P 4)\n" + guard + "\n")
    done = run(["cmake", "-S", str(probe), "-B", str(tmp_path / "build")])
    assert done.returncode != 0
    assert "kvslif1_lite is 64-bit only" in done.stdout


# ---------------------------------------------------------------- sdist

@pytest.fixture(scope="module")
def from_sdist(tmp_path_factory):
    """The sdist (Debian's python3-build, no isolation), the wheel built from it,
    and a venv with that wheel installed."""
    out = tmp_path_factory.mktemp("dist")
    built = run([sys.executable, "-m", "build", "--no-isolation", "--outdir", str(out), ROOT])
    assert built.returncode == 0, built.stdout[-4000:]
    sdist = out / ("kvslif1_lite-%s.tar.gz" % VERSION)
    wheels = list(out.glob("kvslif1_lite-%s-cp37-abi3-linux_*.whl" % VERSION))
    assert sdist.exists() and len(wheels) == 1, built.stdout[-2000:]
    venv = tmp_path_factory.mktemp("venv") / "env"
    assert run([sys.executable, "-m", "venv", str(venv)]).returncode == 0
    python = str(venv / "bin" / "python")
    installed = run([python, "-m", "pip", "install", "-q", "--no-index", "--no-deps",
                     str(wheels[0])], env={"PIP_NO_CACHE_DIR": "1"})
    assert installed.returncode == 0, installed.stdout
    return {"sdist": sdist, "wheel": wheels[0], "venv": venv, "python": python}


def test_sdist_holds_what_the_build_needs(from_sdist):
    with tarfile.open(str(from_sdist["sdist"])) as archive:
        names = {n.split("/", 1)[1] for n in archive.getnames() if "/" in n}
    needed = {"setup.py", "pyproject.toml", "VERSION", "LICENSE", "README.md",
              "src/module/exports.map", "src/module/kvslif1_lite.pyi", "src/module/version.h",
              "slif1dash/__init__.py"}
    needed |= {os.path.relpath(p, ROOT) for p in glob.glob(os.path.join(ROOT, "src", "**", "*.*"),
                                                          recursive=True)}
    needed |= {os.path.relpath(p, ROOT) for p in
               glob.glob(os.path.join(ROOT, "slif1dash", "**", "*.py"), recursive=True)
               + glob.glob(os.path.join(ROOT, "slif1dash", "recordings", "*.rec"))
               + glob.glob(os.path.join(ROOT, "slif1dash", "ui", "page", "*"))}
    assert needed - names == set()
    assert not [n for n in names if n.endswith((".so", ".pyd", ".o"))]


def test_wheel_from_sdist_is_sound(from_sdist):
    assert check_wheel.check(str(from_sdist["wheel"])) == []
    with zipfile.ZipFile(str(from_sdist["wheel"])) as wheel:
        names = set(wheel.namelist())
    expected = {"slif1dash/" + os.path.relpath(p, os.path.join(ROOT, "slif1dash"))
                for p in glob.glob(os.path.join(ROOT, "slif1dash", "**", "*.py"), recursive=True)
                + glob.glob(os.path.join(ROOT, "slif1dash", "recordings", "*.rec"))
                + glob.glob(os.path.join(ROOT, "slif1dash", "ui", "page", "*"))}
    assert expected - names == set()


def test_wheel_from_sdist_imports(from_sdist, tmp_path):
    probe = ("import json, os, kvslif1_lite, slif1dash\n"
             "engine = kvslif1_lite.kvengine()\n"
             "print(json.dumps([engine.get_device_info('version'), kvslif1_lite.__file__,\n"
             "                  slif1dash.__file__]))\n")
    done = run([from_sdist["python"], "-I", "-c", probe], cwd=str(tmp_path),
               env={"HOME": str(tmp_path), "XDG_RUNTIME_DIR": str(tmp_path)})
    assert done.returncode == 0, done.stdout
    version, module, package = json.loads(done.stdout.strip().splitlines()[-1])
    assert version == VERSION + " (Lite)"
    venv = str(from_sdist["venv"])
    assert module.startswith(venv) and package.startswith(venv)
    assert os.path.exists(os.path.join(os.path.dirname(module), "kvslif1_lite.pyi"))
    assert (from_sdist["venv"] / "bin" / "slif1dash").exists()


@pytest.mark.parametrize("command", [["slif1dash"], ["python", "-m", "slif1dash"]])
def test_the_installed_bridge_runs_from_anywhere(from_sdist, tmp_path, command):
    """The README's install: the console script, and the module run by the
    environment's own Python, in a folder that is not this one."""
    program = [str(from_sdist["venv"] / "bin" / command[0])] + command[1:]
    env = {"PYTHONPATH": "", "HOME": str(tmp_path), "XDG_RUNTIME_DIR": str(tmp_path)}
    done = run(program + ["--version"], cwd=str(tmp_path), env=env)
    assert done.returncode == 0 and done.stdout.split() == ["slif1dash", VERSION], done.stdout
    rules = run(program + ["udev-rules"], cwd=str(tmp_path), env=env)  # its data, from the wheel
    assert rules.returncode == 0 and 'ATTRS{idVendor}=="1dd2"' in rules.stdout, rules.stdout


def test_slif1dash_states_the_same_version():
    done = run([sys.executable, "-c", "import slif1dash; print(slif1dash.__version__)"],
               env={"PYTHONPATH": SITE})
    assert done.stdout.strip() == VERSION


@pytest.mark.skipif(not os.path.exists(os.path.join(ROOT, "slif1dash", "__main__.py")),
                    reason="slif1dash has no command yet")
def test_slif1dash_runs_as_a_module_from_the_site():
    done = run([sys.executable, "-c", "import importlib.util as u; "
                "print(u.find_spec('slif1dash.__main__').origin)"],
               cwd="/", env={"PYTHONPATH": SITE})
    assert done.stdout.strip() == os.path.join(SITE, "slif1dash", "__main__.py")


# ---------------------------------------------------------------- types

def test_stubs_match_the_module(from_sdist, tmp_path):
    site = run([from_sdist["python"], "-c", "import sysconfig; print(sysconfig.get_path('platlib'))"])
    done = run([sys.executable, "-m", "mypy.stubtest", "kvslif1_lite"], cwd=str(tmp_path),
               env={"PYTHONPATH": site.stdout.strip(), "HOME": str(tmp_path),
                    "XDG_RUNTIME_DIR": str(tmp_path),
                    "MYPY_CACHE_DIR": str(tmp_path / "cache")})
    assert done.returncode == 0, done.stdout


def module_users():
    """examples/, and every other program of ours outside the tests that imports the module."""
    users = sorted(glob.glob(os.path.join(ROOT, "examples", "*.py")))
    for folder in ("bench", "tools", "slif1dash"):
        for path in sorted(glob.glob(os.path.join(ROOT, folder, "**", "*.py"), recursive=True)):
            with open(path) as handle:
                if re.search(r"^\s*(import|from) kvslif1_lite\b", handle.read(), re.M):
                    users.append(path)
    return users


def test_module_users_pass_mypy_strict(from_sdist, tmp_path):
    users = module_users()
    assert any(u.endswith("examples/dashboard.py") for u in users)
    # The installed wheel's stubs, found as any user's mypy finds them.
    done = run([sys.executable, "-m", "mypy", "--strict", "--follow-imports=silent",
                "--python-executable", from_sdist["python"],
                "--cache-dir", str(tmp_path / "cache")] + users,
               env={"MYPYPATH": ROOT})
    assert done.returncode == 0, done.stdout
    print(done.stdout.strip() + ": " + ", ".join(os.path.relpath(u, ROOT) for u in users))


# Each line of a user's program, and what mypy says of it through the stubs:
# the module ignores keywords, so a keyword would silently lose its value.
KEYWORD_LINES = [
    ('kvslif1_lite.kvengine(identity="KVE100221A1B2964")',
     'Unexpected keyword argument "identity"'),
    ('kvslif1_lite.kvengine().set_gear(5, decimal_point=True)',
     'Unexpected keyword argument "decimal_point"'),
    ('kvslif1_lite.kvengine().set_gear(gear=5)', 'Unexpected keyword argument "gear"'),
    ('kvslif1_lite.kvengine("KVE100221A1B2964")', None),
    ('kvslif1_lite.kvengine().set_gear(5, True)', None),
    ('kvslif1_lite.kvengine()', None),
]


def test_mypy_flags_keywords_the_module_ignores(from_sdist, tmp_path):
    program = tmp_path / "user.py"
    program.write_text("import kvslif1_lite\n" + "".join(line + "\n" for line, _ in KEYWORD_LINES))
    done = run([sys.executable, "-m", "mypy", "--strict", "--no-error-summary",
                "--python-executable", from_sdist["python"],
                "--cache-dir", str(tmp_path / "cache"), str(program)], cwd=str(tmp_path))
    said = {}
    for found in re.finditer(r"^user\.py:(\d+): error: (.*)$", done.stdout, re.M):
        said.setdefault(int(found.group(1)), []).append(found.group(2))
    for number, (line, finding) in enumerate(KEYWORD_LINES, start=2):
        if finding is None:
            assert number not in said, (line, said[number])
        else:
            assert any(finding in text for text in said.get(number, [])), (line, done.stdout)


def linux_wheel():
    found = sorted(glob.glob(os.path.join(ROOT, "build", "dist",
                                          "kvslif1_lite-%s-cp37-abi3-linux_*.whl" % VERSION)))
    assert found, "run scripts/build-wheel first"
    return found[0]


def rewritten(source, target, change):
    """A copy of the wheel with change(name, data) -> data or None (dropped) applied."""
    with zipfile.ZipFile(source) as old, zipfile.ZipFile(target, "w") as new:
        for item in old.infolist():
            data = change(item.filename, old.read(item.filename))
            if data is not None:
                new.writestr(item, data)
    return target


def drop_record_line(name, data):
    if name.endswith("/RECORD"):
        return b"".join(l for l in data.splitlines(True) if not l.startswith(b"kvslif1_lite.pyi,"))
    return data


@pytest.mark.parametrize("change, finding", [
    (lambda name, data: data + b"\n" if name == "kvslif1_lite.pyi" else data,
     "kvslif1_lite.pyi: sha256"),
    (drop_record_line, "kvslif1_lite.pyi is not in RECORD"),
    (lambda name, data: None if name == "slif1dash/__init__.py" else data,
     "RECORD lists slif1dash/__init__.py, which is not in the wheel"),
    (lambda name, data: data.replace(b"cp37-abi3", b"cp311-cp311") if name.endswith("/WHEEL")
     else data, "WHEEL Tag"),
    (lambda name, data: None if name.startswith("slif1dash/udev/") else data,
     "slif1dash/udev/70-slif1.rules is missing"),
    (lambda name, data: None if name.startswith("slif1dash/recordings/") else data,
     "slif1dash/recordings/*.rec.gz are missing"),
    (lambda name, data: None if name == "slif1dash/ui/page/app.js" else data,
     "slif1dash/ui/page/app.js is missing"),
], ids=["changed-file", "unlisted-file", "missing-file", "wrong-tag", "no-udev-rules",
        "no-recordings", "no-page"])
def test_wheel_check_finds_faults(tmp_path, change, finding):
    """The check that CI runs on the Windows wheel tells a damaged wheel from a sound one."""
    damaged = rewritten(linux_wheel(), str(tmp_path / os.path.basename(linux_wheel())), change)
    problems = check_wheel.check(damaged)
    assert any(finding in p for p in problems), problems
    assert check_wheel.check(linux_wheel()) == []


# ---------------------------------------------------------------- libudev at run time

UDEV_MISSING = ("Error error: no SLI-F1 device found! The HID interfaces could not be listed: "
                "libudev.so.1 could not be loaded: install the package libudev1 (Debian, Ubuntu) "
                "or systemd-libs (Fedora, Arch). #1001\n F:init\n\n")


def test_module_needs_no_libudev_to_load():
    needed = run(["readelf", "-dW", os.path.join(SITE, "kvslif1_lite.abi3.so")]).stdout
    assert "libudev" not in needed and "libstdc++" not in needed, needed


@pytest.mark.skipif(shutil.which("unshare") is None or os.geteuid() != 0,
                    reason="hiding a library needs a mount namespace of our own (root)")
def test_init_without_libudev_names_the_package(tmp_path):
    """The machine's libudev.so.1 made unreadable for one process: import still
    works, and init says what to install instead of finding nothing."""
    copies = sorted({os.path.realpath(p) for p in glob.glob("/usr/lib/*/libudev.so.1")
                     + glob.glob("/lib/*/libudev.so.1")})
    assert copies
    hide = " && ".join("mount --bind /dev/null %s" % path for path in copies)
    probe = ("import kvslif1_lite; engine = kvslif1_lite.kvengine(); "
             "print('init', engine.init(), flush=True)")
    done = run(["unshare", "-m", "--propagation", "private", "sh", "-c",
                '%s && exec "$0" -c "$1"' % hide, sys.executable, probe],
               # A lock of its own: another engine elsewhere would add its notice.
               env={"PYTHONPATH": SITE, "XDG_RUNTIME_DIR": str(tmp_path)})
    assert done.returncode == 0, done.stdout
    assert done.stdout == UDEV_MISSING + "init False\n"


# ---------------------------------------------------------------- the manylinux check

def manylinux_check():
    import importlib.machinery
    import importlib.util
    loader = importlib.machinery.SourceFileLoader(
        "check_manylinux", os.path.join(ROOT, "scripts", "check-manylinux"))
    spec = importlib.util.spec_from_loader("check_manylinux", loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


def wheel_holding(tmp_path, platform, source, link=()):
    """A wheel of that platform tag whose one file is source compiled here."""
    (tmp_path / "lib.cpp").write_text(source)
    library = str(tmp_path / "lib.so")
    built = run(["g++", "-shared", "-fPIC", "-O1", "-o", library, str(tmp_path / "lib.cpp")]
                + list(link))
    assert built.returncode == 0, built.stdout
    path = str(tmp_path / ("kvslif1_lite-%s-cp37-abi3-%s.whl" % (VERSION, platform)))
    with zipfile.ZipFile(path, "w") as wheel:
        wheel.write(library, "kvslif1_lite.abi3.so")
    return path


PLAIN_C = 'extern "C" int twice(int x) { return 2 * x; }\n'
# Debian 12's compiler, asked for a runtime-sized array, calls a libstdc++
# function that Debian 11's libstdc++ does not have (GLIBCXX_3.4.29);
# stat is glibc 2.33's.
NEWER_RUNTIMES = ('#include <sys/stat.h>\n'
                  'namespace std { [[noreturn]] void __throw_bad_array_new_length(); }\n'
                  'extern "C" void refuse() { std::__throw_bad_array_new_length(); }\n'
                  'extern "C" int probe(const char* p) { struct stat s; return stat(p, &s); }\n')
UDEV_USER = ('extern "C" void* udev_new();\n'
             'extern "C" void* context() { return udev_new(); }\n')


@pytest.mark.parametrize("platform, source, link, findings", [
    ("manylinux_2_31_x86_64", PLAIN_C, (), []),
    ("manylinux_2_31_x86_64", NEWER_RUNTIMES, (),
     ["uses GLIBCXX_3.4.29 (over GLIBCXX_3.4.28): _ZSt28__throw_bad_array_new_lengthv",
      "uses GLIBC_2.33 (over GLIBC_2.31): stat"]),
    # The runtime inside: no libstdc++ versions, but its own newer glibc calls.
    ("manylinux_2_31_x86_64", NEWER_RUNTIMES, ("-static-libstdc++", "-static-libgcc"),
     ["uses GLIBC_2.33 (over GLIBC_2.31): stat", "uses GLIBC_2.34 (over GLIBC_2.31)"]),
    ("manylinux_2_31_x86_64", UDEV_USER, ("-ludev",),
     ["needs libudev.so.1, which is outside the manylinux set"]),
    ("manylinux_2_31_aarch64", PLAIN_C, (),
     ["is built for Advanced Micro Devices X86-64, the tag says aarch64"]),
    ("linux_x86_64", PLAIN_C, (), ["is not manylinux_X_Y_x86_64 or _aarch64"]),
], ids=["sound", "newer-runtimes", "runtime-inside", "foreign-library", "wrong-machine",
        "no-manylinux-tag"])
def test_manylinux_check_names_what_is_over(tmp_path, platform, source, link, findings):
    problems = manylinux_check().check(wheel_holding(tmp_path, platform, source, link))
    for finding in findings:
        assert any(finding in problem for problem in problems), (finding, problems)
    expected_families = {re.search(r"uses ([A-Z]+)_", f).group(1) for f in findings if "uses" in f}
    found_families = {re.search(r"uses ([A-Z]+)_", p).group(1) for p in problems if " uses " in p}
    assert found_families == expected_families, problems
    assert bool(problems) == bool(findings), problems


@pytest.mark.parametrize("platform", ["manylinux_2_31_x86_64", "manylinux_2_31_aarch64"])
def test_built_manylinux_wheels_keep_to_their_tag(platform):
    path = os.path.join(ROOT, "build", "dist",
                        "kvslif1_lite-%s-cp37-abi3-%s.whl" % (VERSION, platform))
    if not os.path.exists(path):
        pytest.skip("scripts/build-wheel --target %s has not run" % platform.split("_")[-1])
    assert manylinux_check().check(path) == []
    assert check_wheel.check(path) == []
    with zipfile.ZipFile(path) as wheel:
        names = set(wheel.namelist())
    assert {"slif1dash/udev/70-slif1.rules", "slif1dash/__init__.py"} <= names
    assert any(name.startswith("slif1dash/recordings/") for name in names)


def test_root_build_compiles_as_setup_does():
    """The manylinux and aarch64 modules are compiled by scripts/build-wheel in
    the Debian 11 root, where setup.py's setuptools is too old to run: its
    flags must be setup.py's."""
    with open(os.path.join(ROOT, "setup.py")) as handle:
        setup_text = handle.read()
    linux = setup_text[setup_text.index("else:\n    platform_sources"):setup_text.index("extension = ")]
    flags = set(re.findall(r'"(-[^"=]+(?:=[^"]*)?)"', linux))
    flags |= {"-l" + name for name in re.findall(r'libraries = \["(\w+)"\]', linux)}
    flags.discard("-Wl,--version-script=")
    assert {"-std=c++17", "-static-libstdc++", "-ldl"} <= flags, flags
    with open(os.path.join(ROOT, "scripts", "build-wheel")) as handle:
        script = handle.read()
    root_build = script[script.index("root_build() {"):script.index("\n}\n", script.index("root_build() {"))]
    words = set(re.split(r'[\s"\\]+', root_build.replace('flags="', " ")))
    missing = flags - words
    assert missing == set(), missing
    assert "-Wl,--version-script=src/module/exports.map" in root_build
