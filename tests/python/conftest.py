"""Fixtures shared by every Python test of kvslif1_lite.

The tests run under umockdev-wrapper with Debian's python3, the built module
on PYTHONPATH. Every test gets a private HOME and instance-marker folder, so
nothing of the user's own machine is read or changed.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import types

import pytest
from hypothesis import settings

# A fixed number of examples per fuzz test; the seed comes from the command
# line (--hypothesis-seed), which scripts/test prints, so a failure replays.
settings.register_profile("suite", max_examples=int(os.environ.get("KV_FUZZ_EXAMPLES", "300")),
                          print_blob=True, database=None)
settings.load_profile("suite")

from support import child_environment, limit

_XDG_VARIABLES = ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME",
                  "XDG_DOCUMENTS_DIR")

_runtime_dir = None


def pytest_configure(config):
    # The library takes its instance marker when it loads; a folder of our own
    # keeps other copies running on this machine from printing into our output.
    global _runtime_dir
    _runtime_dir = tempfile.mkdtemp(prefix="kv-runtime-")
    os.environ["XDG_RUNTIME_DIR"] = _runtime_dir


def pytest_unconfigure(config):
    if _runtime_dir is not None:
        shutil.rmtree(_runtime_dir, ignore_errors=True)


@pytest.fixture(scope="session", autouse=True)
def mock_environment():
    """Fails every test that would otherwise see the machine's own devices."""
    preload = os.environ.get("LD_PRELOAD", "")
    assert "libumockdev-preload" in preload, (
        "run the tests under umockdev-wrapper (LD_PRELOAD is %r)" % preload)


@pytest.fixture(autouse=True)
def home(tmp_path, monkeypatch):
    """A fresh, empty HOME without a Documents folder; XDG folder variables cleared."""
    path = tmp_path / "home"
    path.mkdir()
    monkeypatch.setenv("HOME", str(path))
    for name in _XDG_VARIABLES:
        monkeypatch.delenv(name, raising=False)
    return path


@pytest.fixture
def no_devices():
    """An empty umockdev testbed: discovery finds no HID interface at all."""
    import gi
    gi.require_version("UMockdev", "1.0")
    from gi.repository import UMockdev
    testbed = UMockdev.Testbed.new()
    yield testbed
    del testbed


@pytest.fixture
def python_process(tmp_path):
    """Starts Python snippets in processes of their own.

    Each process gets its own instance-marker folder unless the caller names
    one in XDG_RUNTIME_DIR. start() returns the Popen, run() the finished
    CompletedProcess; both capture text output.
    """
    started = []

    def _environment(env, unset):
        overrides = {"XDG_RUNTIME_DIR": tempfile.mkdtemp(dir=str(tmp_path), prefix="run-")}
        overrides.update(env or {})
        return child_environment(testbed=True, unset=unset, **overrides)

    def start(code, env=None, unset=()):
        process = subprocess.Popen([sys.executable, "-c", code], cwd=str(tmp_path),
                                   env=_environment(env, unset), stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   universal_newlines=True)
        started.append(process)
        return process

    def run(code, env=None, unset=(), timeout=60):
        return subprocess.run([sys.executable, "-c", code], cwd=str(tmp_path),
                              env=_environment(env, unset), stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, universal_newlines=True,
                              timeout=limit(timeout))

    yield types.SimpleNamespace(start=start, run=run)
    for process in started:
        if process.poll() is None:
            process.kill()
        process.communicate()
