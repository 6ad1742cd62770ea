"""What the web page (--ui) costs the bridge at 60 Hz: its CPU share and the
time from a datagram to its report, without the page and with pages open.

Run under umockdev-wrapper with the built module on PYTHONPATH:

    PYTHONPATH=build/site umockdev-wrapper /usr/bin/python3 bench/ui_cost.py

The two are measured in turns, round after round, so that whatever else the
machine does falls on both alike. The pages run in a process of their own:
each loads what a browser loads (the page, its script and style, the
settings, the doctor's findings), then reads the event stream throughout.
The measurements are bench/bridge_latency.py's.
"""
import argparse
import os
import statistics
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import bridge_latency as bench  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--pages", type=int, default=5)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--count", type=int, default=3000, help="datagrams per latency run")
    parser.add_argument("--cpu-seconds", type=float, default=20.0)
    args = parser.parse_args()
    if not bench.device.in_mock_environment():
        sys.exit("run me under umockdev-wrapper")
    tmp = tempfile.mkdtemp(prefix="ui-bench-")
    # This process's board and instance locks apart from every other bridge
    # on the machine (tests running beside it use the same identities).
    own = os.path.join(tmp, "self")
    os.mkdir(own, 0o700)
    os.environ["XDG_RUNTIME_DIR"] = own
    runs = (("no page", None), ("%d pages" % args.pages, args.pages))
    shares = {label: [] for label, _ in runs}
    times = {label: [] for label, _ in runs}
    for round_ in range(args.rounds):
        for label, pages in runs:
            share, _ = bench.cpu_share(args.cpu_seconds, tmp, pages)
            immediate, _, _ = bench.latency(60, args.count, tmp, pages)
            shares[label].append(share * 100)
            times[label].extend(immediate)
            p99 = bench.percentile([row[0] * 1e3 for row in immediate], 0.99)
            print("round %d, %-8s CPU %.2f%% of one core, p99 from arrival %.3f ms"
                  % (round_ + 1, label, share * 100, p99), flush=True)
    print()
    print("%-8s %10s %10s %10s %10s %10s" % ("", "CPU mean", "CPU max", "p50 ms", "p99 ms",
                                             "cpu p99"))
    for label, _ in runs:
        column = [[row[i] * 1e3 for row in times[label]] for i in range(3)]
        print("%-8s %9.2f%% %9.2f%% %10.3f %10.3f %10.3f" % (
            label, statistics.mean(shares[label]), max(shares[label]),
            bench.percentile(column[0], 0.5), bench.percentile(column[0], 0.99),
            bench.percentile(column[2], 0.99)))
    print("state events the pages read per run: %s" % ", ".join(map(str, bench.EVENTS_READ)))


if __name__ == "__main__":
    main()
