"""What the bridge's tests share: the repository on sys.path, datagram builders."""
import os
import struct
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
if ROOT not in sys.path:
    sys.path.insert(0, ROOT)

OG_KM = 0x4000
DL_PITSPEED = 0x8
DL_TC = 0x10
DL_ABS = 0x400


def outgauge(rpm=3000.0, gear=1, speed=0.0, car=b"XRT", flags=OG_KM, lights=0, fuel=0.5):
    """A 92-byte OutGauge datagram; gear as the game counts it (-1 reverse, 0 neutral)."""
    return struct.pack("<I4sHBBfffffffII fff16s16s", 0, car, flags, gear + 1, 0, speed, rpm,
                       0.0, 90.0, fuel, 0.0, 90.0, lights, lights, 0.0, 0.0, 0.0, b"", b"")
