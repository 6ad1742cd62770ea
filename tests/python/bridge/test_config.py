"""Settings files, the printed settings, and the state file of learned redlines."""
import dataclasses
import json
import os

import pytest

import bridge_support  # noqa: F401  (puts the repository on sys.path)
from slif1dash import config
from slif1dash import redlines as redlines_module


def load_text(tmp_path, text):
    path = tmp_path / "slif1dash.toml"
    path.write_text(text)
    return config.load(str(path))


def test_no_file_gives_the_documented_defaults():
    settings = config.load(None)
    assert settings.listen["outgauge"] == "0.0.0.0:4444"
    assert settings.listen["f1"] == "0.0.0.0:20777"
    assert (settings.speed_unit, settings.left_panel, settings.right_panel) == (
        "game", ("speed",), ("lap_current", "rpm"))
    assert settings.warning_leds == ("pit_limiter", "tc", "abs", "low_fuel", "flag", "engine")
    assert (settings.rpm_start, settings.rpm_full, settings.flash_shift) == (0.75, 0.97, 4.0)
    assert (settings.low_fuel_laps, settings.low_fuel_fraction) == (2.0, 0.10)
    assert (settings.blank_after, settings.max_reports_per_second) == (2.0, 100.0)


def test_every_key_changes_its_setting(tmp_path):
    settings = load_text(tmp_path, """
[games]
enabled = ["f1"]
[games.f1]
listen = "127.0.0.1:20778"
[display]
speed_unit = "mph"
left_panel = "position"
right_panel = "lap_best"
blank_after = 5
max_reports_per_second = 60
[rpm]
lights = "linear"
start = 0.5
full = 0.9
[warnings]
leds = ["none", "abs", "tc", "pit_limiter", "blue_flag", "engine"]
low_fuel_laps = 1.5
low_fuel_fraction = 0.2
[flash]
shift = 8
pit_limiter = 2
[cars."f1:0"]
shift_rpm = 11800
[cars.XRT]
gears = [6500, 6800]
[cars."codemasters:*"]
shift_rpm = 6000
""")
    assert settings.enabled == ("f1",)
    assert settings.address("f1") == ("127.0.0.1", 20778)
    assert (settings.speed_unit, settings.left_panel, settings.right_panel) == (
        "mph", ("position",), ("lap_best",))
    assert (settings.blank_after, settings.max_reports_per_second) == (5.0, 60.0)
    assert (settings.rev_lights, settings.rpm_start, settings.rpm_full) == ("linear", 0.5, 0.9)
    assert settings.warning_leds[0] == "none" and settings.warning_leds[4] == "blue_flag"
    assert (settings.low_fuel_laps, settings.low_fuel_fraction) == (1.5, 0.2)
    assert (settings.flash_shift, settings.flash_warning) == (8.0, {"pit_limiter": 2.0})
    assert settings.shift_rpm("f1", "0", 3) == 11800.0
    assert settings.shift_rpm("outgauge", "XRT", 2) == 6800.0
    assert settings.shift_rpm("outgauge", "XRT", 3) is None
    # "game:*" serves every car of the game, also where the game names none.
    assert settings.shift_rpm("codemasters", "7000-1000-5", 2) == 6000.0
    assert settings.shift_rpm("codemasters", None, 2) == 6000.0
    assert settings.shift_rpm("f1", None, 2) is None


@pytest.mark.parametrize("text, line, key", [
    ('[display]\nleft_panel = "sped"\n', 2, "display.left_panel"),
    ('\n\n[display]\nspeed = 3\n', 4, "display.speed"),
    ('[rpm]\nstart = 0.9\nfull = 0.8\n', 2, "rpm.start"),
    ('[rpm]\nfull = "high"\n', 2, "rpm.full"),
    ('[warnings]\nleds = ["abs"]\n', 2, "warnings.leds"),
    ('[games.nascar]\nlisten = ":1"\n', 1, "games.nascar"),
    ('[games.f1]\n  listen = "somewhere"\n', 2, "games.f1.listen"),
    ('[games.f1]\nlisten = "0.0.0.0:70000"\n', 2, "games.f1.listen"),
    ('[flash]\nshift = -1\n', 2, "flash.shift"),
    ('[cars."X R T"]\nshift_rpm = true\n', 2, 'cars."X R T".shift_rpm'),
    ('[cars.XRT]\ngears = [6000, "x"]\n', 2, "cars.XRT.gears"),
    ('display = 3\n', 1, "display"),
    ('[games]\ndisplay.left_panel = "x"\n', 2, "games.display"),   # dotted within a table
    ('[[display]]\nleft_panel = "x"\n', 1, "display"),
    # Errors of the TOML itself, keyed by the line the decoder names.
    ('[display]\nleft_panel = "speed"\nleft_panel = "rpm"\n', 3, "display.left_panel"),
    ('[rpm]\nstart = 0.5 0.6\n', 2, "rpm.start"),
    ('[display]\nspeed_unit = "kmh"\nleft_panel = \n', 3, "display.left_panel"),
])
def test_errors_name_file_line_and_key(tmp_path, text, line, key):
    with pytest.raises(config.ConfigError) as raised:
        load_text(tmp_path, text)
    assert str(raised.value).startswith(
        "config file %s, line %d, key %s: " % (tmp_path / "slif1dash.toml", line, key))


@pytest.mark.parametrize("text, line, key", [
    # Too large for a float: not a traceback.
    ('[rpm]\nstart = 1' + '0' * 400 + '\n', 2, "rpm.start"),
    ('[cars.XRT]\ngears = [6000, -' + '9' * 400 + ']\n', 2, "cars.XRT.gears"),
    # Nested beyond any settings file: the decoder would recurse without end.
    ('[display]\nblank_after = 1\nleft_panel = ' + '[' * 100000 + ']' * 100000 + '\n',
     3, "display.left_panel"),
    ('[display]\nleft_panel = [\n' + '[' * 70 + '\n' + ']' * 70 + ']\n', 3,
     "display.left_panel"),
    # Longer than Python converts from text at all.
    ('[rpm]\nfull = 0.9\nstart = ' + '7' * 5000 + '\n', 3, "rpm.start"),
    # A lone surrogate in a key is refused, and named escaped: printable.
    ('[cars."\\ud800"]\nshift_rpm = 1\n', 1, 'cars."\\uD800"'),
], ids=["huge number", "huge number in a list", "100000 nested lists", "nested over lines",
        "5000 digits", "lone surrogate"])
def test_hostile_values_name_file_line_and_key(tmp_path, text, line, key):
    with pytest.raises(config.ConfigError) as raised:
        load_text(tmp_path, text)
    assert str(raised.value).startswith(
        "config file %s, line %d, key %s: " % (tmp_path / "slif1dash.toml", line, key))


def test_brackets_in_strings_and_comments_are_no_nesting(tmp_path):
    deep = "[" * 100
    settings = load_text(tmp_path, '# %s\n[cars."%s"] # %s\nshift_rpm = 7000\n' % (deep, deep, deep))
    assert settings.cars[deep].shift_rpm == 7000.0


def test_default_ports_come_from_the_format_registry(monkeypatch):
    from slif1dash import games
    fake = {"one": dataclasses.replace(games.FORMATS["f1"], name="one", port=1234),
            "polled": dataclasses.replace(games.FORMATS["f1"], name="polled", port=None)}
    monkeypatch.setattr(games, "FORMATS", fake)
    settings = config.defaults()
    # A polled game has no address, and is enabled like the rest.
    assert settings.listen == {"one": "0.0.0.0:1234"}
    assert settings.enabled == ("one", "polled")


@pytest.mark.parametrize("text, left, right", [
    ('[display]\nleft_panel = "rpm"\n', ("rpm",), ("lap_current", "rpm")),
    ('[display]\nright_panel = ["lap_last", "position", "blank"]\n', ("speed",),
     ("lap_last", "position", "blank")),
])
def test_a_panel_takes_one_content_or_a_list(tmp_path, text, left, right):
    settings = load_text(tmp_path, text)
    assert (settings.left_panel, settings.right_panel) == (left, right)


@pytest.mark.parametrize("value", ['[]', '["speed", 3]', '["speed", "sped"]', '3'])
def test_a_panel_list_of_unknown_or_no_contents_is_refused(tmp_path, value):
    with pytest.raises(config.ConfigError, match="line 2, key display.right_panel"):
        load_text(tmp_path, '[display]\nright_panel = %s\n' % value)


def test_names_are_checked_against_the_policy_tables(tmp_path, monkeypatch):
    from slif1dash import policy
    monkeypatch.setitem(policy.PANELS, "boost", lambda t, settings: "1.2")
    monkeypatch.setitem(policy.WARNINGS, "oil", lambda t, settings: True)
    settings = load_text(tmp_path, '[display]\nleft_panel = "boost"\n[warnings]\n'
                                   'leds = ["oil", "none", "none", "none", "none", "none"]\n'
                                   '[flash]\noil = 2\n')
    assert settings.left_panel == ("boost",) and settings.flash_warning == {"oil": 2.0}


def test_syntax_error_without_a_key_still_names_the_line(tmp_path):
    with pytest.raises(config.ConfigError, match=r"slif1dash.toml: .*line 1"):
        load_text(tmp_path, '[rpm\nstart = 0.5\n')


def test_missing_file(tmp_path):
    with pytest.raises(config.ConfigError, match="cannot read config file"):
        config.load(str(tmp_path / "nowhere.toml"))


@pytest.mark.parametrize("endless", ["/dev/zero", "/dev/urandom"])
def test_a_config_file_that_never_ends_is_refused(endless):
    # Read whole, it would take all the memory there is.
    with pytest.raises(config.ConfigError, match="config file %s is larger than" % endless):
        config.load(endless)


@pytest.mark.parametrize("text", [
    "",
    '[display]\nspeed_unit = "mph"\nright_panel = "fuel_laps"\n[flash]\nabs = 1.5\n',
    '[cars."odd \\"name\\" \\u0001"]\nshift_rpm = 7000.5\ngears = [1000, 2000]\n',
    '[games]\nenabled = []\n[games.outgauge]\nlisten = "[::1]:4444"\n',
    '[display]\nleft_panel = ["fuel_laps", "fuel"]\nright_panel = "rpm"\n',
])
def test_printed_settings_load_back_the_same(tmp_path, text):
    settings = load_text(tmp_path, text)
    printed = config.dumps(settings)
    assert load_text(tmp_path, printed) == settings


def test_learned_redlines_survive_a_new_session(tmp_path):
    path = str(tmp_path / "state" / "redlines.json")
    first = config.Redlines(path)
    assert first.learn("outgauge/XRT", 7100.0) == 7100.0
    assert first.learn("outgauge/XRT", 6900.0) == 7100.0
    first.save()
    assert config.Redlines(path).get("outgauge/XRT") == 7100.0
    # The new file renamed over the old one: no temporary left behind.
    assert sorted(os.listdir(os.path.dirname(path))) == ["redlines.json", "redlines.json.lock"]


@pytest.mark.parametrize("content", [b"{not json", b'{"redlines": 3}', b"\xff\xfe", b""])
def test_a_damaged_state_file_costs_only_the_learned_values(tmp_path, content):
    path = tmp_path / "redlines.json"
    path.write_bytes(content)
    redlines = config.Redlines(str(path))
    assert redlines.get("outgauge/XRT") is None and redlines.problem
    redlines.learn("outgauge/XRT", 7000.0)
    redlines.save()
    assert json.loads(path.read_text())["redlines"] == {"outgauge/XRT": 7000.0}


def test_a_failed_save_leaves_the_old_file_whole(tmp_path, monkeypatch):
    path = tmp_path / "state" / "redlines.json"
    redlines = config.Redlines(str(path))
    redlines.learn("a/1", 5000.0)
    redlines.save()
    before = path.read_bytes()

    def crash(*args, **kwargs):
        raise OSError(28, "No space left on device")

    redlines.learn("a/1", 6000.0)
    monkeypatch.setattr(redlines_module.os, "replace", crash)
    with pytest.raises(OSError):
        redlines.save()
    assert path.read_bytes() == before
    assert sorted(os.listdir(str(path.parent))) == ["redlines.json", "redlines.json.lock"]


def test_data_folder_follows_xdg(monkeypatch, tmp_path):
    monkeypatch.setenv("XDG_DATA_HOME", str(tmp_path))
    assert config.data_folder() == str(tmp_path / "slif1dash")
    monkeypatch.delenv("XDG_DATA_HOME")
    assert config.data_folder() == os.path.join(os.path.expanduser("~"), ".local", "share",
                                                "slif1dash")
