"""The virtual SLI-F1 as a umockdev testbed.

Typical use (the process must run under ``umockdev-wrapper``)::

    from tools.vslif1 import device
    bed = device.make_testbed([device.SliF1(serial="A1B2")])
    reader = device.ReportReader(bed, device.node_path(0))
    ...                          # the program under test writes reports
    reports = reader.wait_for(1, timeout=2.0)
    reports = reader.sync()      # everything written so far, without waiting for quiet
    reader.close()               # the board is unplugged: the next write fails

Each device is described in umockdev's text format: the usb device, its
interface, the hid device with its report descriptor and the hidraw node.
umockdev backs each node with a pty; what the program writes to /dev/hidrawN
is read from the testbed's end of it.
"""

import os
import select
import subprocess
import sys
import tempfile
import time

import gi

gi.require_version("UMockdev", "1.0")
from gi.repository import UMockdev  # noqa: E402

VENDOR_ID = 0x1DD2
PRODUCT_ID = 0x1110
DECOY_PRODUCT_ID = 0x0103
REPORT_SIZE = 54

# Joystick: 32 buttons (a usage range), X and Y listed one by one, Rx..Rz as a
# range, and a 53-byte vendor-defined output report. No report IDs, so the
# reports are 10 bytes in and 54 out counting the leading 0 byte.
SLIF1_DESCRIPTOR = bytes([
    0x05, 0x01,        # Usage Page (Generic Desktop)
    0x09, 0x04,        # Usage (Joystick)
    0xA1, 0x01,        # Collection (Application)
    0x05, 0x09,        #   Usage Page (Button)
    0x19, 0x01,        #   Usage Minimum (1)
    0x29, 0x20,        #   Usage Maximum (32)
    0x15, 0x00,        #   Logical Minimum (0)
    0x25, 0x01,        #   Logical Maximum (1)
    0x75, 0x01,        #   Report Size (1)
    0x95, 0x20,        #   Report Count (32)
    0x81, 0x02,        #   Input (Data, Variable, Absolute)
    0x05, 0x01,        #   Usage Page (Generic Desktop)
    0x09, 0x30,        #   Usage (X)
    0x09, 0x31,        #   Usage (Y)
    0x15, 0x00,        #   Logical Minimum (0)
    0x26, 0xFF, 0x00,  #   Logical Maximum (255)
    0x75, 0x08,        #   Report Size (8)
    0x95, 0x02,        #   Report Count (2)
    0x81, 0x02,        #   Input (Data, Variable, Absolute)
    0x19, 0x33,        #   Usage Minimum (Rx)
    0x29, 0x35,        #   Usage Maximum (Rz)
    0x95, 0x03,        #   Report Count (3)
    0x81, 0x02,        #   Input (Data, Variable, Absolute)
    0x06, 0x00, 0xFF,  #   Usage Page (Vendor Defined 0xFF00)
    0x09, 0x01,        #   Usage (1)
    0x15, 0x00,        #   Logical Minimum (0)
    0x26, 0xFF, 0x00,  #   Logical Maximum (255)
    0x75, 0x08,        #   Report Size (8)
    0x95, 0x35,        #   Report Count (53)
    0x91, 0x02,        #   Output (Data, Variable, Absolute)
    0xC0,              # End Collection
])

# A keyboard-like device that has nothing to do with the board.
OTHER_DESCRIPTOR = bytes([
    0x05, 0x01, 0x09, 0x06, 0xA1, 0x01,
    0x05, 0x07, 0x19, 0xE0, 0x29, 0xE7, 0x15, 0x00, 0x25, 0x01,
    0x75, 0x01, 0x95, 0x08, 0x81, 0x02,
    0x95, 0x06, 0x75, 0x08, 0x26, 0xFF, 0x00, 0x19, 0x00, 0x29, 0xFF, 0x81, 0x00,
    0xC0,
])


class SliF1:
    """One emulated HID device, an SLI-F1 unless told otherwise.

    serial, manufacturer, product: the USB strings; None leaves the attribute
    out. uniq: HID_UNIQ (defaults to the serial). bcd_device: the release
    number as an int (0x0100 reads as firmware 1.00). node: N of /dev/hidrawN,
    chosen by make_testbed when None. descriptor: the report descriptor bytes.
    """

    def __init__(self, serial="A1B2", vendor_id=VENDOR_ID, product_id=PRODUCT_ID,
                 bcd_device=0x0100, node=None, descriptor=SLIF1_DESCRIPTOR,
                 manufacturer="Virtual Boards", product="SLI-F1", uniq=None):
        self.serial = serial
        self.vendor_id = vendor_id
        self.product_id = product_id
        self.bcd_device = bcd_device
        self.node = node
        self.descriptor = bytes(descriptor)
        self.manufacturer = manufacturer
        self.product = product
        self.uniq = serial if uniq is None else uniq

    @classmethod
    def decoy(cls, **kw):
        """Same vendor, the product id the module starts out looking for."""
        kw.setdefault("product_id", DECOY_PRODUCT_ID)
        return cls(**kw)

    @classmethod
    def unrelated(cls, **kw):
        """A HID device of another vendor."""
        kw.setdefault("vendor_id", 0x046D)
        kw.setdefault("product_id", 0xC31C)
        kw.setdefault("descriptor", OTHER_DESCRIPTOR)
        kw.setdefault("manufacturer", "Example")
        kw.setdefault("product", "USB Keyboard")
        kw.setdefault("serial", "K0001")
        return cls(**kw)

    @property
    def path(self):
        return node_path(self.node)

    def description(self, bus_port):
        """The umockdev text description; bus_port (1, 2, ...) keeps sysfs paths apart."""
        usb = "/devices/pci0000:00/0000:00:14.0/usb1/1-%d" % bus_port
        intf = usb + "/1-%d:1.0" % bus_port
        hid = intf + "/0003:%04X:%04X.%04X" % (self.vendor_id, self.product_id, bus_port)
        raw = hid + "/hidraw/hidraw%d" % self.node
        usb_attrs = [
            "A: idVendor=%04x" % self.vendor_id,
            "A: idProduct=%04x" % self.product_id,
            "A: bcdDevice=%04x" % self.bcd_device,
            "A: busnum=1",
            "A: devnum=%d" % (bus_port + 1),
        ]
        for name, value in (("manufacturer", self.manufacturer),
                            ("product", self.product), ("serial", self.serial)):
            if value is not None:
                usb_attrs.append("A: %s=%s" % (name, _escape(value)))
        name = " ".join(s for s in (self.manufacturer, self.product) if s)
        blocks = [
            ["P: " + usb, "E: SUBSYSTEM=usb", "E: DEVTYPE=usb_device",
             "E: PRODUCT=%x/%x/%x" % (self.vendor_id, self.product_id, self.bcd_device)]
            + usb_attrs,
            ["P: " + intf, "E: SUBSYSTEM=usb", "E: DEVTYPE=usb_interface",
             "A: bInterfaceClass=03", "A: bInterfaceNumber=00"],
            ["P: " + hid, "E: SUBSYSTEM=hid",
             "E: HID_ID=0003:%08X:%08X" % (self.vendor_id, self.product_id),
             "E: HID_NAME=%s" % _escape(name),
             "E: HID_UNIQ=%s" % _escape(self.uniq or ""),
             "H: report_descriptor=%s" % self.descriptor.hex().upper()],
            ["P: " + raw, "N: hidraw%d" % self.node, "E: SUBSYSTEM=hidraw",
             "E: DEVNAME=/dev/hidraw%d" % self.node, "A: dev=241:%d" % self.node],
        ]
        # The record format lists a device before its parents.
        return "\n\n".join("\n".join(b) for b in reversed(blocks)) + "\n"


def _escape(text):
    # The text format is line based; a newline would end the attribute.
    return text.replace("\\", "\\\\").replace("\n", "\\n")


def node_path(node):
    return "/dev/hidraw%d" % node


def in_mock_environment():
    """True when the process runs under umockdev's preload library."""
    return "libumockdev-preload" in os.environ.get("LD_PRELOAD", "")


def make_testbed(devices=(), testbed=None):
    """A UMockdev.Testbed (new, or the one given) holding the devices.

    Devices without a node number get the lowest free ones, in order.
    Returns the testbed; each device's sysfs path is stored as device.syspath.
    """
    bed = testbed or UMockdev.Testbed.new()
    add_devices(bed, devices)
    return bed


def add_devices(bed, devices):
    """Adds devices to a testbed (also after the program has started looking)."""
    state = getattr(bed, "_vslif1_state", None)
    if state is None:
        state = bed._vslif1_state = {"nodes": set(), "port": 0}
    for dev in devices:
        if dev.node is None:
            n = 0
            while n in state["nodes"]:
                n += 1
            dev.node = n
        state["nodes"].add(dev.node)
        state["port"] += 1
        text = dev.description(state["port"])
        if not bed.add_from_string(text):
            raise RuntimeError("umockdev refused the description of " + dev.path)
        dev.syspath = "/sys" + text.split("\n", 1)[0][3:]
    return bed


def remove_device(bed, dev):
    """Removes a device's hidraw node from the testbed (the board goes away)."""
    bed.remove_device(dev.syspath)


# Runs in a process of its own: the module writes while holding the GIL, so a
# Python thread of the writing process could not drain the pty once it fills.
_DRAIN = """
import errno, os, select, sys, time
fd, parent = int(sys.argv[1]), os.getppid()
os.close(int(sys.argv[2]))  # tells the parent that reading has begun
poller = select.poll()  # the node's number may be past select's limit
poller.register(fd, select.POLLIN)
while os.getppid() == parent:
    if not poller.poll(200):
        continue
    try:
        data = os.read(fd, 65536)
    except OSError as error:
        if error.errno != errno.EIO:
            break
        time.sleep(0.005)  # nobody holds the node open: look again soon
        continue
    if not data:
        break
    os.write(1, data)
"""


# Written by sync(), never by the module: a report always starts with report ID 0.
_MARKER = b"\xffsync"


class ReportReader:
    """Reads what the program writes to one emulated node, as 54-byte reports.

    A helper process drains the node into a temporary file continuously: an
    undrained pty fills after a few hundred reports and then blocks the
    writer, and the module under test keeps the GIL while it writes. Reading
    may start before or after the program opens the node, and goes on across
    closes and reopens.
    """

    def __init__(self, bed, path, size=REPORT_SIZE):
        self._fd = bed.get_dev_fd(path)  # the testbed's own: never closed here
        if self._fd < 0:
            raise RuntimeError("no device fd for " + path)
        self._size = size
        self._path = path
        self._markers = 0
        self._closed = False
        self._file = tempfile.TemporaryFile()
        env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
        ready_r, ready_w = os.pipe()
        try:
            self._process = subprocess.Popen(
                [sys.executable, "-c", _DRAIN, str(self._fd), str(ready_w)],
                pass_fds=(self._fd, ready_w), stdin=subprocess.DEVNULL, stdout=self._file,
                env=env)
            os.close(ready_w)
            ready_w = -1
            # Live from here on: nothing written from now on goes unread.
            # poll, not select: a test process may hold descriptors past 1024.
            poller = select.poll()
            poller.register(ready_r, select.POLLIN)
            poller.poll(10000)
        finally:
            os.close(ready_r)
            if ready_w >= 0:
                os.close(ready_w)

    def raw(self):
        """Every byte received so far, whether or not it completes a report."""
        return os.pread(self._file.fileno(), self._received(), 0)

    def reports(self):
        """The complete reports received so far (a list of bytes)."""
        data = self.raw()
        n = len(data) // self._size
        chunks = (data[i * self._size:(i + 1) * self._size] for i in range(n))
        return [chunk for chunk in chunks if not chunk.startswith(_MARKER)]

    def _received(self):
        return os.fstat(self._file.fileno()).st_size

    def wait_for(self, count, timeout=2.0):
        """Waits until at least count reports have arrived or timeout seconds passed.

        Returns the reports received so far (possibly fewer than count).
        """
        deadline = time.monotonic() + timeout
        while len(self.reports()) < count and time.monotonic() < deadline:
            time.sleep(0.002)
        return self.reports()

    def sync(self, timeout=5.0):
        """Every report the program has written so far, decided without waiting
        for silence: a marker written to the node after the program's own
        writes comes out of the pty behind them, so once it has arrived all of
        them have. Raises TimeoutError when it does not arrive in time.

        The program's writes must have returned (the module writes
        synchronously), and the node must still be plugged in.
        """
        if self._closed:
            raise RuntimeError("the board is unplugged: nothing to synchronise with")
        self._markers += 1
        marker = (_MARKER + self._markers.to_bytes(4, "little")).ljust(self._size, b"\xff")
        fd = os.open(self._path, os.O_WRONLY | os.O_NOCTTY | os.O_CLOEXEC)
        try:
            os.write(fd, marker)
        finally:
            os.close(fd)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if marker in self.raw():
                return self.reports()
            time.sleep(0.001)
        raise TimeoutError("the sync marker did not come back from " + self._path)

    def close(self):
        """Stops reading and lets go of the node's other end: the board is
        unplugged, and the program's next write to it fails (EIO).

        What was received stays readable.
        """
        if self._closed:
            return
        self._closed = True
        self._process.kill()
        self._process.wait()
        # The testbed closes its fd itself later; /dev/null in its place
        # releases the pty without leaving it a number to close twice.
        null = os.open(os.devnull, os.O_RDWR | os.O_CLOEXEC)
        os.dup2(null, self._fd, inheritable=False)
        os.close(null)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
