"""python3 -m slif1dash doctor: what stands between this user and the board
or the telemetry, each problem marked as one with its next step.

The boards: on Linux every hidraw node with the SLI-F1's ids, its identity
and firmware, and whether this user can open it (if not: permission, busy
in another program, gone); none at all says what to check. Elsewhere the
module itself is asked for a board. The ports: whether each enabled game's
UDP port is held by another program; a port that several games share is
explained, not counted. A running bridge (the service, say) holding the
board or a port is how it should be, not a problem. The shared memory of the games read from it: each
map or file, its size against the game's structure (a file too small is a
problem, with its likely cause), zeroed or holding data, and what the
game's reader makes of it. A game read another way is checked by its
registry entry's ``doctor`` callable when it has one: it returns a Finding,
or None when there is nothing to say.
"""

import argparse
import errno
import os
import socket
import sys
from typing import Callable, Dict, List, NamedTuple, Optional, Sequence, Tuple

from . import config, games
from .board import PRODUCT_ID, VENDOR_ID, slif1_nodes

IDS = "%04x:%04x" % (VENDOR_ID, PRODUCT_ID)
IDENTITY = "KVE100221%s964"
USB_DEVICES = "/sys/bus/usb/devices"
INSTALL_RULES = "slif1dash udev-rules | sudo sh"


class Finding(NamedTuple):
    """One line of the report; a problem comes with what to do next."""
    subject: str
    text: str
    problem: bool = False
    next_step: str = ""


# -- the boards -------------------------------------------------------------------

def explain_open_error(error: OSError) -> Tuple[str, str]:
    """(what is wrong, what to do) for a node that cannot be opened."""
    if error.errno in (errno.EACCES, errno.EPERM):
        return ("permission denied: this user may not open it",
                "install the udev rules with '%s' and replug the board (no login seat: "
                "also 'sudo usermod -aG plugdev %s', then log in again)"
                % (INSTALL_RULES, _user()))
    if error.errno == errno.EBUSY:
        return ("busy: another program holds it",
                "close the other program that drives the board")
    if error.errno in (errno.ENOENT, errno.ENODEV, errno.ENXIO):
        return "it went away (unplugged?)", "plug the board back in and run the doctor again"
    return (error.strerror or str(error)), "replug the board; if it stays, look at 'dmesg'"


def _user() -> str:
    try:
        import getpass
        return getpass.getuser()
    except Exception:
        return "$USER"


class Holder(NamedTuple):
    """A process with the board or a port open."""
    pid: str
    name: str
    bridge: bool     # a slif1dash bridge: the board or the telemetry is in use as it should

    def __str__(self) -> str:
        return "%s (%s)" % (self.pid, self.name)


def runs_the_bridge(words: Sequence[str]) -> bool:
    """Whether a command line is slif1dash's: python -m slif1dash (as the
    service runs it), or the console script the install makes."""
    if any(os.path.basename(word) == "slif1dash" for word in words[:2]):
        return True
    return any(word == "-m" and following == "slif1dash"
               for word, following in zip(words, words[1:]))


def _command_line(pid: str) -> List[str]:
    try:
        with open(os.path.join("/proc", pid, "cmdline"), "rb") as f:
            return f.read().decode("utf-8", "replace").split("\0")
    except OSError:
        return []


def _holders(targets: Dict[str, str]) -> Dict[str, List[Holder]]:
    """{target: [Holder, ...]} for the processes with a descriptor on one of
    the targets (link texts such as /dev/hidraw0 or socket:[123]). Only
    processes this user may look into are seen."""
    found = {}  # type: Dict[str, List[Holder]]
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
            found.setdefault(targets[link], []).append(
                Holder(pid, name, runs_the_bridge(_command_line(pid))))
    return found


def _bridges(holders: Sequence[Holder]) -> str:
    return ", ".join("pid %s" % h.pid for h in holders if h.bridge)


def _attribute(folder: str, name: str) -> Optional[str]:
    try:
        with open(os.path.join(folder, name), "rb") as f:
            return f.read().decode("utf-8", "replace").strip()
    except OSError:
        return None


def describe_board(device: str) -> str:
    """The board's identity and firmware as the kernel publishes them (its
    USB device is two levels above the HID device); "" when unknown."""
    usb = os.path.dirname(os.path.dirname(device))
    facts = []
    serial = _attribute(usb, "serial")
    if serial:
        facts.append(IDENTITY % serial)
    release = _attribute(usb, "bcdDevice")
    try:
        number = int(release or "", 16)
        facts.append("firmware %x.%02x" % (number >> 8, number & 0xFF))
    except ValueError:
        pass
    return ", ".join(facts)


def _usb_without_node() -> List[str]:
    """USB devices with the SLI-F1's ids, for a board that has no hidraw node."""
    found = []
    usb_root = USB_DEVICES
    try:
        names = sorted(os.listdir(usb_root))
    except OSError:
        return found
    for name in names:
        folder = os.path.join(usb_root, name)
        if (_attribute(folder, "idVendor") or "").lower() == "%04x" % VENDOR_ID \
                and (_attribute(folder, "idProduct") or "").lower() == "%04x" % PRODUCT_ID:
            found.append(name)
    return found


def check_nodes() -> List[Finding]:
    """A finding for every SLI-F1 node, or one that says none is plugged in."""
    present = slif1_nodes()
    nodes = sorted(present, key=lambda n: (len(n), n))
    if not nodes:
        return [_none_plugged_in()]
    holders = _holders({node: node for node in nodes})
    findings = []
    for node in nodes:
        facts = describe_board(present[node])
        subject = "%s (%s)" % (node, facts) if facts else node
        try:
            fd = os.open(node, os.O_RDWR | os.O_NONBLOCK)
        except OSError as error:
            text, next_step = explain_open_error(error)
            findings.append(Finding(subject, text, True, next_step))
            continue
        os.close(fd)
        others = [str(h) for h in holders.get(node, ()) if not h.bridge]
        if others:
            findings.append(Finding(
                subject, "busy: also open in %s" % ", ".join(others), True,
                "close that program: the board takes one program at a time"))
        elif node in holders:
            findings.append(Finding(
                subject, "driven by a running slif1dash (%s): nothing to do; another bridge "
                         "would wait for it" % _bridges(holders[node])))
        else:
            findings.append(Finding(subject, "can be opened"))
    return findings


def _none_plugged_in() -> Finding:
    stray = _usb_without_node()
    if stray:
        return Finding("SLI-F1", "on USB (%s) but without a hidraw node" % ", ".join(stray),
                       True, "the kernel's HID driver did not take it: replug it; "
                       "'dmesg | tail' says why")
    return Finding("SLI-F1", "none plugged in", True,
                   "check the USB cable (one that carries data, not only power), plug the "
                   "board straight into the PC rather than through a hub, and see whether "
                   "'lsusb' lists ID %s" % IDS)


def check_module() -> List[Finding]:
    """Where no hidraw list exists: ask the module for the first board. One
    that a running bridge holds cannot be opened, and needs nothing done."""
    try:
        from .board import load_module
        kvslif1_lite = load_module()
    except ImportError as error:
        from .loadable import explain
        return [Finding("kvslif1_lite", "cannot be loaded (%s)" % explain(error), True,
                        "reinstall the wheel for this Python")]
    try:
        engine = kvslif1_lite.kvengine()
        if engine.init() is True:
            return [Finding(engine.get_device_info("device path") or "SLI-F1",
                            "%s, firmware %s: can be opened"
                            % (engine.get_device_info("serial number"),
                               engine.get_device_info("firmware")))]
    except Exception as error:
        return [Finding("SLI-F1", "the module failed: %s" % error, True,
                        "replug the board and run the doctor again")]
    from .board import held_boards
    driven = held_boards()
    if driven:
        return [Finding(identity, "driven by a running slif1dash (pid %d): nothing to do; "
                                  "another bridge would wait for it" % pid)
                for identity, pid in sorted(driven.items())]
    return [Finding("SLI-F1", "none could be opened (the module's report is above)", True,
                    "check the USB cable and that no other program drives the board; "
                    "replug it")]


# -- the ports --------------------------------------------------------------------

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
    """(usable, what was found) for a UDP address the bridge would listen on:
    free, or held by a running bridge, which receives the telemetry."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    try:
        with socket.socket(family, socket.SOCK_DGRAM) as sock:
            sock.bind((host, port))
    except OSError as error:
        if error.errno == errno.EADDRINUSE:
            holders = _holders(_socket_inodes(port)).get(str(port), [])
            if holders and all(h.bridge for h in holders):
                return True, "received by a running slif1dash (%s)" % _bridges(holders)
            who = " by %s" % ", ".join(str(h) for h in holders if not h.bridge) \
                if holders else ""
            return False, "held%s: another program receives there" % who
        if error.errno in (errno.EACCES, errno.EPERM):
            return False, "not allowed for this user (ports below 1024 need privileges)"
        return False, error.strerror or str(error)
    return True, "free"


def check_ports(settings, enabled: Sequence[str]) -> List[Finding]:
    """One finding per address the enabled games listen on."""
    by_address = {}  # type: Dict[Tuple[str, int], List[str]]
    findings = []
    for name in enabled:
        if name not in settings.listen:
            continue  # read another way: checked as a source of its own
        host, port = settings.address(name)
        if port == 0:
            findings.append(Finding(name, "asks the game for its telemetry from a free port "
                                          "of its own: nothing to check here"))
            continue
        by_address.setdefault((host, port), []).append(name)
    for (host, port), names in sorted(by_address.items(), key=lambda item: item[0][1]):
        subject = "%s %s:%d" % (", ".join(names), host, port)
        usable, text = check_port(host, port)
        if not usable:
            findings.append(Finding(subject, text, True, _port_next_step(names, port)))
            continue
        if len(names) > 1:
            text += ("; shared by %d games, which is fine: one socket receives them all and "
                     "the bridge tells their packets apart" % len(names))
        findings.append(Finding(subject, text))
    return findings


def _port_next_step(names: Sequence[str], port: int) -> str:
    if port < 1024:
        return "choose a port above 1023 with 'listen' under [games.%s]" % names[0]
    return ("close that program, or move the game: 'listen' under [games.%s] in the "
            "config file (or --listen HOST:PORT), and have the game send to the new port"
            % names[0])


def check_shared_memory(enabled: Sequence[str], folder: Optional[str]) -> List[Finding]:
    """The maps of the games read from shared memory: on Linux each file in
    the folder with its size against the structure's, zeroed or live; on
    Windows which maps exist. Then, per game, what its reader makes of them."""
    from . import shm
    from .games._shm import Gone, NoGame, Refused
    from .model import Skip
    open_map = shm.opener(folder)
    findings = []  # type: List[Finding]
    seen = set()  # type: set
    for name in enabled:
        entry = games.FORMATS.get(name)
        if entry is None or getattr(entry, "shared", None) is None:
            continue
        views = {}  # type: Dict[str, shm.View]
        for map_ in entry.shared.maps:
            view = open_map(map_.name)
            if view is not None:
                views[map_.name] = view
            if map_.name in seen:
                continue
            seen.add(map_.name)
            findings.append(_map_finding(map_, view))
        try:
            usable = {n: v for n, v in views.items()
                      if v.size() >= next(m.least for m in entry.shared.maps if m.name == n)}
            if not views:
                findings.append(Finding(name, "not running"))
            elif len(usable) == len(views):
                try:
                    if entry.shared.reader().take(usable) is None:
                        findings.append(Finding(name, "not running: the maps hold another "
                                                      "game's data, or cannot tell yet"))
                    else:
                        findings.append(Finding(name, "running"))
                except NoGame:
                    findings.append(Finding(name, "no game running (zeroed, or the game says "
                                                  "so)"))
                except Refused as refused:
                    findings.append(Finding(name, str(refused), True,
                                            "update slif1dash; docs/games/%s.md" % name))
                except (Skip, Gone) as reason:
                    findings.append(Finding(name, "not readable now (%s)" % reason))
        finally:
            for view in views.values():
                view.close()
    return findings


def _map_finding(map_, view) -> Finding:
    from . import poll, shm
    where = shm.file_name(map_.name)
    if view is None:
        return Finding(where, "not there (the game, or on Linux its bridge program, is not "
                              "running)")
    size = view.size()
    if size < map_.size:
        return Finding(where, poll.too_small(map_.name, size, map_.size, map_.least), True,
                       "update the bridge program or its preset for this game, or give it "
                       "the size %d" % map_.size)
    head = view.read(0, min(size, map_.size, 1 << 16))
    state = "zeroed" if not any(head) else "holds data"
    return Finding(where, "%d bytes (the game's structure: %d), %s" % (size, map_.size, state))


def check_other_sources(enabled: Sequence[str]) -> List[Finding]:
    """Games without a port: their registry entry's own check, when it has one."""
    findings = []
    for name in enabled:
        entry = games.FORMATS.get(name)
        if entry is None or isinstance(entry.port, int) \
                or getattr(entry, "shared", None) is not None:
            continue
        check = getattr(entry, "doctor", None)  # type: Optional[Callable[[], Optional[Finding]]]
        found = check() if callable(check) else None
        findings.append(found or Finding(name, "nothing to check before the game runs"))
    return findings


def check_asked(settings, enabled: Sequence[str]) -> List[Finding]:
    """Games that send only when asked: one request each, and whether it was answered."""
    from . import peers
    findings = []
    for name in enabled:
        entry = games.FORMATS.get(name)
        if entry is None or entry.peer is None:
            continue
        answered, text = peers.probe(name, settings)
        if answered is None:
            findings.append(Finding(name, text + ": left out unless given"))
        elif answered:
            findings.append(Finding(name, text))
        else:
            findings.append(Finding(name, text, True, "check the address (--%s, or '%s' under "
                                    "[games.%s]) and that the game runs; docs/games/%s.md"
                                    % (entry.peer.key, entry.peer.key, name, name)))
    return findings


# -- the report -------------------------------------------------------------------

MARK = "PROBLEM"


def report(sections: Sequence[Tuple[str, List[Finding]]], out=None) -> int:
    """Prints the sections; returns the number of problems."""
    out = out or sys.stdout
    problems = 0
    for title, findings in sections:
        if not findings:
            continue
        print(title, file=out)
        for finding in findings:
            if finding.problem:
                problems += 1
                print("  %s %s: %s" % (MARK, finding.subject, finding.text), file=out)
                if finding.next_step:
                    print("    next: %s" % finding.next_step, file=out)
            else:
                print("  %s: %s" % (finding.subject, finding.text), file=out)
    if problems:
        print("%d problem%s found (marked %s above, each with its next step)."
              % (problems, "" if problems == 1 else "s", MARK), file=out)
    else:
        print("No problem found.", file=out)
    return problems


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(prog="slif1dash doctor",
                                     description="Checks the SLI-F1 boards and the telemetry "
                                                 "sources for this user, and says what to do.")
    parser.add_argument("--config", metavar="FILE", help="a TOML settings file")
    config.add_peer_options(parser)
    parser.add_argument("--shm-dir", metavar="DIR", default=None,
                        help="where a Linux bridge program puts the shared-memory files "
                             "(default /dev/shm)")
    args = parser.parse_args(argv)
    try:
        settings = config.with_peer_options(config.load(args.config), args)
    except config.ConfigError as error:
        print("slif1dash doctor: %s" % error, file=sys.stderr)
        return 1
    enabled = sorted(settings.enabled)
    if sys.platform.startswith("linux"):
        boards = ("SLI-F1 boards (USB ids %s):" % IDS, check_nodes())
    else:
        boards = ("SLI-F1 board:", check_module())
    problems = report([
        boards,
        ("Telemetry ports (UDP):", check_ports(settings, enabled)),
        ("Shared memory%s:" % ("" if sys.platform == "win32" and args.shm_dir is None
                                else " (%s)" % (args.shm_dir or "/dev/shm")),
         check_shared_memory(enabled, args.shm_dir)),
        ("Other telemetry sources:", check_other_sources(enabled)),
        ("Games asked for their telemetry:", check_asked(settings, enabled)),
    ])
    return 1 if problems else 0
