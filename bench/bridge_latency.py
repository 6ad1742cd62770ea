"""Time from a datagram's arrival to the report it causes, and the bridge's
CPU share, on the virtual SLI-F1.

Run under umockdev-wrapper with the built module on PYTHONPATH:

    PYTHONPATH=build/site umockdev-wrapper /usr/bin/python3 bench/bridge_latency.py

A sender process streams OutGauge datagrams over loopback UDP at 60 Hz and at
360 Hz, each stamped with its send time (CLOCK_MONOTONIC, shared by the
processes), an rpm sweep and a changing speed so that nearly every datagram
changes the display. The bridge runs the real loop, policy and board; a
report's time is when show_me returned. Reports the report rate holds back
(at most 100 a second) are shown apart: their wait is the rate's, not the
bridge's work. The CPU share is that of `python3 -m slif1dash` as a program
over 30 s at 60 Hz, from the kernel's account of its CPU time.
"""
import argparse
import os
import socket
import struct
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)

from slif1dash import config, loop  # noqa: E402
from slif1dash.board import Board  # noqa: E402
from tools.vslif1 import device  # noqa: E402

STAMP_OFFSET = 60  # Display1: the parser does not read it

SENDER = r"""
import socket, struct, sys, time
sys.path.insert(0, sys.argv[4])
from slif1dash.games import synth
port, rate, count = int(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3])
sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
start = time.monotonic() + 0.2
for n in range(count):
    # A plain sleep, never a spin: a spinning sender would take a core from
    # the bridge on a small machine and measure itself.
    left = start + n / rate - time.monotonic()
    if left > 0:
        time.sleep(left)
    packet = bytearray(synth.outgauge(car="BEN", gear=2 + n % 5, speed=10.0 + (n % 500) * 0.1,
                                      rpm=1000.0 + (n * 37) % 6000))
    struct.pack_into("<d", packet, 60, time.monotonic())
    sock.sendto(bytes(packet), ("127.0.0.1", port))
"""


# Pages open on the bridge's web page (--ui), in a process of their own: each
# loads what a browser loads, then reads the event stream until told to stop.
PAGES = r"""
import socket, sys, threading
host, port, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
events = []
def get(path):
    sock = socket.create_connection((host, port))
    sock.sendall(("GET %s HTTP/1.1\r\nHost: %s:%d\r\nConnection: close\r\n\r\n"
                  % (path, host, port)).encode())
    while True:
        data = sock.recv(65536)
        if not data:
            return
        events.append(data.count(b"event: state"))
def page():
    for path in ("/", "/app.js", "/style.css", "/api/settings", "/api/doctor"):
        get(path)
    get("/api/events")
for _ in range(count):
    threading.Thread(target=page, daemon=True).start()
sys.stdin.read()
print(sum(events), flush=True)
"""


def open_pages(host, port, count):
    return subprocess.Popen([sys.executable, "-c", PAGES, host, str(port), str(count)],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            env={k: v for k, v in os.environ.items() if k != "LD_PRELOAD"})


EVENTS_READ = []  # per run with pages open: the state events they read


def close_pages(process):
    process.stdin.close()
    out = process.stdout.read()
    process.wait()
    EVENTS_READ.append(int(out or 0))


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))] if ordered else float("nan")


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def sender(port, rate, count):
    return subprocess.Popen([sys.executable, "-c", SENDER, str(port), str(rate), str(count), ROOT],
                            env={k: v for k, v in os.environ.items() if k != "LD_PRELOAD"})


def latency(rate, count, tmp, pages=None):
    """Reports written at once and held back, as (from arrival, from sending) in
    seconds, and the number of datagrams received. pages: serve the web page
    with this many pages open."""
    bed = device.make_testbed([device.SliF1()])
    reader = device.ReportReader(bed, device.node_path(0))
    board = Board()
    settings = config.defaults()
    bridge = loop.Bridge(settings, ["outgauge"], board,
                         config.Redlines(os.path.join(tmp, "redlines-%d.json" % rate)))
    # A known redline keeps the rpm LEDs moving from the first datagram.
    bridge.redlines.learn("outgauge/BEN", 7000.0)
    port = free_port()
    sockets = loop.open_sockets([("127.0.0.1", port, "outgauge")])
    stamps = {}
    immediate, held = [], []
    receive = bridge.receive

    inside = [None]

    def stamped(datagram, port_, arrival, game=None):
        if len(datagram) >= STAMP_OFFSET + 8:
            stamps[arrival] = struct.unpack_from("<d", datagram, STAMP_OFFSET)[0]
        inside[0] = time.thread_time()
        receive(datagram, port_, arrival, game)
        inside[0] = None

    def trace(arrival, written):
        sent = stamps.pop(arrival, None)
        if sent is None:
            return
        # Written while its own datagram was handled, or later, once the
        # report rate allowed. The CPU time tells the bridge's own work from
        # the time other processes had the core.
        if inside[0] is not None:
            immediate.append((written - arrival, written - sent, time.thread_time() - inside[0]))
        else:
            held.append((written - arrival, written - sent, 0.0))

    bridge.receive = stamped
    bridge.trace = trace
    served = readers = None
    if pages is not None:
        from slif1dash import ui
        bridge.link = ui.Link()
        served = ui.start(bridge.link, settings, None, "127.0.0.1", 0)
        readers = open_pages("127.0.0.1", served.port, pages) if pages else None
    stop = loop.Stop()
    process = sender(port, rate, count)
    watcher = threading.Thread(target=lambda: (process.wait(), time.sleep(0.3), stop()))
    watcher.start()
    sources = [loop.UdpSource(sock) for sock, _ in sockets]
    loop.serve(bridge, sources, stop)
    watcher.join()
    if readers is not None:
        close_pages(readers)
    if served is not None:
        served.close()
    bridge.close()
    for source in sources:
        source.close()
    reader.close()
    return immediate, held, bridge.received


def cpu_share(seconds, tmp, pages=None):
    bed = device.make_testbed([device.SliF1()])
    reader = device.ReportReader(bed, device.node_path(0))
    port = free_port()
    env = dict(os.environ)
    # Absolute: the bridge runs in another folder.
    env["PYTHONPATH"] = os.pathsep.join([ROOT] + [os.path.abspath(p) for p in env.get(
        "PYTHONPATH", "").split(os.pathsep) if p])
    # The testbed's folder reaches children only through the C environment.
    import ctypes
    libc = ctypes.CDLL(None)
    libc.getenv.restype = ctypes.c_char_p
    env["UMOCKDEV_DIR"] = os.fsdecode(libc.getenv(b"UMOCKDEV_DIR"))
    env["XDG_DATA_HOME"] = tmp
    env["XDG_RUNTIME_DIR"] = tmp  # its own instance marker: this process has the module too
    command = [sys.executable, "-m", "slif1dash", "--game", "outgauge",
               "--listen", "127.0.0.1:%d" % port]
    if pages is not None:
        command += ["--ui", "127.0.0.1:0"]
    bridge = subprocess.Popen(command, env=env, cwd=tmp,
                              stderr=subprocess.PIPE, universal_newlines=True)
    readers = None
    if pages is not None:
        line = ""
        while "the page is at" not in line:
            line = bridge.stderr.readline()
            if not line:
                sys.exit("the bridge served no page")
        if pages:
            readers = open_pages("127.0.0.1", int(line.rsplit(":", 1)[1].strip(" /\n")), pages)
    reader.wait_for(1, timeout=10)
    count = int(seconds * 60) + 120
    process = sender(port, 60, count)
    time.sleep(1.2)   # past start-up and the first reports

    def cpu():
        with open("/proc/%d/schedstat" % bridge.pid) as stat:
            return int(stat.read().split()[0]) / 1e9

    before, start = cpu(), time.monotonic()
    time.sleep(seconds)
    used, elapsed = cpu() - before, time.monotonic() - start
    process.wait()
    if readers is not None:
        close_pages(readers)
    bridge.terminate()
    _, err = bridge.communicate()
    reports = len(reader.reports())
    reader.close()
    if bridge.returncode != 0 or not reports:
        sys.stderr.write(err)
    return used / elapsed, reports


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--count", type=int, default=10000)
    parser.add_argument("--cpu-seconds", type=float, default=30.0)
    args = parser.parse_args()
    if not device.in_mock_environment():
        sys.exit("run me under umockdev-wrapper")
    import tempfile
    tmp = tempfile.mkdtemp(prefix="bridge-bench-")
    print("Report write after the datagram, %d datagrams per rate, in ms: from its arrival "
          "in the bridge; from its sending (adds the loopback and the wake-up); the CPU "
          "time the bridge spent on it. held: reports the 100/s cap held back (from sending)."
          % args.count)
    print("%-7s %7s %7s %7s %8s %8s %8s %8s %6s %8s" % (
        "rate", "written", "p50", "p99", "sent p50", "sent p99", "cpu p50", "cpu p99",
        "held", "held p50"))
    for rate in (60, 360):
        immediate, held, received = latency(rate, args.count, tmp)
        column = [[row[i] * 1e3 for row in immediate] for i in range(3)]
        print("%-7s %7d %7.3f %7.3f %8.3f %8.3f %8.3f %8.3f %6d %8.3f" % (
            "%d Hz" % rate, len(immediate),
            percentile(column[0], 0.5), percentile(column[0], 0.99),
            percentile(column[1], 0.5), percentile(column[1], 0.99),
            percentile(column[2], 0.5), percentile(column[2], 0.99),
            len(held), percentile([row[1] * 1e3 for row in held], 0.5)))
        if received != args.count:
            print("  (%d of %d datagrams received)" % (received, args.count))
    share, reports = cpu_share(args.cpu_seconds, tmp)
    print("CPU share at 60 Hz: %.2f%% of one core (%d reports)" % (share * 100, reports))


if __name__ == "__main__":
    main()
