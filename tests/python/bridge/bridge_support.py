"""What the bridge's tests share: the repository on sys.path, the bridge run
as a program on a virtual SLI-F1, and waiting for what the board shows."""
import atexit
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
if ROOT not in sys.path:
    sys.path.insert(0, ROOT)

from support import child_environment, limit  # noqa: E402
from slif1dash import policy  # noqa: E402
from tools.vslif1 import decoder  # noqa: E402


def _device():
    # Imported when a test needs a board: it needs the gi bindings and umockdev.
    try:
        from tools.vslif1 import device
    except (ImportError, ValueError) as error:  # gi.require_version raises ValueError
        pytest.skip("umockdev's Python bindings are missing (Debian: gir1.2-umockdev-1.0 "
                    "python3-gi): %s" % error)
    return device


def needs_module():
    """Skips the test, saying why, where the built module cannot be imported."""
    try:
        import kvslif1_lite  # noqa: F401
    except ImportError as error:
        pytest.skip("the kvslif1_lite module is not built or not on PYTHONPATH "
                    "(build/site): %s" % error)


def free_port():
    """A UDP port of the loopback interface that nobody holds right now."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


# The suite starts bridges by the hundred; without their bytecode kept, each
# compiles the bridge anew. Kept outside the tree, for this run only.
_BYTECODE = tempfile.mkdtemp(prefix="slif1dash-bytecode-")
atexit.register(shutil.rmtree, _BYTECODE, True)


def environment(**extra):
    """A child's environment: the module and the repository on PYTHONPATH, the testbed."""
    needs_module()
    env = child_environment(testbed=True, unset=("PYTHONDONTWRITEBYTECODE",),
                            PYTHONPYCACHEPREFIX=_BYTECODE, **extra)
    env["PYTHONPATH"] = os.pathsep.join([ROOT, env["PYTHONPATH"]])
    return env


class FakeBoard:
    """The loop's board without a device: it keeps each image it is shown,
    once per change, and writes nothing."""

    def __init__(self):
        self.images = []
        self.closed = False

    def show(self, image, now):
        if self.images and self.images[-1] == image:
            return False
        self.images.append(image)
        return True

    def poll(self, now):
        pass

    def flush(self, now):
        return False

    def due(self):
        return None

    def next_scan(self):
        return 1e9

    def fileno(self):
        return None

    def close(self):
        self.closed = True
        self.images.append(policy.BLANK)


class VirtualBoards:
    """A testbed into which boards are plugged and from which they are pulled."""

    def __init__(self):
        device = _device()
        self.testbed = device.make_testbed()
        self.readers = []

    def plug(self, serial="A1B2"):
        device = _device()
        spec = device.SliF1(serial=serial)
        device.add_devices(self.testbed, [spec])
        reader = device.ReportReader(self.testbed, spec.path)
        reader.spec = spec
        self.readers.append(reader)
        return reader

    def unplug(self, reader):
        """Writes to the node fail, and the node leaves sysfs and /dev."""
        reader.close()
        _device().remove_device(self.testbed, reader.spec)
        # umockdev leaves the pty map entry of a removed node behind; the
        # next board's pty may get the same number.
        ptymap = os.path.join(self.testbed.get_root_dir(), "dev", ".ptymap")
        majmin = "241:%d" % reader.spec.node
        for entry in os.listdir(ptymap) if os.path.isdir(ptymap) else ():
            path = os.path.join(ptymap, entry)
            if os.path.islink(path) and os.readlink(path) == majmin:
                os.unlink(path)

    def close(self):
        for reader in self.readers:
            reader.close()


@pytest.fixture
def boards():
    needs_module()
    if not _device().in_mock_environment():
        pytest.skip("virtual boards need umockdev: run the tests under umockdev-wrapper")
    made = VirtualBoards()
    yield made
    made.close()
    del made.testbed


def displays(reader):
    return [decoder.decode(report) for report in reader.reports()]


def wait_for_display(reader, check, timeout=3.0, since=0):
    """The first display (from report number since on) that passes check;
    fails the test after timeout seconds."""
    deadline = time.monotonic() + limit(timeout)
    seen = since
    while time.monotonic() < deadline:
        shown = displays(reader)
        for display in shown[seen:]:
            if check(display):
                return display
        seen = len(shown)
        time.sleep(0.01)
    last = displays(reader)
    pytest.fail("the board never showed it; last: %s"
                % (last[-1].line() if last else "nothing"))


class Bridge:
    """python3 -m slif1dash running as a program, fed over loopback UDP.

    Its standard error is read as it comes, so a test can wait for a line."""

    def __init__(self, args, cwd, port=None, python=(), env=None):
        self.port = port
        command = [sys.executable] + list(python) + ["-m", "slif1dash"] + list(args)
        if port is not None:
            command += ["--listen", "127.0.0.1:%d" % port]
        self.process = subprocess.Popen(command, cwd=str(cwd), env=environment(**(env or {})),
                                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, universal_newlines=True)
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self._lines = []
        self._changed = threading.Condition()
        self._out = []
        self._readers = [threading.Thread(target=self._read_err, daemon=True),
                         threading.Thread(target=lambda: self._out.append(
                             self.process.stdout.read()), daemon=True)]
        for reader in self._readers:
            reader.start()

    def _read_err(self):
        for line in self.process.stderr:
            with self._changed:
                self._lines.append(line)
                self._changed.notify_all()
        with self._changed:
            self._lines.append(None)   # the end
            self._changed.notify_all()

    @property
    def err(self):
        """Standard error so far."""
        with self._changed:
            return "".join(line for line in self._lines if line is not None)

    def wait_for_line(self, text, timeout=10):
        """The first line of standard error holding text; fails the test if
        none comes within timeout seconds, or the bridge ends first."""
        deadline = time.monotonic() + limit(timeout)
        with self._changed:
            seen = 0
            while True:
                for line in self._lines[seen:]:
                    if line is None:
                        pytest.fail("the bridge ended without saying %r:\n%s"
                                    % (text, "".join(self._lines[:-1])))
                    if text in line:
                        return line
                seen = len(self._lines)
                left = deadline - time.monotonic()
                if left <= 0:
                    pytest.fail("the bridge never said %r:\n%s" % (text, "".join(self._lines)))
                self._changed.wait(left)

    def wait_for_lines(self, text, count, timeout=10):
        """Waits until count lines of standard error hold text; fails the test
        if they do not come within timeout seconds, or the bridge ends first."""
        deadline = time.monotonic() + limit(timeout)
        with self._changed:
            while sum(1 for line in self._lines if line is not None and text in line) < count:
                left = deadline - time.monotonic()
                if left <= 0 or (self._lines and self._lines[-1] is None):
                    pytest.fail("the bridge said %r fewer than %d times:\n%s"
                                % (text, count, "".join(line for line in self._lines if line)))
                self._changed.wait(left)

    def send(self, *datagrams, port=None):
        for datagram in datagrams:
            self._sock.sendto(datagram, ("127.0.0.1", port or self.port))

    def stop(self, sig=signal.SIGTERM, timeout=10):
        """Signals the bridge and returns (exit code, standard error)."""
        if self.process.poll() is None:
            self.process.send_signal(sig)
        return self.wait(timeout)

    def wait(self, timeout=20):
        """Waits for the bridge to end by itself; returns (exit code, standard error)."""
        self.process.wait(timeout=limit(timeout))
        for reader in self._readers:
            reader.join(timeout=limit(10))
        self.stdout = "".join(self._out)
        return self.process.returncode, self.err

    def close(self):
        self._sock.close()
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        for reader in self._readers:
            reader.join(timeout=limit(10))
        self.process.stdout.close()
        self.process.stderr.close()


def ready(bridge, board):
    """Waits for the blank report the module sends when the bridge takes the board."""
    if not board.wait_for(1, timeout=limit(10)):
        pytest.fail("the bridge never took the board; it said:\n%s" % bridge.err)
    return bridge


@pytest.fixture
def start_bridge(tmp_path):
    started = []
    # The test's own runtime folder: the board locks of one test's bridges
    # are never another test's.
    runtime = tmp_path / "run"
    runtime.mkdir(mode=0o700, exist_ok=True)

    def start(*args, port=None, listen=True, python=(), env=None):
        env = dict({"XDG_RUNTIME_DIR": str(runtime)}, **(env or {}))
        bridge = Bridge(args, tmp_path, port=(port or free_port()) if listen else None,
                        python=python, env=env)
        started.append(bridge)
        return bridge

    yield start
    for bridge in started:
        bridge.close()
