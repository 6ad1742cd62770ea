"""What valgrind watches: create, init on a virtual board, a few thousand
frames, unplug, destroy. Run under umockdev-wrapper with the module on
PYTHONPATH; exits non-zero when the board did not take the frames."""
import gc
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
from tools.vslif1 import device  # noqa: E402

import kvslif1_lite  # noqa: E402

FRAMES = int(sys.argv[1]) if len(sys.argv) > 1 else 3000

bed = device.make_testbed([device.SliF1(serial="A1B2", node=0)])
reader = device.ReportReader(bed, device.node_path(0))
engine = kvslif1_lite.kvengine()
assert engine.init() is True
for frame in range(FRAMES):
    engine.set_gear(frame % 8)
    engine.set_rpm_led(frame % 15 + 1, frame & 1)
    engine.set_warning_led(frame % 6 + 1, 1)
    engine.set_left_panel("%d.%02d" % (frame // 100 % 10, frame % 100))
    engine.set_right_panel("1:%02d" % (frame % 60))
    engine.show_me()
for key in ("serial number", "device path", "digital", "analog", "firmware"):
    engine.get_device_info(key)
engine.get_module()
reports = reader.sync(timeout=60)
assert len(reports) == FRAMES + 1, len(reports)
reader.close()  # unplugged: the next write fails, later ones are not made
for _ in range(10):
    engine.show_me()
del engine
gc.collect()
print("memcheck scenario: %d frames" % FRAMES)
