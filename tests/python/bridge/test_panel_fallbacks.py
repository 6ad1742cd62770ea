"""Both panels show something in every game with the default settings: each
bundled lap, read by its parser, shown by the policy."""
import pytest

import bridge_support  # noqa: F401  (puts the repository on sys.path)
from slif1dash import config, games, model, policy, record, recordings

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
])
def test_the_right_panel_falls_back_to_the_rpm_only_without_a_lap_time(game, right):
    texts = {policy.compose(t, time, DEFAULTS, None, time).right for time, t in shown_records(game)}
    laps = {text for text in texts if ":" in text}    # m:ss.t; an rpm has no colon
    if right == "lap":
        assert laps
    else:
        assert not laps and all(text.strip().replace(".", "").isdigit() for text in texts)
