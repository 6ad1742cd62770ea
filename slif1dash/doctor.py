"""python3 -m slif1dash doctor: what stands between this user and the board
or the telemetry ports.

Lists every hidraw node with the SLI-F1's ids and whether this user can
open it (if not: permission, pointing to the udev rule, or busy), then
whether each telemetry port is already held by another program.
"""

import argparse
import errno
import os
import socket
import sys
from typing import Dict, List, Optional, Tuple

from . import config
from .board import slif1_nodes

RULE_NAME = "70-slif1.rules"


def _rule_hint() -> str:
    source = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                          "udev", RULE_NAME)
    where = source if os.path.isfile(source) else "the project's udev/%s" % RULE_NAME
    return ("install the udev rule: copy %s to /etc/udev/rules.d/, run "
            "'udevadm control --reload' as root and replug the board" % where)


def explain_open_error(error: OSError) -> str:
    """Why a node cannot be opened, and what to do about it."""
    if error.errno in (errno.EACCES, errno.EPERM):
        return "permission denied: " + _rule_hint()
    if error.errno == errno.EBUSY:
        return "busy: another program holds it"
    if error.errno in (errno.ENOENT, errno.ENODEV, errno.ENXIO):
        return "the node went away (unplugged?)"
    return error.strerror or str(error)


def _holders(targets: Dict[str, str]) -> Dict[str, List[str]]:
    """{target: ["pid (name)", ...]} for the processes with a descriptor on
    one of the targets (link texts such as /dev/hidraw0 or socket:[123]).
    Only processes this user may look into are seen."""
    found = {}  # type: Dict[str, List[str]]
    try:
        pids = [p for p in os.listdir("/proc") if p.isdigit()]
    except OSError:
        return found
    me = str(os.getpid())
    for pid in pids:
        if pid == me:
            continue
        folder = os.path.join("/proc", pid, "fd")
        try:
            links = {os.readlink(os.path.join(folder, fd)) for fd in os.listdir(folder)}
        except OSError:
            continue
        for link in links & set(targets):
            try:
                with open(os.path.join("/proc", pid, "comm")) as comm:
                    name = comm.read().strip()
            except OSError:
                name = "?"
            found.setdefault(targets[link], []).append("%s (%s)" % (pid, name))
    return found


def check_nodes() -> List[Tuple[str, bool, str]]:
    """(node, usable, what was found) for every SLI-F1 node."""
    results = []
    nodes = sorted(slif1_nodes(), key=lambda n: (len(n), n))
    holders = _holders({node: node for node in nodes}) if nodes else {}
    for node in nodes:
        try:
            fd = os.open(node, os.O_RDWR | os.O_NONBLOCK)
        except OSError as error:
            results.append((node, False, explain_open_error(error)))
            continue
        os.close(fd)
        if node in holders:
            results.append((node, False, "busy: also open in %s" % ", ".join(holders[node])))
        else:
            results.append((node, True, "can be opened"))
    return results


def _socket_inodes(port: int) -> Dict[str, str]:
    """{"socket:[inode]": port text} for UDP sockets bound to port (Linux)."""
    inodes = {}
    for table in ("/proc/net/udp", "/proc/net/udp6"):
        try:
            with open(table) as lines:
                next(lines, None)
                for line in lines:
                    fields = line.split()
                    if len(fields) > 9 and int(fields[1].rsplit(":", 1)[1], 16) == port:
                        inodes["socket:[%s]" % fields[9]] = str(port)
        except (OSError, ValueError, IndexError):
            continue
    return inodes


def check_port(host: str, port: int) -> Tuple[bool, str]:
    """(free, what was found) for a UDP address the bridge would listen on."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    try:
        with socket.socket(family, socket.SOCK_DGRAM) as sock:
            sock.bind((host, port))
    except OSError as error:
        if error.errno == errno.EADDRINUSE:
            holders = _holders(_socket_inodes(port)).get(str(port))
            who = " by %s" % ", ".join(holders) if holders else ""
            return False, "held%s: another program receives there" % who
        if error.errno in (errno.EACCES, errno.EPERM):
            return False, "not allowed for this user (ports below 1024 need privileges)"
        return False, error.strerror or str(error)
    return True, "free"


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(prog="slif1dash doctor",
                                     description="Checks the SLI-F1 boards and the telemetry "
                                                 "ports for this user.")
    parser.add_argument("--config", metavar="FILE", help="a TOML settings file")
    args = parser.parse_args(argv)
    try:
        settings = config.load(args.config)
    except config.ConfigError as error:
        print("slif1dash doctor: %s" % error, file=sys.stderr)
        return 1
    problems = 0

    print("SLI-F1 boards (hidraw nodes with ids 1DD2:1110):")
    if not sys.platform.startswith("linux"):
        print("  not listed on this system; the bridge looks for the board itself")
    else:
        nodes = check_nodes()
        if not nodes:
            problems += 1
            print("  none plugged in")
        for node, usable, text in nodes:
            problems += not usable
            print("  %s: %s" % (node, text))

    print("Telemetry ports (UDP):")
    seen = set()
    for name in sorted(settings.enabled):
        host, port = settings.address(name)
        if (host, port) in seen:
            print("  %-12s %s:%d  the same port as another game" % (name, host, port))
            continue
        seen.add((host, port))
        free, text = check_port(host, port)
        problems += not free
        print("  %-12s %s:%d  %s" % (name, host, port, text))
    if problems:
        print("%d problem%s found." % (problems, "" if problems == 1 else "s"))
    else:
        print("No problem found.")
    return 1 if problems else 0
