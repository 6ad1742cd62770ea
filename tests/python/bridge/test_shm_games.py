"""The shared-memory games: memory images written from the layout document,
copied by each game's reader and read by its parser."""
import io
import math
import re
import struct

import pytest

from shm_images import (RF2_NAMES, Image, ac_pages, acc_pages, ibt_file, iracing_image,
                        iracing_values,
                        R3E_OFFSETS, lmu_data, r3e_image, rf2_maps)
from slif1dash import model as m
from slif1dash.games import FORMATS, iracing
from slif1dash.games._shm import Gone, NoGame, Refused

# The games whose memory images are read here.
MEMORY_IMAGES = ("ac", "acc", "iracing", "rf2", "lmu", "r3e")

AC_MAPS = ("Local\\acpmf_physics", "Local\\acpmf_graphics", "Local\\acpmf_static")
IRACING_MAP = "Local\\IRSDKMemMapFileName"


def ac_views(pages, size=None):
    return {name: Image(bytes(page).ljust(size or len(page), b"\0"))
            for name, page in zip(AC_MAPS, pages)}


def take(game, views, reader=None):
    reader = reader or FORMATS[game].shared.reader()
    return reader.take(views)


def read_through(game, views):
    snapshot = take(game, views)
    assert snapshot is not None
    return FORMATS[game].parse(snapshot, m.Telemetry(game=game))


# -- Assetto Corsa Competizione and Assetto Corsa ---------------------------

def test_acc_pages_read_into_the_model():
    update = read_through("acc", ac_views(acc_pages()))
    assert update == {
        "state": m.RUNNING, "sequence": 100.0, "rpm": 7000.0, "redline": 8000.0,
        "gear": 3, "speed": pytest.approx(50.0), "fuel": 30.0, "fuel_fraction": 0.25,
        "pit_limiter": True, "lap_time_current": 83.456, "lap_time_last": 104.321,
        "lap_time_best": None, "lap_number": 5, "position": 3, "in_pit": False,
        "race_flag": m.FLAG_YELLOW, "car_id": "porsche_991ii_gt3_r",
        "tc_active": True, "abs_active": False, "fuel_laps": 6.5, "engine_warning": False}


@pytest.mark.parametrize("size", [None, 2048])   # AC's own map, a bridge's file
def test_ac_pages_read_with_acs_own_offsets(size):
    update = read_through("ac", ac_views(ac_pages(), size))
    assert (update["gear"], update["rpm"], update["redline"]) == (2, 6500.0, 7500.0)
    assert update["race_flag"] == m.FLAG_BLUE          # flag at 268, not ACC's 1224
    assert update["car_id"] == "ks_mazda_mx5_cup"
    assert update["lap_time_current"] == 61.0
    # AC's tc and abs are settings: never taken for the aids acting.
    assert "tc_active" not in update and "abs_active" not in update
    assert "fuel_laps" not in update and "engine_warning" not in update


@pytest.mark.parametrize("pages, right, wrong", [
    (acc_pages(), "acc", "ac"),
    (ac_pages(), "ac", "acc"),
    (ac_pages(x=0.0), None, None),   # AC at x = 0, or ACC with no car: shown as neither
])
def test_ac_and_acc_never_read_as_each_other(pages, right, wrong):
    for game in ("ac", "acc"):
        snapshot = take(game, ac_views(pages, 2048))
        assert (snapshot is not None) == (game == right)
    if right is None:
        return
    full = take(right, ac_views(pages, 2048))
    with pytest.raises(m.Skip):
        FORMATS[wrong].parse(full, m.Telemetry())


@pytest.mark.parametrize("status, setup_menu, state", [
    (2, 0, m.RUNNING), (3, 0, m.PAUSED), (1, 0, m.MENU), (2, 1, m.MENU)])
def test_acc_pause_replay_and_menus(status, setup_menu, state):
    update = read_through("acc", ac_views(acc_pages(status=status, setup_menu=setup_menu)))
    assert update["state"] == state


@pytest.mark.parametrize("pages", [
    [bytearray(800), bytearray(1588), bytearray(820)],     # a zeroed bridge file
    acc_pages(status=0),                                   # the game's own "off"
])
def test_no_game_in_the_pages(pages):
    with pytest.raises(NoGame):
        take("acc", ac_views(pages))


def test_acc_stalled_engine_and_red_flag():
    physics, graphics, static = acc_pages(engine_running=0)
    struct.pack_into("<i", graphics, 1528, 1)           # GlobalRed
    update = read_through("acc", ac_views((physics, graphics, static)))
    assert update["engine_warning"] is True and update["race_flag"] == m.FLAG_RED


def test_ac_counter_still_means_no_work():
    views = ac_views(acc_pages())
    reader = FORMATS["acc"].shared.reader()
    assert reader.take(views) is not None
    before = sum(v.reads for v in views.values())
    assert reader.take(views) is None
    assert sum(v.reads for v in views.values()) - before == 2   # the two counters only
    struct.pack_into("<i", views[AC_MAPS[0]].data, 0, 101)
    assert reader.take(views) is not None


def test_ac_torn_copy_is_taken_again_or_skipped():
    views = ac_views(acc_pages())
    physics = views[AC_MAPS[0]]

    def game_writes_once(image, count):
        if count == 2:   # while the page is copied
            struct.pack_into("<i", image.data, 0, 101)
            struct.pack_into("<i", image.data, 20, 7100)
    physics.on_read = game_writes_once
    snapshot = take("acc", views)
    update = FORMATS["acc"].parse(snapshot, m.Telemetry())
    assert (update["sequence"], update["rpm"]) == (101.0, 7100.0)

    def game_writes_always(image, count):
        struct.pack_into("<i", image.data, 0, 1000 + count)
    physics.on_read = game_writes_always
    with pytest.raises(m.Skip, match="torn read"):
        take("acc", views)


@pytest.mark.parametrize("snapshot", [b"", bytes(3208)[:-1], b"\xff" * 3208, bytes(3208)])
def test_ac_parsers_refuse_what_is_no_snapshot(snapshot):
    for game in ("ac", "acc"):
        with pytest.raises(m.Skip):
            FORMATS[game].parse(snapshot, m.Telemetry())


# -- iRacing ----------------------------------------------------------------

def iracing_views(image):
    return {IRACING_MAP: Image(image)}


def test_iracing_reads_the_newest_row_by_name():
    rows = [iracing_values(Gear=1, RPM=1000.0), iracing_values(Gear=2, RPM=2000.0),
            iracing_values()]
    update = read_through("iracing", iracing_views(iracing_image(rows, ticks=(10, 11, 12))))
    assert update == {
        "state": m.RUNNING, "sequence": 12.0, "rpm": 6200.0, "redline": 7500.0,
        "idle_rpm": 900.0, "rev_lights": (1 << 10) - 1, "gear": 3, "gear_count": 6,
        "speed": 40.0, "speed_unit": m.KMH, "lap_time_current": 75.5,
        "lap_time_last": 101.25, "lap_time_best": 100.5, "lap_number": 5, "position": 7,
        "fuel": 20.0, "fuel_fraction": 0.5, "pit_limiter": True, "in_pit": True,
        "abs_active": True, "engine_warning": False, "race_flag": m.FLAG_GREEN,
        "car_id": "mx5 mx52016"}
    # The newest row wherever it sits among the buffers.
    rows = [iracing_values(), iracing_values(Gear=1), iracing_values(Gear=2)]
    update = read_through("iracing", iracing_views(iracing_image(rows, ticks=(30, 28, 29))))
    assert update["gear"] == 3


@pytest.mark.parametrize("rpm, lit", [
    (4999.0, 0), (5000.0, 1), (6000.0, 8), (6499.0, 13), (6500.0, 14), (6999.0, 14),
    (7000.0, 15)])
def test_iracing_shift_lights_follow_the_cars_own_points(rpm, lit):
    rows = [iracing_values(RPM=rpm)] * 3
    update = read_through("iracing", iracing_views(iracing_image(rows)))
    assert update["rev_lights"] == (1 << lit) - 1


@pytest.mark.parametrize("changes, expected", [
    ({"IsOnTrack": False}, {"state": m.MENU}),
    ({"IsInGarage": True}, {"state": m.MENU}),
    ({"IsReplayPlaying": True}, {"state": m.MENU}),
    ({"SessionFlags": 0x20 | 0x04}, {"race_flag": m.FLAG_BLUE}),
    ({"SessionFlags": 0x8000 | 0x20}, {"race_flag": m.FLAG_YELLOW}),
    ({"EngineWarnings": 0x08}, {"engine_warning": True, "pit_limiter": False}),
    ({"DisplayUnits": 0}, {"speed_unit": m.MPH}),
    ({"Gear": -1, "LapLastLapTime": -1.0}, {"gear": -1, "lap_time_last": None}),
])
def test_iracing_states_flags_and_warnings(changes, expected):
    rows = [iracing_values(**changes)] * 3
    update = read_through("iracing", iracing_views(iracing_image(rows)))
    assert {key: update[key] for key in expected} == expected


def test_iracing_not_connected_is_no_game_and_unknown_header_refused():
    rows = [iracing_values()] * 3
    with pytest.raises(NoGame):
        take("iracing", iracing_views(iracing_image(rows, status=0)))
    with pytest.raises(NoGame):
        take("iracing", iracing_views(bytearray(64 * 1024)))
    with pytest.raises(m.Skip, match="version"):
        take("iracing", iracing_views(iracing_image(rows, version=7)))


def test_iracing_tick_and_session_updates():
    rows = [iracing_values()] * 3
    views = iracing_views(iracing_image(rows))
    image = views[IRACING_MAP]
    reader = FORMATS["iracing"].shared.reader()
    assert reader.take(views) is not None
    assert reader.take(views) is None                     # tick 12 again: no work
    # A new tick in buffer 0, and a new YAML: the new redline is read.
    struct.pack_into("<i", image.data, 48, 13)
    text = image.data[8192:8192 + 4000].replace(b"7500.000", b"8100.000")
    image.data[8192:8192 + 4000] = text
    struct.pack_into("<i", image.data, 12, 2)             # sessionInfoUpdate
    update = FORMATS["iracing"].parse(reader.take(views), m.Telemetry())
    assert update["redline"] == 8100.0 and update["sequence"] == 13.0


def test_iracing_torn_row_is_read_again_or_skipped():
    rows = [iracing_values()] * 3
    views = iracing_views(iracing_image(rows))
    image = views[IRACING_MAP]
    # The game moves buffer 2 on once, right after the row was copied.
    moved = []

    def rewrite_once(img, count):
        if not moved and count == 5:   # header, variables, YAML, row; then the tick
            struct.pack_into("<i", img.data, 48 + 32, 15)
            moved.append(True)
    image.on_read = rewrite_once
    assert FORMATS["iracing"].parse(take("iracing", views), m.Telemetry())["sequence"] == 15.0

    def rewrite_always(img, count):
        struct.pack_into("<i", img.data, 48 + 32, 100 + count)
    image.on_read = rewrite_always
    with pytest.raises(m.Skip, match="torn read"):
        take("iracing", views)


def test_iracing_session_text_scan():
    values, path = iracing.session_values(
        "DriverInfo:\n DriverCarIdx: 0\n DriverCarRedLine: 6800.0\n Drivers:\n"
        " - CarIdx: 0\n   CarPath: \"dallarair18\"\nCarSetup:\n DriverCarRedLine: 1\n")
    assert values == {"DriverCarIdx": 0.0, "DriverCarRedLine": 6800.0}
    assert path == "dallarair18"


@pytest.mark.parametrize("garbage", [b"\xff" * 64 * 1024, bytes(range(256)) * 256])
def test_iracing_garbage_map_gives_a_skip_not_a_crash(garbage):
    image = bytearray(garbage)
    struct.pack_into("<i", image, 4, 1)      # says connected
    try:
        snapshot = take("iracing", iracing_views(image))
    except (m.Skip, Exception) as error:
        assert isinstance(error, (m.Skip,)) or type(error).__name__ == "Gone", error
        return
    update = FORMATS["iracing"].parse(snapshot, m.Telemetry())
    assert all(not isinstance(v, float) or math.isfinite(v) for v in update.values())


# -- rFactor 2 and Le Mans Ultimate ---------------------------------------------

def rf2_views(tel, sco):
    return {RF2_NAMES[0]: Image(tel), RF2_NAMES[1]: Image(sco)}


RF2_EXPECTED = {
    "state": m.RUNNING, "sequence": 1000.0, "rpm": 8200.0, "redline": 9000.0, "gear": 4,
    "gear_count": 6, "speed": pytest.approx(math.sqrt(9.0 + 1600.0)), "fuel": 45.0,
    "fuel_fraction": 0.5, "pit_limiter": False, "in_pit": False, "engine_warning": False,
    "lap_time_current": 69.5, "lap_time_last": 99.5, "lap_time_best": 98.25,
    "lap_number": 12, "position": 4, "race_flag": m.FLAG_GREEN, "car_id": "Oreca 07 #38"}


def test_rf2_player_found_by_id_across_both_maps():
    assert read_through("rf2", rf2_views(*rf2_maps())) == RF2_EXPECTED


def test_lmu_data_read_at_its_own_offsets():
    expected = dict(RF2_EXPECTED, position=2)
    assert read_through("lmu", {"LMU_Data": Image(lmu_data())}) == expected
    assert read_through("lmu", {"LMU_Data": Image(lmu_data(index=5))}) == expected


def test_lmu_falls_back_to_the_plugins_maps():
    assert read_through("lmu", rf2_views(*rf2_maps())) == RF2_EXPECTED


@pytest.mark.parametrize("changes, expected", [
    ({"phase": 9}, {"state": m.PAUSED}),
    ({"realtime": 0}, {"state": m.MENU}),
    ({"player": {"garage": 1}}, {"state": m.MENU}),
    ({"player": {"control": 3}}, {"state": m.MENU}),
    ({"phase": 6}, {"race_flag": m.FLAG_YELLOW}),
    ({"phase": 7}, {"race_flag": m.FLAG_RED}),
    ({"player": {"flag": 6}}, {"race_flag": m.FLAG_BLUE}),
    ({"player": {"in_pits": 1}, "telemetry": {"limiter": 1}},
     {"in_pit": True, "pit_limiter": True}),
    ({"telemetry": {"overheating": 1, "gear": -1}}, {"engine_warning": True, "gear": -1}),
    ({"player": {"best": -1.0, "last": 0.0}}, {"lap_time_best": None, "lap_time_last": None}),
])
def test_rf2_and_lmu_states_flags_and_warnings(changes, expected):
    for game, views in (("rf2", rf2_views(*rf2_maps(**changes))),
                        ("lmu", {"LMU_Data": Image(lmu_data(**changes))})):
        update = read_through(game, views)
        assert {key: update[key] for key in expected} == expected, game


def test_lmu_player_without_a_car_is_a_menu():
    assert read_through("lmu", {"LMU_Data": Image(lmu_data(has_vehicle=0))})["state"] == m.MENU


@pytest.mark.parametrize("views", [
    rf2_views(bytearray(241680), bytearray(75312)),
    {"LMU_Data": Image(bytearray(505000))},
    {"LMU_Data": Image(lmu_data(game_version=0))},
])
def test_rf2_and_lmu_zeroed_maps_are_no_game(views):
    with pytest.raises(NoGame):
        take("lmu" if "LMU_Data" in views else "rf2", views)


def test_rf2_write_in_progress_is_never_read():
    with pytest.raises(m.Skip, match="torn read"):
        take("rf2", rf2_views(*rf2_maps(torn=True)))


def test_rf2_version_checked_after_the_copy():
    tel, sco = rf2_maps()
    views = rf2_views(tel, sco)

    def writes_during_the_copy(image, count):
        if count == 3:     # the plugin starts and ends a write while the bridge copies
            struct.pack_into("<II", image.data, 0, 41, 41)
    views[RF2_NAMES[1]].on_read = writes_during_the_copy
    reader = FORMATS["rf2"].shared.reader()
    assert reader.take(views) is not None      # taken again, consistent
    assert reader.take(views) is None          # and nothing moved since


def test_lmu_clock_moving_during_the_copy_is_read_again():
    data = lmu_data()
    views = {"LMU_Data": Image(data)}
    calls = []

    def game_writes(image, count):
        calls.append(count)
        struct.pack_into("<d", image.data, 1700, 1000.0 + count)    # mCurrentET
    views["LMU_Data"].on_read = game_writes
    with pytest.raises(m.Skip, match="torn read"):
        take("lmu", views)


def test_rf2_no_player_is_no_game():
    tel, sco = rf2_maps()
    sco[560 + 584 + 196] = 0                   # nobody is the player
    with pytest.raises(NoGame):
        take("rf2", rf2_views(tel, sco))


# -- RaceRoom -------------------------------------------------------------------

def r3e_views(data):
    return {"$R3E": Image(data)}


@pytest.mark.parametrize("version", sorted(R3E_OFFSETS))
def test_r3e_every_known_layout(version):
    update = read_through("r3e", r3e_views(r3e_image(version)))
    expected = {
        "state": m.RUNNING, "rpm": pytest.approx(6000.0), "redline": pytest.approx(8000.0),
        "rev_lights": (1 << 6) - 1, "gear": 3, "speed": 50.0, "lap_time_current": 42.25,
        "lap_time_last": None, "lap_time_best": 88.5, "position": 6, "fuel": 30.0,
        "fuel_fraction": 0.5, "fuel_laps": 12.0, "pit_limiter": True, "in_pit": False,
        "abs_active": True, "tc_active": False, "engine_warning": False, "race_flag": None}
    assert {key: update[key] for key in expected} == expected
    # Laps and the car's model id where the layout is known to hold them.
    if R3E_OFFSETS[version]["laps"] is not None:
        assert update["lap_number"] == 9
    assert update["car_id"] == ("4321" if R3E_OFFSETS[version]["vehicle"] else None)


@pytest.mark.parametrize("rpm, lit", [(5400.0, 0), (5413.0, 1), (6000.0, 6), (6999.0, 14),
                                      (7000.0, 15)])
def test_r3e_shift_lights_from_the_games_upshift_point(rpm, lit):
    update = read_through("r3e", r3e_views(r3e_image(rpm=rpm)))
    assert update["rev_lights"] == (1 << lit) - 1


@pytest.mark.parametrize("version, changes, expected", [
    ((3, 5), {"paused": 1}, {"state": m.PAUSED}),
    ((3, 5), {"menus": 1}, {"state": m.MENU}),
    ((3, 3), {"replay": 1}, {"state": m.MENU}),
    ((3, 5), {"garage": 1}, {"state": m.MENU}),
    ((3, 5), {"control": 3}, {"state": m.MENU}),
    ((2, 16), {"yellow": 1, "blue": 1}, {"race_flag": m.FLAG_YELLOW}),
    ((3, 1), {"blue": 1}, {"race_flag": m.FLAG_BLUE}),
    ((3, 2), {"gear": -2, "abs_state": 1}, {"gear": None, "abs_active": False}),
    ((3, 4), {"gear": -1, "limiter": -1}, {"gear": -1, "pit_limiter": False}),
])
def test_r3e_states_and_flags(version, changes, expected):
    update = read_through("r3e", r3e_views(r3e_image(version, **changes)))
    assert {key: update[key] for key in expected} == expected


def test_r3e_34_offset_36_is_not_the_garage():
    data = r3e_image((3, 4))
    struct.pack_into("<i", data, 36, 1)
    assert read_through("r3e", r3e_views(data))["state"] == m.RUNNING


@pytest.mark.parametrize("image, named", [
    (r3e_image((3, 6)), "3.6"),
    (r3e_image((4, 0)), "4.0"),
    (r3e_image((3, 0)), "3.0"),
    (r3e_image((2, 11), drivers_at=1900), "2.11"),     # a 2.x that is not laid out as 2.16
    (r3e_image((3, 5), driver_size=316), "3.5"),        # says 3.5, describes 3.1
    (r3e_image((3, 3), drivers_at=1996), "3.3"),        # says 3.3, describes 3.2
])
def test_r3e_unknown_layouts_refused_by_name(image, named):
    with pytest.raises(Refused, match=r"version %s is not one" % re.escape(named)):
        take("r3e", r3e_views(image))


def test_r3e_zeroed_and_unchanging_and_torn():
    with pytest.raises(NoGame):
        take("r3e", r3e_views(bytearray(64000)))
    views = r3e_views(r3e_image())
    reader = FORMATS["r3e"].shared.reader()
    assert reader.take(views) is not None
    assert reader.take(views) is None          # nothing changed: no news

    def game_writes(image, count):
        struct.pack_into("<f", image.data, 1396, 100.0 + count)   # engine_rps, 3.5
    views["$R3E"].on_read = game_writes
    with pytest.raises(m.Skip, match="torn read"):
        reader.take(views)


def test_r3e_file_of_the_2x_size_still_reads_a_3x_game():
    # Datalink's preset makes the file 39320 bytes, the 2.x structure.
    update = read_through("r3e", r3e_views(r3e_image((3, 5), file_size=39320)))
    assert update["gear"] == 3


# -- hostile images ---------------------------------------------------------------

SHM_GAMES = sorted(name for name, fmt in FORMATS.items() if fmt.shared is not None)


def hostile_views(game, seed, size):
    """Every map of the game filled with the same garbage."""
    import random
    rng = random.Random(seed)
    noise = bytearray(rng.getrandbits(8) for _ in range(size))
    # Some counters set, so that the readers get past "no game".
    for offset in (0, 4, 64):
        noise[offset:offset + 4] = struct.pack("<i", rng.choice((1, 2, 3, -1, 1 << 30)))
    return {map_.name: Image(noise) for map_ in FORMATS[game].shared.maps}


@pytest.mark.parametrize("game", SHM_GAMES)
@pytest.mark.parametrize("seed", range(12))
@pytest.mark.parametrize("size", [0, 7, 1000, 4096, 330000])
def test_garbage_maps_give_a_skip_or_sane_values(game, seed, size):
    from parser_support import insane_fields
    try:
        snapshot = take(game, hostile_views(game, seed, size))
    except (m.Skip, Gone):
        return
    if snapshot is None:
        return
    try:
        update = FORMATS[game].parse(snapshot, m.Telemetry())
    except m.Skip:
        return
    assert insane_fields(update) == []


# -- iRacing .ibt files -------------------------------------------------------------

def test_ibt_records_become_snapshots_in_order():
    rows = [iracing_values(Gear=g) for g in (1, 2, 3)]
    data = bytearray(ibt_file(rows, tick_rate=60))
    rate, snapshots = iracing.read_ibt(io.BytesIO(bytes(data)))
    assert rate == 60.0
    assert [FORMATS["iracing"].parse(s, m.Telemetry())["gear"] for s in snapshots] == [1, 2, 3]
    # A file the sim never closed says 0 records: read to the end, whole records only.
    struct.pack_into("<i", data, 140, 0)
    rate, snapshots = iracing.read_ibt(io.BytesIO(bytes(data[:-5])))
    assert len(list(snapshots)) == 2


@pytest.mark.parametrize("data", [b"", b"SLF1DREC" + bytes(200), bytes(400),
                                  struct.pack("<10i", 2, 1, 60, 1, 0, 0, 0, 144, 1, 64)
                                  + bytes(200)])
def test_what_is_not_an_ibt_file_is_refused(data):
    with pytest.raises(iracing.IbtError):
        iracing.read_ibt(io.BytesIO(data))
