"""Gran Turismo 7 through the bridge at the console's 60 packets a second,
decryption included: time from a packet's arrival to the report it causes,
and the bridge's CPU share, with PyCryptodome's Salsa20 and with the pure
Python one.

Run under umockdev-wrapper with the built module on PYTHONPATH:

    PYTHONPATH=build/site umockdev-wrapper /usr/bin/python3 bench/gt7_bridge.py

A stand-in console (its own process) answers the bridge's heartbeats with
encrypted packets at 60 Hz: an rpm sweep through the alert range, a
changing speed and gear, a new seed for every packet, so that nearly every
packet changes the display and every one is decrypted afresh. The latency
runs the real loop, source, parser, policy and board in this process; the
CPU share is that of `python3 -m slif1dash --game gt7` as a program, from
the kernel's account of its CPU time.
"""
import argparse
import os
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)

from slif1dash import config, loop, peers  # noqa: E402
from slif1dash.board import Board  # noqa: E402
from slif1dash.games import _salsa20  # noqa: E402
from tools.vslif1 import device  # noqa: E402

CONSOLE = r"""
import socket, sys, time
sys.path.insert(0, sys.argv[2])
from slif1dash.games import synth
seconds = float(sys.argv[1])
sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sock.bind(("127.0.0.1", 0))
print(sock.getsockname()[1], flush=True)
_, asker = sock.recvfrom(16)
sock.setblocking(False)
start = time.monotonic()
for n in range(int(seconds * 60)):
    # A plain sleep, never a spin: the bench must not take the bridge's core.
    left = start + n / 60.0 - time.monotonic()
    if left > 0:
        time.sleep(left)
    try:
        while True:
            _, asker = sock.recvfrom(16)  # the later heartbeats
    except BlockingIOError:
        pass
    sock.sendto(synth.gt7(seed=(n * 2654435761) & 0xFFFFFFFF, rpm=5000.0 + (n * 37) % 3000,
                          speed=10.0 + (n % 500) * 0.1, packet_id=n + 1, gears=2 + n % 5,
                          min_alert_rpm=6000, max_alert_rpm=7800, flags=1, car_code=3280),
                asker)
"""


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))] if ordered else float("nan")


def console(seconds, env=None):
    """The stand-in console's process and the port it listens on."""
    process = subprocess.Popen([sys.executable, "-c", CONSOLE, str(seconds), ROOT],
                               stdout=subprocess.PIPE, universal_newlines=True,
                               env=env or {k: v for k, v in os.environ.items()
                                           if k != "LD_PRELOAD"})
    return process, int(process.stdout.readline())


def latency(seconds, pure):
    """(arrival to write, CPU time in the bridge) in seconds for each report
    written at once, and the number of packets received."""
    bed = device.make_testbed([device.SliF1()])
    reader = device.ReportReader(bed, device.node_path(0))
    board = Board()
    settings = config.defaults()
    chosen = _salsa20.keystream
    if pure:
        _salsa20.keystream = _salsa20.pure_keystream
    process, port = console(seconds)
    settings = config.validate(settings, {"games": {"gt7": {
        "console": "127.0.0.1:%d" % port, "listen": "127.0.0.1:0"}}})
    bridge = loop.Bridge(settings, ["gt7"], board)
    address = peers.peer_address("gt7", "127.0.0.1", settings)
    source = peers.open_source("gt7", "127.0.0.1", 0, settings, address)
    written = []
    receive = bridge.receive
    inside = [None]

    def timed(datagram, port_, arrival, game=None):
        inside[0] = time.thread_time()
        receive(datagram, port_, arrival, game)
        inside[0] = None

    def trace(arrival, at):
        if inside[0] is not None:
            written.append((at - arrival, time.thread_time() - inside[0]))

    bridge.receive = timed
    bridge.trace = trace
    stop = loop.Stop()
    watcher = threading.Thread(target=lambda: (process.wait(), time.sleep(0.3), stop()))
    watcher.start()
    try:
        loop.serve(bridge, [source], stop)
    finally:
        _salsa20.keystream = chosen
    watcher.join()
    bridge.close()
    source.close()
    reader.close()
    return written, bridge.received


def cpu_share(seconds, tmp, pure):
    bed = device.make_testbed([device.SliF1()])
    reader = device.ReportReader(bed, device.node_path(0))
    env = dict(os.environ)
    paths = [ROOT] + [os.path.abspath(p) for p in env.get("PYTHONPATH", "").split(os.pathsep) if p]
    if pure:
        # The library hidden from the bridge: its import fails as when it is
        # not installed.
        hidden = os.path.join(tmp, "no-library")
        for name in ("Cryptodome", "Crypto"):
            os.makedirs(os.path.join(hidden, name), exist_ok=True)
            with open(os.path.join(hidden, name, "__init__.py"), "w") as stub:
                stub.write("raise ImportError('hidden for the benchmark')\n")
        paths.insert(0, hidden)
    env["PYTHONPATH"] = os.pathsep.join(paths)
    import ctypes
    libc = ctypes.CDLL(None)
    libc.getenv.restype = ctypes.c_char_p
    env["UMOCKDEV_DIR"] = os.fsdecode(libc.getenv(b"UMOCKDEV_DIR"))
    env["XDG_DATA_HOME"] = tmp
    env["XDG_RUNTIME_DIR"] = tmp
    process, port = console(seconds + 3)
    bridge = subprocess.Popen([sys.executable, "-m", "slif1dash", "--game", "gt7", "--console",
                               "127.0.0.1:%d" % port, "--listen", "127.0.0.1:0"],
                              env=env, cwd=tmp, stderr=subprocess.PIPE, universal_newlines=True)
    reader.wait_for(2, timeout=10)
    time.sleep(1.0)   # past start-up and the first reports

    def cpu():
        with open("/proc/%d/schedstat" % bridge.pid) as stat:
            return int(stat.read().split()[0]) / 1e9

    before, start = cpu(), time.monotonic()
    time.sleep(seconds)
    used, elapsed = cpu() - before, time.monotonic() - start
    process.wait()
    bridge.terminate()
    _, err = bridge.communicate()
    reports = len(reader.reports())
    reader.close()
    if bridge.returncode != 0 or reports < 10:
        sys.stderr.write(err)
    return used / elapsed, reports


def parse_cost(pure):
    """The parser's time for one packet, decryption included, in seconds:
    the best of several runs, which a busy machine disturbs least."""
    import timeit
    from slif1dash import model
    from slif1dash.games import gt7, synth
    packet = synth.gt7(seed=0xC0FFEE, rpm=6500.0, speed=40.0, packet_id=1000, lap_count=2,
                       gears=0x34, min_alert_rpm=6000, max_alert_rpm=7800, car_code=3280)
    before = model.Telemetry(game="gt7", sequence=999.0, lap_number=2, lap_time_current=10.0)
    chosen = _salsa20.keystream
    if pure:
        _salsa20.keystream = _salsa20.pure_keystream
    try:
        runs = timeit.repeat(lambda: gt7.parse(packet, before), number=500, repeat=20)
    finally:
        _salsa20.keystream = chosen
    return min(runs) / 500


class _KeptImages:
    """A board that keeps the images it is shown and writes nothing."""

    def __init__(self):
        self.images = []

    def show(self, image, now):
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
        pass


def work_cost(game, pure=False, count=600):
    """The bridge's own CPU time per packet in seconds: parse (decryption
    included), model, display policy and image, the board's write left out;
    the best of several runs over a minute of the game's packets, GT7's as
    the stand-in console sends them, OutGauge's with the same changes."""
    from slif1dash.games import synth
    if game == "gt7":
        port = 33740
        packets = [synth.gt7(seed=(n * 2654435761) & 0xFFFFFFFF, rpm=5000.0 + (n * 37) % 3000,
                             speed=10.0 + (n % 500) * 0.1, packet_id=n + 1, gears=2 + n % 5,
                             min_alert_rpm=6000, max_alert_rpm=7800, flags=1, car_code=3280)
                   for n in range(count)]
    else:
        port = 4444
        packets = [synth.outgauge(time=n * 16, gear=2 + n % 5, rpm=5000.0 + (n * 37) % 3000,
                                  speed=10.0 + (n % 500) * 0.1) for n in range(count)]
    chosen = _salsa20.keystream
    if pure:
        _salsa20.keystream = _salsa20.pure_keystream
    best = float("inf")
    try:
        for _ in range(10):
            bridge = loop.Bridge(config.defaults(), [game], _KeptImages(),
                                 config.Redlines(None), clock=lambda: 0.0)
            start = time.process_time()
            for n, packet in enumerate(packets):
                bridge.receive(packet, port, 1.0 + n / 60.0, game)
            best = min(best, (time.process_time() - start) / count)
    finally:
        _salsa20.keystream = chosen
    return best


def latency_apart(seconds, pure):
    """latency() in a process of its own: each run takes the module afresh."""
    import json
    # Its own runtime folder: its own instance marker and board lock, apart
    # from any other bridge on this machine.
    env = dict(os.environ, XDG_RUNTIME_DIR=tempfile.mkdtemp(prefix="gt7-bench-run-"))
    result = subprocess.run([sys.executable, os.path.abspath(__file__), "--seconds", str(seconds),
                             "--latency-only", "pure" if pure else "library"],
                            stdout=subprocess.PIPE, universal_newlines=True, check=True, env=env)
    found = json.loads(result.stdout.strip().splitlines()[-1])
    return [tuple(row) for row in found["written"]], found["received"]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=30.0,
                        help="length of each latency run and of each CPU measurement")
    parser.add_argument("--latency-only", choices=("pure", "library"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if not device.in_mock_environment():
        sys.exit("run me under umockdev-wrapper")
    if args.latency_only:
        import json
        written, received = latency(args.seconds, args.latency_only == "pure")
        print(json.dumps({"written": written, "received": received}))
        return
    tmp = tempfile.mkdtemp(prefix="gt7-bench-")
    print("GT7 at 60 packets/s. Reports written at once, in ms: from the packet's arrival "
          "to the write; the bridge's CPU time for the packet (decryption included). CPU "
          "share: the bridge as a program. parse: the parser alone per packet, in ms, best "
          "of 20 runs. work: the bridge's CPU time per packet without the board's write, "
          "in ms, best of 10 runs.")
    print("%-13s %7s %7s %7s %8s %8s %10s %8s %8s %8s" % (
        "Salsa20", "written", "p50", "p99", "cpu p50", "cpu p99", "CPU share", "reports",
        "parse", "work"))
    backends = [("pure Python", True)]
    if _salsa20.BACKEND != "pure Python":
        backends.insert(0, (_salsa20.BACKEND, False))
    loads = [os.getloadavg()[0]]
    for name, pure in backends:
        written, received = latency_apart(args.seconds, pure)
        wall = [w * 1e3 for w, _ in written]
        cpu = [c * 1e3 for _, c in written]
        share, reports = cpu_share(args.seconds, tmp, pure)
        print("%-13s %7d %7.3f %7.3f %8.3f %8.3f %9.2f%% %8d %8.3f %8.3f" % (
            name, len(written), percentile(wall, 0.5), percentile(wall, 0.99),
            percentile(cpu, 0.5), percentile(cpu, 0.99), share * 100, reports,
            parse_cost(pure) * 1e3, work_cost("gt7", pure) * 1e3))
        if received < args.seconds * 60 * 0.95:
            print("  (%d packets received of %d sent)" % (received, int(args.seconds * 60)))
        loads.append(os.getloadavg()[0])
    print("OutGauge's work per datagram, for comparison: %.3f ms" % (work_cost("outgauge") * 1e3))
    # Other processes' share of the cores shows in every figure above.
    print("load average over the runs: %.1f to %.1f" % (min(loads), max(loads)))


if __name__ == "__main__":
    main()
