"""The cost of polling a game's shared memory, and the time from the game's
counter moving to the report it causes, on the virtual SLI-F1.

Run under umockdev-wrapper with the built module on PYTHONPATH:

    PYTHONPATH=build/site umockdev-wrapper /usr/bin/python3 bench/shm_poll.py

A writer process plays ACC: it keeps the three pages as a Linux bridge
program's files in a temporary folder and, while "live", rewrites them
through a mapping 60 times a second (a new packetId, an rpm sweep, and its
CLOCK_MONOTONIC time in physics bytes 56-63, which the bridge does not
read). The bridge polls at 60 Hz.

- idle: `python3 -m slif1dash --game acc` as a program, the pages there but
  the counter standing still; and with no pages at all (a game not started).
- live: the same program while the writer runs at 60 Hz.
- latency: the real loop, reader, policy and board in this process; from
  the writer's stamp to show_me's return, for every report written at once
  (the 100/s cap holds none back at 60 Hz).

CPU shares come from the kernel's account of the bridge's CPU time.
"""
import argparse
import ctypes
import os
import struct
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)

from slif1dash import config, loop, poll, shm  # noqa: E402
from slif1dash.board import Board  # noqa: E402
from tools.vslif1 import device  # noqa: E402

NAMES = ("acpmf_physics", "acpmf_graphics", "acpmf_static")
STAMP = 56

WRITER = r"""
import mmap, os, struct, sys, time
folder, rate, seconds = sys.argv[1], float(sys.argv[2]), float(sys.argv[3])
maps = []
for name in ("acpmf_physics", "acpmf_graphics", "acpmf_static"):
    fd = os.open(os.path.join(folder, name), os.O_RDWR)
    maps.append(mmap.mmap(fd, 2048))
physics, graphics, static = maps
struct.pack_into("<i", graphics, 4, 2)          # live
struct.pack_into("<i", graphics, 252, 20)       # ACC: cars on track
struct.pack_into("<i", static, 412, 8000)       # maxRpm
start = time.monotonic()
n = 0
while True:
    due = start + n / rate
    if due - start >= seconds:
        break
    left = due - time.monotonic()
    if left > 0:
        time.sleep(left)
    n += 1
    struct.pack_into("<i", physics, 16, 2 + n % 5)                  # gear
    struct.pack_into("<i", physics, 20, 4000 + (n * 37) % 4000)     # rpms
    struct.pack_into("<f", physics, 28, 100.0 + n % 50)             # speedKmh
    struct.pack_into("<d", physics, 56, time.monotonic())           # the stamp
    struct.pack_into("<i", physics, 0, n)                            # packetId, last
    struct.pack_into("<i", graphics, 0, n)
"""


def make_pages(folder):
    for name in NAMES:
        with open(os.path.join(folder, name), "wb") as f:
            f.write(bytes(2048))


def writer(folder, rate, seconds):
    return subprocess.Popen([sys.executable, "-c", WRITER, folder, str(rate), str(seconds)],
                            env={k: v for k, v in os.environ.items() if k != "LD_PRELOAD"})


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))] if ordered else float("nan")


def cpu_share(tmp, folder, seconds, live, game="acc"):
    bed = device.make_testbed([device.SliF1()])
    reader = device.ReportReader(bed, device.node_path(0))
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([ROOT] + [os.path.abspath(p) for p in env.get(
        "PYTHONPATH", "").split(os.pathsep) if p])
    libc = ctypes.CDLL(None)
    libc.getenv.restype = ctypes.c_char_p
    env["UMOCKDEV_DIR"] = os.fsdecode(libc.getenv(b"UMOCKDEV_DIR"))
    env["XDG_DATA_HOME"] = tmp
    env["XDG_RUNTIME_DIR"] = tmp
    command = [sys.executable, "-m", "slif1dash", "--game", game]
    command += ["--shm-dir", folder] if game == "acc" else ["--listen", "127.0.0.1:0"]
    bridge = subprocess.Popen(command, env=env, cwd=tmp,
                              stderr=subprocess.PIPE, universal_newlines=True)
    reader.wait_for(1, timeout=10)
    game = writer(folder, 60, seconds + 3) if live else None
    time.sleep(1.5)   # past start-up

    def cpu():
        with open("/proc/%d/schedstat" % bridge.pid) as stat:
            return int(stat.read().split()[0]) / 1e9

    before, start = cpu(), time.monotonic()
    time.sleep(seconds)
    used, elapsed = cpu() - before, time.monotonic() - start
    if game is not None:
        game.wait()
    bridge.terminate()
    _, err = bridge.communicate()
    reports = len(reader.reports())
    reader.close()
    if bridge.returncode != 0:
        sys.stderr.write(err)
    return used / elapsed, reports


def latency(folder, seconds, tmp):
    bed = device.make_testbed([device.SliF1()])
    reader = device.ReportReader(bed, device.node_path(0))
    board = Board()
    bridge = loop.Bridge(config.defaults(), ["acc"], board,
                         config.Redlines(os.path.join(tmp, "redlines.json")))
    source = poll.ShmSource(poll.Poller("acc", shm.opener(folder)), bridge)
    stamps = {}
    delays = []
    receive = bridge.receive

    def stamped(payload, port, arrival, game=None):
        stamps[arrival] = struct.unpack_from("<d", payload, STAMP)[0]
        receive(payload, port, arrival, game)

    def trace(arrival, written):
        stamp = stamps.pop(arrival, None)
        if stamp is not None and stamp > 0:
            delays.append(written - stamp)

    bridge.receive = stamped
    bridge.trace = trace
    stop = loop.Stop()
    game = writer(folder, 60, seconds)
    watcher = threading.Thread(target=lambda: (game.wait(), time.sleep(0.3), stop()))
    watcher.start()
    loop.serve(bridge, [source], stop)
    watcher.join()
    bridge.close()
    source.close()
    reader.close()
    return delays


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=30.0)
    args = parser.parse_args()
    if not device.in_mock_environment():
        sys.exit("run me under umockdev-wrapper")
    tmp = tempfile.mkdtemp(prefix="shm-bench-")
    folder = os.path.join(tmp, "shm")
    os.mkdir(folder)

    share, _ = cpu_share(tmp, folder, args.seconds, live=False, game="outgauge")
    print("for comparison, a UDP game, no data:  %.3f%% of one core" % (share * 100))
    share, _ = cpu_share(tmp, folder, args.seconds, live=False)
    print("no maps (looked for once a second):   %.3f%% of one core" % (share * 100))
    make_pages(folder)
    writer(folder, 60, 0.1).wait()     # one write: a game that then stands still
    share, _ = cpu_share(tmp, folder, args.seconds, live=False)
    print("idle game, polled at 60 Hz:           %.3f%% of one core" % (share * 100))
    share, reports = cpu_share(tmp, folder, args.seconds, live=True)
    print("live game, 60 Hz writes, 60 Hz polls: %.3f%% of one core (%d reports)"
          % (share * 100, reports))
    delays = [d * 1e3 for d in latency(folder, args.seconds, tmp)]
    print("counter moved to report written, %d reports, ms: p50 %.3f, p99 %.3f, max %.3f "
          "(target p99: one poll period + 1 ms = %.3f)"
          % (len(delays), percentile(delays, 0.5), percentile(delays, 0.99), max(delays),
             1000 / 60 + 1))


if __name__ == "__main__":
    main()
