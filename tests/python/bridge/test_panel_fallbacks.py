"""Both panels show something in every game with the default settings: each
bundled lap, read by its parser, shown by the policy; for the games read from
shared memory, a memory image of each, read by its reader."""
import pytest

import bridge_support  # noqa: F401  (puts the repository on sys.path)
from shm_images import (ac_pages, acc_pages, iracing_image, iracing_values, lmu_data,
                        r3e_image, rf2_maps)
from slif1dash import config, games, model, policy, record, recordings
from test_shm_games import (IRACING_MAP, Image, ac_views, r3e_views, read_through,
                            rf2_views)

DEFAULTS = config.defaults()


def shown_records(game):
    """Every record of the bundled lap the board shows, once the engine runs."""
    with open(recordings.path(game), "rb") as stream:
        _, entries = record.read(stream)
        telemetry = model.Telemetry(game=game)
        for entry in entries:
            try:
                telemetry = telemetry.apply(games.FORMATS[game].parse(entry.datagram, telemetry))
            except model.Skip:
                continue
            if policy.shown(telemetry) and telemetry.rpm is not None:
                yield entry.time, telemetry


@pytest.mark.parametrize("game", recordings.GAMES)
def test_the_defaults_fill_both_panels_in_every_game(game):
    images = [policy.compose(t, time, DEFAULTS, None, time) for time, t in shown_records(game)]
    assert len(images) > 1000
    empty = [image for image in images if not image.left.strip() or not image.right.strip()]
    assert empty == []


@pytest.mark.parametrize("game, right", [
    ("outgauge", "rpm"),          # OutGauge gives no lap time
    ("f1", "lap"), ("forza", "lap"), ("pcars2", "lap"), ("codemasters", "lap"),
    ("gt7", "lap"), ("ac-udp", "lap"), ("wrc", "lap"), ("rbr", "lap"),
])
def test_the_right_panel_falls_back_to_the_rpm_only_without_a_lap_time(game, right):
    texts = {policy.compose(t, time, DEFAULTS, None, time).right for time, t in shown_records(game)}
    laps = {text for text in texts if ":" in text}    # m:ss.t; an rpm has no colon
    if right == "lap":
        assert laps
    else:
        assert not laps and all(text.strip().replace(".", "").isdigit() for text in texts)


MEMORY_IMAGES = {
    "ac": lambda: ac_views(ac_pages()),
    "acc": lambda: ac_views(acc_pages()),
    "iracing": lambda: {IRACING_MAP: Image(iracing_image([iracing_values()] * 3))},
    "rf2": lambda: rf2_views(*rf2_maps()),
    "lmu": lambda: {"LMU_Data": Image(lmu_data())},
    "r3e": lambda: r3e_views(r3e_image()),
}


def test_every_game_read_from_shared_memory_is_covered():
    assert set(MEMORY_IMAGES) == {name for name, entry in games.FORMATS.items()
                                  if getattr(entry, "shared", None) is not None}


@pytest.mark.parametrize("game", sorted(MEMORY_IMAGES))
def test_the_defaults_fill_both_panels_from_shared_memory(game):
    update = read_through(game, MEMORY_IMAGES[game]())
    telemetry = model.Telemetry(game=game).apply(update)
    image = policy.compose(telemetry, 1.0, DEFAULTS, None, 1.0)
    assert image.left.strip() and ":" in image.right     # the speed, the current lap
    # Before the first lap's clock runs (or a game that leaves it out): the rpm.
    image = policy.compose(telemetry.apply({"lap_time_current": None}), 1.0, DEFAULTS, None, 1.0)
    assert image.right.strip() == "%d" % round(update["rpm"])
