"""Shared-memory images of the games, written from the layout document with
literal offsets, and a stand-in for the opener's views that can change the
image between two reads (a game writing while the bridge copies)."""
import struct

from slif1dash import shm


class Image:
    """A map held as bytes. on_read(image, count) runs before each read."""

    def __init__(self, data):
        self.data = bytearray(data)
        self.reads = 0
        self.on_read = None

    def size(self):
        return len(self.data)

    def read(self, offset, length):
        self.reads += 1
        if self.on_read is not None:
            self.on_read(self, self.reads)
        if offset < 0 or offset + length > len(self.data):
            raise shm.Gone("short")
        return bytes(self.data[offset:offset + length])


def wide(text, chars):
    return text.encode("utf-16-le").ljust(chars * 2, b"\0")


# -- Assetto Corsa Competizione and Assetto Corsa -----------------------------

def acc_pages(packet=100, status=2, gear=4, rpm=7000, speed_kmh=180.0, pit_limiter=1,
              flag=2, car="porsche_991ii_gt3_r", max_rpm=9250, current_max_rpm=8000.0,
              setup_menu=0, engine_running=1):
    physics, graphics, static = bytearray(800), bytearray(1588), bytearray(820)
    struct.pack_into("<i", physics, 0, packet)           # packetId
    struct.pack_into("<f", physics, 12, 30.0)            # fuel
    struct.pack_into("<i", physics, 16, gear)            # 0 R, 1 N, 2 first
    struct.pack_into("<i", physics, 20, rpm)             # rpms
    struct.pack_into("<f", physics, 28, speed_kmh)       # speedKmh
    struct.pack_into("<i", physics, 248, pit_limiter)    # pitLimiterOn
    struct.pack_into("<f", physics, 588, current_max_rpm)
    struct.pack_into("<i", physics, 672, 1)              # tcinAction
    struct.pack_into("<i", physics, 676, 0)              # absInAction
    struct.pack_into("<i", physics, 772, 1)              # ignitionOn
    struct.pack_into("<i", physics, 780, engine_running)  # isEngineRunning
    struct.pack_into("<i", graphics, 0, packet)          # packetId
    struct.pack_into("<i", graphics, 4, status)          # 2 live, 3 pause, 1 replay, 0 off
    struct.pack_into("<i", graphics, 132, 4)             # completedLaps
    struct.pack_into("<i", graphics, 136, 3)             # position
    struct.pack_into("<i", graphics, 140, 83456)         # iCurrentTime, ms
    struct.pack_into("<i", graphics, 144, 104321)        # iLastTime
    struct.pack_into("<i", graphics, 148, 2147483647)    # iBestTime: no best lap yet
    struct.pack_into("<i", graphics, 252, 24)            # activeCars
    struct.pack_into("<i", graphics, 1224, flag)         # flag
    struct.pack_into("<i", graphics, 1256, setup_menu)   # isSetupMenuVisible
    struct.pack_into("<f", graphics, 1412, 6.5)          # fuelEstimatedLaps
    static[68:68 + 66] = wide(car, 33)                   # carModel
    struct.pack_into("<i", static, 412, max_rpm)         # maxRpm
    struct.pack_into("<f", static, 416, 120.0)           # maxFuel
    return physics, graphics, static


def ac_pages(packet=100, status=2, gear=3, rpm=6500, speed_kmh=90.0, flag=1,
             car="ks_mazda_mx5_cup", x=-123.25):
    # AC's own pages are shorter: physics up to tyreTemp, graphics up to
    # windDirection, static up to PitWindowEnd.
    physics, graphics, static = bytearray(712), bytearray(296), bytearray(684)
    struct.pack_into("<i", physics, 0, packet)
    struct.pack_into("<f", physics, 12, 20.0)            # fuel
    struct.pack_into("<i", physics, 16, gear)
    struct.pack_into("<i", physics, 20, rpm)
    struct.pack_into("<f", physics, 28, speed_kmh)
    struct.pack_into("<f", physics, 204, 0.12)           # tc: AC's setting, not action
    struct.pack_into("<f", physics, 252, 0.5)            # abs: the setting
    struct.pack_into("<i", graphics, 0, packet)
    struct.pack_into("<i", graphics, 4, status)
    struct.pack_into("<i", graphics, 140, 61000)         # iCurrentTime
    struct.pack_into("<f", graphics, 252, x)             # carCoordinates[0]
    struct.pack_into("<i", graphics, 268, flag)          # flag (AC)
    struct.pack_into("<i", graphics, 276, 0)             # isInPitLane (AC)
    static[68:68 + 66] = wide(car, 33)
    struct.pack_into("<i", static, 412, 7500)            # maxRpm
    struct.pack_into("<f", static, 416, 45.0)            # maxFuel
    return physics, graphics, static


def bridge_file(page, size=2048):
    """A page as a Linux bridge's file holds it: at the front of a zeroed file."""
    return bytes(page).ljust(size, b"\0")


AC_NAMES = ("acpmf_physics", "acpmf_graphics", "acpmf_static")


# -- iRacing ------------------------------------------------------------------

IRACING_TYPES = {"char": 0, "bool": 1, "int": 2, "bitfield": 3, "float": 4, "double": 5}
_PACK = {0: "<b", 1: "<?", 2: "<i", 3: "<I", 4: "<f", 5: "<d"}

IRACING_YAML = """WeekendInfo:
 TrackName: spa
 TrackID: 163

DriverInfo:
 DriverCarIdx: 1
 DriverCarIdleRPM: 900.000
 DriverCarRedLine: 7500.000
 DriverCarFuelMaxLtr: 50.000
 DriverCarMaxFuelPct: 0.800
 DriverCarSLFirstRPM: 5000.000
 DriverCarSLShiftRPM: 6000.000
 DriverCarSLLastRPM: 6500.000
 DriverCarSLBlinkRPM: 7000.000
 DriverCarGearNumForward: 6
 Drivers:
 - CarIdx: 0
   UserName: Pace Car
   CarPath: safety pcporsche911cup
 - CarIdx: 1
   UserName: Player
   CarPath: mx5 mx52016

SplitTimeInfo:
 Sectors:
"""

IRACING_VARS = (("Gear", "int"), ("RPM", "float"), ("Speed", "float"), ("FuelLevel", "float"),
                ("LapCurrentLapTime", "float"), ("LapLastLapTime", "float"),
                ("LapBestLapTime", "float"), ("Lap", "int"), ("PlayerCarPosition", "int"),
                ("SessionFlags", "bitfield"), ("EngineWarnings", "bitfield"),
                ("BrakeABSactive", "bool"), ("OnPitRoad", "bool"), ("IsOnTrack", "bool"),
                ("IsInGarage", "bool"), ("IsReplayPlaying", "bool"), ("DisplayUnits", "int"),
                ("SessionTime", "double"))


def iracing_values(**changes):
    values = {"Gear": 3, "RPM": 6200.0, "Speed": 40.0, "FuelLevel": 20.0,
              "LapCurrentLapTime": 75.5, "LapLastLapTime": 101.25, "LapBestLapTime": 100.5,
              "Lap": 5, "PlayerCarPosition": 7, "SessionFlags": 0x4, "EngineWarnings": 0x10,
              "BrakeABSactive": True, "OnPitRoad": True, "IsOnTrack": True, "IsInGarage": False,
              "IsReplayPlaying": False, "DisplayUnits": 1, "SessionTime": 1234.5}
    values.update(changes)
    return values


def iracing_image(rows, ticks=(10, 11, 12), status=1, version=2, yaml=IRACING_YAML,
                  session_update=1, size=64 * 1024):
    """The map: header at 0, variable headers at 1024, the YAML at 8192 and
    three rows at 32768, 36864 and 40960; rows[i] holds buffer i's values."""
    image = bytearray(size)
    var_offset, yaml_offset, row_length = 1024, 8192, 256
    buffers = (32768, 36864, 40960)
    text = yaml.encode("cp1252")
    struct.pack_into("<i", image, 0, version)                # ver
    struct.pack_into("<i", image, 4, status)                 # status, bit 0 connected
    struct.pack_into("<i", image, 8, 60)                     # tickRate
    struct.pack_into("<i", image, 12, session_update)        # sessionInfoUpdate
    struct.pack_into("<i", image, 16, len(text) + 1)         # sessionInfoLen
    struct.pack_into("<i", image, 20, yaml_offset)           # sessionInfoOffset
    struct.pack_into("<i", image, 24, len(IRACING_VARS))     # numVars
    struct.pack_into("<i", image, 28, var_offset)            # varHeaderOffset
    struct.pack_into("<i", image, 32, 3)                     # numBuf
    struct.pack_into("<i", image, 36, row_length)            # bufLen
    for i, (tick, at) in enumerate(zip(ticks, buffers)):
        struct.pack_into("<ii", image, 48 + 16 * i, tick, at)  # varBuf[i]
    # Each variable 8 bytes apart in the row, in reverse order: nothing
    # may take the order of the headers for the order of the values.
    for i, (name, kind) in enumerate(IRACING_VARS):
        header = var_offset + 144 * i
        struct.pack_into("<iii", image, header, IRACING_TYPES[kind],
                         8 * (len(IRACING_VARS) - 1 - i), 1)
        image[header + 16:header + 48] = name.encode().ljust(32, b"\0")
        image[header + 48:header + 112] = b"desc".ljust(64, b"\0")
    image[yaml_offset:yaml_offset + len(text)] = text
    for values, at in zip(rows, buffers):
        for i, (name, kind) in enumerate(IRACING_VARS):
            struct.pack_into(_PACK[IRACING_TYPES[kind]], image,
                             at + 8 * (len(IRACING_VARS) - 1 - i), values[name])
    return image


# -- rFactor 2 (plugin) and Le Mans Ultimate ------------------------------------

def rf2_telemetry_record(record, at, car_id, gear=4, rpm=8200.0, speed=(3.0, 0.0, -40.0),
                         fuel=45.0, max_rpm=9000.0, limiter=0, overheating=0,
                         elapsed=1000.0, lap_start=930.5, name="Oreca 07"):
    """One TelemInfoV01 (1888 bytes) written at offset at of record."""
    struct.pack_into("<i", record, at + 0, car_id)           # mID
    struct.pack_into("<d", record, at + 12, elapsed)         # mElapsedTime
    struct.pack_into("<d", record, at + 24, lap_start)       # mLapStartET
    record[at + 32:at + 96] = name.encode().ljust(64, b"\0")  # mVehicleName
    struct.pack_into("<3d", record, at + 184, *speed)        # mLocalVel
    struct.pack_into("<i", record, at + 352, gear)           # mGear
    struct.pack_into("<d", record, at + 356, rpm)            # mEngineRPM
    struct.pack_into("<d", record, at + 524, fuel)           # mFuel
    struct.pack_into("<d", record, at + 532, max_rpm)        # mEngineMaxRPM
    record[at + 541] = overheating                           # mOverheating
    record[at + 604] = limiter                               # mSpeedLimiter
    record[at + 605] = 6                                     # mMaxGears
    struct.pack_into("<d", record, at + 608, 90.0)           # mFuelCapacity


def rf2_scoring_info(record, at, phase=5, realtime=1, vehicles=2, current_et=1000.0):
    """The ScoringInfoV01 fields the display needs, at offset at of record."""
    struct.pack_into("<d", record, at + 68, current_et)      # mCurrentET
    struct.pack_into("<i", record, at + 104, vehicles)       # mNumVehicles
    record[at + 108] = phase                                 # mGamePhase
    record[at + 115] = realtime                              # mInRealtime


def rf2_vehicle(record, at, car_id, player, place, name="Oreca 07 #38", control=0,
                in_pits=0, garage=0, flag=0, under_yellow=0, best=98.25, last=99.5):
    """One VehicleScoringInfoV01 (584 bytes) at offset at of record."""
    struct.pack_into("<i", record, at + 0, car_id)           # mID
    record[at + 36:at + 100] = name.encode().ljust(64, b"\0")  # mVehicleName
    struct.pack_into("<h", record, at + 100, 11)             # mTotalLaps
    struct.pack_into("<d", record, at + 144, best)           # mBestLapTime
    struct.pack_into("<d", record, at + 168, last)           # mLastLapTime
    record[at + 196] = 1 if player else 0                    # mIsPlayer
    struct.pack_into("<b", record, at + 197, control)        # mControl
    record[at + 198] = in_pits                               # mInPits
    record[at + 199] = place                                 # mPlace
    record[at + 504] = flag                                  # mFlag
    record[at + 505] = under_yellow                          # mUnderYellow
    record[at + 507] = garage                                # mInGarageStall


def rf2_maps(version=40, torn=False, phase=5, realtime=1, player=None, telemetry=None):
    """The plugin's telemetry map (241680 bytes) and scoring map (75312):
    the player is scoring record 1 (id 7) and telemetry record 0; the other
    car (id 3) holds different values in both."""
    tel, sco = bytearray(241680), bytearray(75312)
    struct.pack_into("<II", tel, 0, version, version + 1 if torn else version)
    struct.pack_into("<II", sco, 0, version, version)
    struct.pack_into("<i", tel, 12, 2)                       # mNumVehicles
    rf2_telemetry_record(tel, 16, 7, **(telemetry or {}))
    rf2_telemetry_record(tel, 16 + 1888, 3, gear=1, rpm=3000.0, name="AI car")
    rf2_scoring_info(sco, 12, phase=phase, realtime=realtime)
    rf2_vehicle(sco, 560, 3, False, 1, name="AI car")
    rf2_vehicle(sco, 560 + 584, 7, True, 4, **(player or {}))
    return tel, sco


RF2_NAMES = ("$rFactor2SMMP_Telemetry$", "$rFactor2SMMP_Scoring$")


def lmu_data(game_version=1100, index=1, has_vehicle=1, phase=5, realtime=1, player=None,
             telemetry=None, size=505000):
    """LMU_Data as simshmbridge's 505000-byte file: the player is telemetry
    record 1 (playerVehicleIdx) and scoring record 0."""
    data = bytearray(size)
    struct.pack_into("<i", data, 64, game_version)           # gameVersion
    rf2_scoring_info(data, 1632, phase=phase, realtime=realtime)
    rf2_vehicle(data, 2192, 7, True, 2, **(player or {}))
    rf2_vehicle(data, 2192 + 584, 3, False, 1, name="AI car")
    data[128465] = index                                     # playerVehicleIdx
    data[128466] = has_vehicle                               # playerHasVehicle
    rf2_telemetry_record(data, 128468, 3, gear=1, rpm=3000.0, name="AI car")
    rf2_telemetry_record(data, 128468 + 1888 * index, 7, **(telemetry or {}))
    return data


# -- RaceRoom -------------------------------------------------------------------

# Offsets per version, as the layout document's version matrix gives them.
R3E_OFFSETS = {
    (2, 16): dict(size=39320, driver_size=292, drivers_at=1940, paused=16, menus=20, replay=24,
                  garage=None, phase=772, pitlane=820, yellow=900, blue=932, position=956,
                  laps=996, best=1036, previous=1052, current=1068, control=1332, speed=1336,
                  rps=1340, max_rps=1344, upshift=1348, gear=1352, fuel=1400, capacity=1404,
                  per_lap=1408, water=1412, abs=1468, tc=1472, limiter=1504, vehicle=1156),
    (3, 1): dict(size=42436, driver_size=316, drivers_at=1984, paused=16, menus=20, replay=24,
                 garage=None, phase=788, pitlane=840, yellow=920, blue=952, position=976,
                 laps=None, best=1056, previous=1072, current=1088, control=1364, speed=1368,
                 rps=1372, max_rps=1376, upshift=1380, gear=1384, fuel=1432, capacity=1436,
                 per_lap=1440, water=1456, abs=1512, tc=1516, limiter=1548, vehicle=None),
    (3, 2): dict(size=43984, driver_size=328, drivers_at=1996, paused=16, menus=20, replay=24,
                 garage=None, phase=788, pitlane=840, yellow=920, blue=952, position=976,
                 laps=None, best=1056, previous=1072, current=1088, control=1376, speed=1380,
                 rps=1384, max_rps=1388, upshift=1392, gear=1396, fuel=1444, capacity=1448,
                 per_lap=1452, water=1468, abs=1524, tc=1528, limiter=1560, vehicle=None),
    (3, 3): dict(size=43988, driver_size=328, drivers_at=2000, paused=20, menus=24, replay=28,
                 garage=None, phase=792, pitlane=844, yellow=924, blue=956, position=980,
                 laps=None, best=1060, previous=1076, current=1092, control=1380, speed=1384,
                 rps=1388, max_rps=1392, upshift=1396, gear=1400, fuel=1448, capacity=1452,
                 per_lap=1456, water=1472, abs=1528, tc=1532, limiter=1564, vehicle=None),
    (3, 4): dict(size=43996, driver_size=328, drivers_at=2008, paused=20, menus=24, replay=28,
                 garage=None, phase=796, pitlane=848, yellow=932, blue=964, position=988,
                 laps=1028, best=1068, previous=1084, current=1100, control=1388, speed=1392,
                 rps=1396, max_rps=1400, upshift=1404, gear=1408, fuel=1456, capacity=1460,
                 per_lap=1464, water=1480, abs=1536, tc=1540, limiter=1572, vehicle=1196),
}
R3E_OFFSETS[(3, 5)] = dict(R3E_OFFSETS[(3, 4)], garage=36)

RPS_PER_RPM = 3.141592653589793 / 30.0


def r3e_image(version=(3, 5), file_size=64000, rpm=6000.0, upshift_rpm=7000.0, gear=3,
              speed=50.0, paused=0, menus=0, replay=0, garage=0, control=0, limiter=1,
              yellow=0, blue=0, abs_state=5, model_id=4321, drivers_at=None, driver_size=None):
    at = R3E_OFFSETS.get(version, R3E_OFFSETS[(3, 5)])
    data = bytearray(file_size)
    struct.pack_into("<4i", data, 0, version[0], version[1],
                     at["drivers_at"] if drivers_at is None else drivers_at,
                     at["driver_size"] if driver_size is None else driver_size)
    struct.pack_into("<i", data, at["paused"], paused)
    struct.pack_into("<i", data, at["menus"], menus)
    struct.pack_into("<i", data, at["replay"], replay)
    if at["garage"] is not None:
        struct.pack_into("<i", data, at["garage"], garage)
    struct.pack_into("<i", data, at["phase"], 5)             # green
    struct.pack_into("<i", data, at["pitlane"], 0)
    struct.pack_into("<i", data, at["yellow"], yellow)
    struct.pack_into("<i", data, at["blue"], blue)
    struct.pack_into("<i", data, at["position"], 6)
    if at["laps"] is not None:
        struct.pack_into("<i", data, at["laps"], 8)          # completed_laps
    struct.pack_into("<f", data, at["best"], 88.5)
    struct.pack_into("<f", data, at["previous"], -1.0)       # none yet
    struct.pack_into("<f", data, at["current"], 42.25)
    struct.pack_into("<i", data, at["control"], control)
    struct.pack_into("<f", data, at["speed"], speed)
    struct.pack_into("<f", data, at["rps"], rpm * RPS_PER_RPM)
    struct.pack_into("<f", data, at["max_rps"], 8000.0 * RPS_PER_RPM)
    struct.pack_into("<f", data, at["upshift"], upshift_rpm * RPS_PER_RPM)
    struct.pack_into("<i", data, at["gear"], gear)
    struct.pack_into("<f", data, at["fuel"], 30.0)
    struct.pack_into("<f", data, at["capacity"], 60.0)
    struct.pack_into("<f", data, at["per_lap"], 2.5)
    struct.pack_into("<f", data, at["water"], 90.0)
    struct.pack_into("<i", data, at["abs"], abs_state)
    struct.pack_into("<i", data, at["tc"], 1)                # on, not acting
    struct.pack_into("<i", data, at["limiter"], limiter)
    if at["vehicle"] is not None:
        struct.pack_into("<i", data, at["vehicle"] + 72, model_id)
    return data


def ibt_file(rows, tick_rate=60, yaml=IRACING_YAML):
    """A disk telemetry file: the header (only varBuf[0] used), the disk
    sub-header at 112, variable headers at 144, the YAML, then one record
    per row, 8 bytes a variable as in iracing_image."""
    text = yaml.encode("cp1252")
    var_offset = 144
    yaml_offset = var_offset + 144 * len(IRACING_VARS)
    row_length = 8 * len(IRACING_VARS)
    records = yaml_offset + len(text) + 7
    head = bytearray(records)
    struct.pack_into("<10i", head, 0, 2, 1, tick_rate, 1, len(text), yaml_offset,
                     len(IRACING_VARS), var_offset, 1, row_length)
    struct.pack_into("<ii", head, 48, len(rows), records)     # varBuf[0]
    struct.pack_into("<qddii", head, 112, 1700000000, 0.0, len(rows) / tick_rate, 1, len(rows))
    for i, (name, kind) in enumerate(IRACING_VARS):
        at = var_offset + 144 * i
        struct.pack_into("<iii", head, at, IRACING_TYPES[kind], 8 * i, 1)
        head[at + 16:at + 48] = name.encode().ljust(32, b"\0")
    head[yaml_offset:yaml_offset + len(text)] = text
    body = bytearray()
    for values in rows:
        row = bytearray(row_length)
        for i, (name, kind) in enumerate(IRACING_VARS):
            struct.pack_into(_PACK[IRACING_TYPES[kind]], row, 8 * i, values[name])
        body += row
    return bytes(head) + bytes(body)
