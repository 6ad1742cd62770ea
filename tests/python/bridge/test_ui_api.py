"""The page's server over loopback, against a stand-in for the loop: the
state it publishes, the settings round trip, what it refuses (foreign Host
and Origin, a missing token, bad bodies) and what hostile clients cost."""
import http.client
import json
import os
import queue
import re
import socket
import struct
import sys
import threading
import time
import types

import pytest

from bridge_support import (FakeBoard, boards, ready, start_bridge,  # noqa: F401  (also puts the
                            wait_for_display)              # repository on sys.path)
from support import limit
from tools.vslif1 import decoder
from slif1dash import config, policy
from slif1dash.ui import link as ui_link
from slif1dash.ui import server as ui_server
from slif1dash.ui.link import Link, State


class FakeBridge:
    """What the Link reads of the bridge, and what it hands to it."""

    def __init__(self):
        self.settings = config.defaults()
        self.board = types.SimpleNamespace(shown=policy.BLANK)
        self.redlines = types.SimpleNamespace(items=lambda: {"outgauge/XRT": 7540.0}.items())
        self.overlay = None
        self.used = []
        self.view()

    def view(self, active=None, rates=None, connected=False, identity="", skipped=None):
        """A new snapshot of the bridge, as the loop renews it."""
        games = tuple(types.SimpleNamespace(name=name, rate=rate)
                      for name, rate in (rates or {}).items())
        self.state = types.SimpleNamespace(
            active=active, games=games, connected=connected, identity=identity,
            skipped=tuple(sorted((skipped or {}).items(), key=lambda i: -i[1])))

    def use_settings(self, settings):
        self.used.append(settings)
        self.settings = settings


class Page:
    """A server on a free loopback port with a config file in effect."""

    def __init__(self, tmp_path, config_text=None, path="settings.toml", host="127.0.0.1"):
        self.folder = tmp_path / "conf"
        self.folder.mkdir(exist_ok=True)
        self.path = str(self.folder / path) if path else None
        if config_text is not None:
            with open(self.path, "w") as stream:
                stream.write(config_text)
        saved = config.load(self.path) if config_text is not None else config.defaults()
        self.wakes = 0
        self.link = Link(wake=self._wake)
        self.server = ui_server.start(self.link, saved, self.path, host, 0)
        self.port = self.server.port
        self.host = "127.0.0.1:%d" % self.port
        self.token = self.server.token

    def _wake(self):
        self.wakes += 1

    def request(self, method, path, body=None, headers=None, token=True, host=None,
                raw=None):
        """(status, parsed JSON or text, response headers)."""
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=limit(10))
        sent = {"Host": host or self.host}
        if body is not None or raw is not None:
            sent["Content-Type"] = "application/json"
        if token and method != "GET":
            sent[ui_server.TOKEN_HEADER] = self.token
        sent.update(headers or {})
        sent = {k: v for k, v in sent.items() if v is not None}
        data = raw
        if data is None and body is not None:
            data = json.dumps(body).encode()
        connection.request(method, path, body=data, headers=sent)
        response = connection.getresponse()
        text = response.read()
        connection.close()
        kind = response.getheader("Content-Type", "")
        parsed = json.loads(text) if kind.startswith("application/json") and text else text
        return response.status, parsed, response

    def requests(self):
        """What the page asked of the loop so far."""
        asked = []
        while True:
            try:
                asked.append(self.link._requests.get_nowait())
            except queue.Empty:
                return asked

    def close(self):
        self.server.close()


@pytest.fixture
def page(tmp_path):
    made = []

    def make(*args, **kwargs):
        made.append(Page(tmp_path, *args, **kwargs))
        return made[-1]

    yield make
    for one in made:
        one.close()


def file_state(path):
    with open(path, "rb") as stream:
        return stream.read(), os.stat(path).st_mtime_ns


# -- state -----------------------------------------------------------------------

def test_state_has_the_named_fields_and_what_the_board_shows(page):
    served = page()
    bridge = FakeBridge()
    bridge.view(active="f1", rates={"outgauge": 20.0, "f1": 59.94}, connected=True,
                identity="KVE100221A1B2964",
                skipped={"f1: truncated": 2, "not a datagram of an enabled game": 5})
    shown = policy.Image((1, 1, 1) + (0,) * 12, (1, 0, 0, 0, 0, 1), "4", True, " 187", "1:23.4")
    bridge.board.shown = shown
    served.link.publish(bridge, 10.0)

    status, state, _ = served.request("GET", "/api/state")
    assert status == 200
    assert set(state) == {"game", "rate_hz", "board", "image", "skipped"}
    assert (state["game"], state["rate_hz"]) == ("f1", 59.9)
    assert state["board"] == {"connected": True, "identity": "KVE100221A1B2964"}
    assert state["image"] == {"rpm": [True] * 3 + [False] * 12,
                              "warning": [True, False, False, False, False, True],
                              "gear": "4", "gear_point": True, "left": " 187", "right": "1:23.4"}
    assert state["skipped"] == {"f1: truncated": 2, "not a datagram of an enabled game": 5}
    # The learned redlines, listed per car beside the settings.
    assert served.request("GET", "/api/settings")[1]["redlines"] == {"outgauge/XRT": 7540.0}

    # The image changes between two snapshots of the bridge: the page follows.
    bridge.board.shown = shown._replace(gear="5")
    served.link.publish(bridge, 10.01)
    assert served.request("GET", "/api/state")[1]["image"]["gear"] == "5"

    bridge.view(active=None, rates={"f1": None})
    bridge.board.shown = policy.BLANK
    served.link.publish(bridge, 10.2)
    state = served.request("GET", "/api/state")[1]
    assert state["board"] == {"connected": False, "identity": None}
    assert (state["game"], state["rate_hz"], state["skipped"]) == (None, 0.0, {})
    assert state["image"]["left"] == "    "


def test_the_stream_sends_each_new_state_at_most_30_a_second(page):
    served = page()
    bridge = FakeBridge()
    with socket.create_connection(("127.0.0.1", served.port), timeout=limit(10)) as sock:
        sock.sendall(("GET /api/events HTTP/1.1\r\nHost: %s\r\n\r\n" % served.host).encode())
        reader = sock.makefile("rb")
        assert reader.readline().startswith(b"HTTP/1.1 200")
        frames = []
        started = time.monotonic()
        stop = threading.Event()

        def publish():
            # The loop at 200 turns a second, each with a new picture.
            n = 0
            while not stop.is_set():
                n += 1
                bridge.view(active="f1", skipped={"f1: truncated": n})
                served.link.publish(bridge, float(n))
                time.sleep(0.005)

        publisher = threading.Thread(target=publish)
        publisher.start()
        try:
            while len(frames) < 20:
                line = reader.readline()
                assert line, "the stream ended"
                if line.startswith(b"data: "):
                    frames.append(json.loads(line[6:]))
        finally:
            stop.set()
            publisher.join()
        elapsed = time.monotonic() - started
    counts = [frame["skipped"].get("f1: truncated", 0) for frame in frames]
    assert counts == sorted(counts) and len(set(counts)) == len(counts)
    assert elapsed >= 19 * ui_server.FRAME_INTERVAL * 0.9


# -- settings --------------------------------------------------------------------

ORIGINAL = '# my settings\n[display]\nleft_panel = "speed"\n\n[cars."XRT"]\nshift_rpm = 7000\n'


def test_settings_round_trip_writes_atomically_with_a_backup(page, tmp_path):
    served = page(ORIGINAL)
    status, answer, _ = served.request("GET", "/api/settings")
    assert status == 200
    assert answer["path"] == served.path
    assert answer["redlines"] == {}
    document = answer["settings"]
    assert document["cars"] == {"XRT": {"shift_rpm": 7000.0}}
    assert "games" not in document
    assert "lap_best" in answer["choices"]["panels"]

    document["display"]["left_panel"] = "lap_best"
    document["cars"]["ferrari:*"] = {"gears": [7000, 7200.5]}
    status, answer, _ = served.request("PUT", "/api/settings", document)
    assert status == 200, answer
    assert answer["backup"] == served.path + ".bak"
    with open(answer["backup"]) as stream:
        assert stream.read() == ORIGINAL
    written = config.load(served.path)
    assert written.cars["ferrari:*"].gears == (7000.0, 7200.5)
    assert served.request("GET", "/api/settings")[1]["settings"] == answer["settings"]
    asked = served.requests()
    assert asked == [("settings", written)] and served.wakes == 1
    # No temporary file is left beside it.
    assert sorted(os.listdir(str(served.folder))) == ["settings.toml", "settings.toml.bak"]


def test_settings_keep_the_games_table_and_a_symlinked_file(page, tmp_path):
    real = tmp_path / "real.toml"
    real.write_text('[games]\nenabled = ["f1"]\n[games.f1]\nlisten = "127.0.0.1:20999"\n')
    (tmp_path / "conf").mkdir()
    os.symlink(str(real), str(tmp_path / "conf" / "settings.toml"))
    served = page(None)
    served.server.saved = config.load(served.path)
    document = served.request("GET", "/api/settings")[1]["settings"]
    document["rpm"]["full"] = 0.95
    assert served.request("PUT", "/api/settings", document)[0] == 200
    assert os.path.islink(str(tmp_path / "conf" / "settings.toml"))
    again = config.load(str(real))
    assert again.enabled == ("f1",) and again.listen["f1"] == "127.0.0.1:20999"
    assert again.rpm_full == 0.95


@pytest.mark.parametrize("change,key", [
    (lambda d: d.update(games={"enabled": []}), "games"),
    (lambda d: d.update(colours={}), "colours"),
    (lambda d: d["display"].update(colour="red"), "display.colour"),
    (lambda d: d["display"].update(left_panel="boost"), "display.left_panel"),
    (lambda d: d["rpm"].update(start=2), "rpm.start"),
    (lambda d: d["rpm"].update(start=0.98), "rpm.start"),
    (lambda d: d["rpm"].update(full=None), "rpm.full"),
    (lambda d: d["warnings"].update(leds=["tc"] * 5), "warnings.leds"),
    (lambda d: d["warnings"].update(leds="tc"), "warnings.leds"),
    (lambda d: d["flash"].update(shift=-1), "flash.shift"),
    (lambda d: d["flash"].update(shift=True), "flash.shift"),
    (lambda d: d["flash"].update(turbo=2), "flash.turbo"),
    (lambda d: d.update(cars={"XRT": {"shift_rpm": 50}}), "cars.XRT.shift_rpm"),
    (lambda d: d.update(cars={"XRT": {"gears": "7000"}}), "cars.XRT.gears"),
    (lambda d: d.update(cars={"XRT": 7000}), "cars.XRT"),
    (lambda d: d.update(display=[1, 2]), "display"),
], ids=lambda v: v if isinstance(v, str) else "")
def test_settings_that_fail_validation_change_nothing(page, change, key):
    served = page(ORIGINAL)
    before = file_state(served.path)
    document = served.request("GET", "/api/settings")[1]["settings"]
    change(document)
    for method, path in (("PUT", "/api/settings"), ("POST", "/api/preview")):
        status, answer, _ = served.request(method, path, document)
        assert status == 422, answer
        assert answer["key"] == key and answer["error"]
    assert file_state(served.path) == before
    assert served.requests() == []
    assert not os.path.exists(served.path + ".bak")


@pytest.mark.parametrize("raw,headers,status", [
    (b"{", {}, 400),
    (b'{"rpm": {"start": NaN}}', {}, 400),
    (b"\xff\xfe", {}, 400),
    (b"[" * 100000 + b"]" * 100000, {}, 413),
    (b"[" * 30000 + b"]" * 30000, {}, 400),          # deeper than the decoder goes
    (b"[]", {}, 422),
    (b'"display"', {}, 422),
    (b"{}", {"Content-Type": "text/plain"}, 415),
    (b"{}", {"Content-Type": "application/x-www-form-urlencoded"}, 415),
], ids=["unclosed", "nan", "not-utf8", "huge", "deep", "array", "string", "text", "form"])
def test_bad_bodies_get_a_clear_4xx(page, raw, headers, status):
    served = page(ORIGINAL)
    before = file_state(served.path)
    answer = served.request("PUT", "/api/settings", raw=raw, headers=headers)
    assert answer[0] == status, answer[1]
    assert answer[1]["error"]
    assert file_state(served.path) == before
    assert served.requests() == []


def test_no_config_file_in_effect_saves_nothing(page, tmp_path):
    served = page(None, path=None)
    document = served.request("GET", "/api/settings")[1]["settings"]
    status, answer, _ = served.request("PUT", "/api/settings", document)
    assert status == 409 and "--config FILE" in answer["error"]
    assert os.listdir(str(served.folder)) == [] and served.requests() == []


def test_preview_shows_without_saving_and_revert_goes_back(page):
    served = page(ORIGINAL)
    before = file_state(served.path)
    saved = config.load(served.path)
    document = served.request("GET", "/api/settings")[1]["settings"]
    document["display"]["left_panel"] = "rpm"
    assert served.request("POST", "/api/preview", document)[0] == 200
    (kind, shown), = served.requests()
    assert kind == "settings" and shown.left_panel != saved.left_panel
    assert served.request("GET", "/api/settings")[1]["preview"] is True
    assert served.request("DELETE", "/api/preview")[0] == 200
    assert served.requests() == [("settings", saved)]
    assert file_state(served.path) == before


def test_a_preview_ends_when_the_last_page_has_gone(page, monkeypatch):
    monkeypatch.setattr(ui_server, "PREVIEW_GRACE", 0.2)
    served = page(ORIGINAL)
    saved = config.load(served.path)
    document = served.request("GET", "/api/settings")[1]["settings"]
    document["rpm"]["full"] = 0.9
    with socket.create_connection(("127.0.0.1", served.port), timeout=limit(10)) as sock:
        sock.sendall(("GET /api/events HTTP/1.1\r\nHost: %s\r\n\r\n" % served.host).encode())
        assert sock.recv(12) == b"HTTP/1.1 200"
        assert served.request("POST", "/api/preview", document)[0] == 200
        assert served.requests()[0][1].rpm_full == 0.9
    deadline = time.monotonic() + limit(5)
    asked = []
    while not asked and time.monotonic() < deadline:
        asked = served.requests()
        time.sleep(0.02)
    assert asked == [("settings", saved)]


def test_led_test_is_handed_to_the_loop():
    served_link = Link()
    served_link.ask("test")
    bridge = FakeBridge()
    assert served_link.take(bridge, 5.0) and not served_link.take(bridge, 5.1)
    sweep = bridge.overlay
    assert sweep.image(5.0) is not None and sweep.image(5.0 + sweep.duration() + 0.01) is None


def test_the_sweep_lights_every_led_and_every_character_on_every_digit():
    images = ui_link.SWEEP
    assert all(any(image.rpm[i] for image in images) for i in range(policy.RPM_LEDS))
    assert all(any(image.warning[i] for image in images) for i in range(policy.WARNING_LEDS))
    # Each LED once alone, so a swapped or dead one is seen.
    alone = [image.rpm.index(1) for image in images
             if sum(image.rpm) == 1 and not any(image.warning)]
    assert alone == list(range(policy.RPM_LEDS))
    for char in "0123456789-r":
        assert any(image.gear == char and image.left == char * 4 and image.right == char * 4
                   for image in images)
    assert any(image.gear_point and image.left.count(".") == 4 and image.right.count(".") == 4
               for image in images)
    sweep = ui_link.Sweep(100.0)
    shown = [sweep.image(100.0 + (n + 0.5) * ui_link.SWEEP_STEP) for n in range(len(images))]
    assert shown == list(images)
    assert sweep.wake_at(100.05) == pytest.approx(100.0 + ui_link.SWEEP_STEP)


def test_led_test_over_http(page):
    served = page(ORIGINAL)
    status, answer, _ = served.request("POST", "/api/test-leds")
    assert status == 202 and answer["seconds"] > 1
    assert served.requests() == [("test", None)]


# -- who may ask -----------------------------------------------------------------

@pytest.mark.parametrize("headers,token,status", [
    ({}, False, 403),
    ({ui_server.TOKEN_HEADER: "guess"}, False, 403),
    ({"Origin": "http://evil.example"}, True, 403),
    ({"Origin": "null"}, True, 403),
    ({"Origin": "http://localhost:1"}, True, 403),
    ({"Sec-Fetch-Site": "cross-site"}, True, 403),
    ({"Sec-Fetch-Site": "same-site"}, True, 403),
    ({"Origin": "SAME"}, True, 200),
    ({"Sec-Fetch-Site": "same-origin"}, True, 200),
], ids=["no-token", "wrong-token", "foreign-origin", "null-origin", "other-port-origin",
        "cross-site", "same-site", "same-origin", "fetch-same-origin"])
def test_writes_need_the_token_and_this_origin(page, headers, token, status):
    served = page(ORIGINAL)
    before = file_state(served.path)
    document = served.request("GET", "/api/settings")[1]["settings"]
    document["display"]["left_panel"] = "rpm"
    headers = {k: ("http://" + served.host if v == "SAME" else v) for k, v in headers.items()}
    for method, path, body in (("PUT", "/api/settings", document),
                               ("POST", "/api/preview", document),
                               ("POST", "/api/test-leds", None)):
        answer = served.request(method, path, body, headers=headers, token=token)
        assert answer[0] in ((200, 202) if status == 200 else (status,)), answer[1]
    if status != 200:
        assert file_state(served.path) == before
        assert served.requests() == []


@pytest.mark.parametrize("host,status", [
    ("evil.example:{port}", 403),         # a rebound name
    ("127.0.0.1.evil.example:{port}", 403),
    ("localhost.evil.example:{port}", 403),
    ("127.0.0.1:{other}", 403),
    ("10.0.0.1:{port}", 403),
    ("127.0.0.1", 403),
    ("localhost:{port}", 200),
    ("LOCALHOST:{port}", 200),
    ("127.0.0.1:{port}", 200),
], ids=lambda v: str(v))
def test_a_foreign_host_is_refused(page, host, status):
    served = page(ORIGINAL)
    host = host.format(port=served.port, other=served.port + 1)
    for path in ("/", "/api/state", "/api/settings", "/app.js"):
        answer = served.request("GET", path, host=host)
        assert answer[0] == status, (path, answer[1])
    if status == 403:
        assert served.request("PUT", "/api/settings", {}, host=host)[0] == 403
        assert served.requests() == []


def test_missing_host_is_refused(page):
    served = page()
    with socket.create_connection(("127.0.0.1", served.port), timeout=limit(10)) as sock:
        sock.sendall(b"GET /api/state HTTP/1.1\r\n\r\n")
        assert sock.recv(12) == b"HTTP/1.1 400"


def test_the_page_carries_the_token_and_no_other_file_is_reachable(page, tmp_path):
    served = page(ORIGINAL)
    status, html, response = served.request("GET", "/")
    assert status == 200
    assert ('content="%s"' % served.token).encode() in html
    assert "frame-ancestors 'none'" in response.getheader("Content-Security-Policy")
    assert response.getheader("Access-Control-Allow-Origin") is None
    for path in ("/app.js", "/style.css"):
        assert served.request("GET", path)[0] == 200
    for path in ("/../../setup.py", "/%2e%2e/%2e%2e/setup.py", "/index.html", "/page/app.js",
                 "/ui/server.py", "/settings.toml", "/" + served.path, "//etc/passwd",
                 "/app.js/..", "/api/../app.js", "/api"):
        status, answer, _ = served.request("GET", path)
        assert status == 404, path
    for target in ("http://127.0.0.1/api/state", "*", "etc/passwd"):
        with socket.create_connection(("127.0.0.1", served.port), timeout=limit(10)) as sock:
            sock.sendall(("GET %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (target, served.host)).encode())
            assert sock.recv(12) == b"HTTP/1.1 400"


def test_the_page_needs_no_network_beyond_the_machine():
    """No CDN, no web fonts: every URL the page's files name is its own."""
    folder = os.path.join(os.path.dirname(ui_server.__file__), "page")
    for name in sorted(os.listdir(folder)):
        with open(os.path.join(folder, name), encoding="utf-8") as stream:
            text = stream.read()
        outside = [url for url in re.findall(r"(?:https?:)?//[\w.-]+", text)
                   if url != "http://www.w3.org"]   # the SVG namespace, never fetched
        assert outside == [], name
        assert "@font-face" not in text and "@import" not in text, name


def test_a_lan_address_prints_a_url_with_the_token(page):
    served = page(ORIGINAL, host="0.0.0.0")
    assert re.match(r"^http://[^/]+:%d/#token=%s$" % (served.port, re.escape(served.token)),
                    served.server.url())
    local = page(ORIGINAL)
    assert local.server.url() == "http://127.0.0.1:%d/" % local.port


def test_methods_and_paths_the_server_does_not_know(page):
    served = page()
    table = [("DELETE", "/api/state", 405), ("POST", "/", 405), ("PUT", "/api/events", 405),
             ("GET", "/api/test-leds", 405), ("GET", "/api/nothing", 404),
             ("BREW", "/api/state", 405), ("HEAD", "/", 405)]
    for method, path, status in table:
        assert served.request(method, path)[0] == status, (method, path)


# -- hostile clients -------------------------------------------------------------

def test_a_huge_declared_body_is_refused_before_it_is_read(page):
    served = page(ORIGINAL)
    with socket.create_connection(("127.0.0.1", served.port), timeout=limit(10)) as sock:
        sock.sendall(("PUT /api/settings HTTP/1.1\r\nHost: %s\r\nContent-Type: application/json"
                      "\r\n%s: %s\r\nContent-Length: 1000000000\r\n\r\n{"
                      % (served.host, ui_server.TOKEN_HEADER, served.token)).encode())
        assert sock.recv(12) == b"HTTP/1.1 413"


@pytest.mark.parametrize("request_bytes", [
    b"",                                                      # connected, silent
    b"GET /api/state HTTP/1.1\r\nHost: x",                    # stops in the headers
    b"PUT /api/settings HTTP/1.1\r\nHost: {host}\r\nContent-Type: application/json\r\n"
    b"X-Slif1-Token: {token}\r\nContent-Length: 100\r\n\r\n{{\"rpm\"",   # stops in the body
], ids=["silent", "half-headers", "half-body"])
def test_half_open_connections_time_out_and_others_are_served(page, monkeypatch, request_bytes):
    monkeypatch.setattr(ui_server._Handler, "timeout", 0.5)
    served = page(ORIGINAL)
    before = file_state(served.path)
    with socket.create_connection(("127.0.0.1", served.port), timeout=limit(10)) as sock:
        sock.sendall(request_bytes.replace(b"{host}", served.host.encode())
                     .replace(b"{token}", served.token.encode()))
        # Meanwhile the page answers everyone else.
        assert served.request("GET", "/api/state")[0] == 200
        started = time.monotonic()
        while sock.recv(4096):
            pass   # a 400 for the half body, then the end
        assert time.monotonic() - started < limit(5)
    assert file_state(served.path) == before
    assert served.requests() == []


def test_too_many_connections_are_turned_away_then_served_again(page, monkeypatch):
    served = page()
    idle = [socket.create_connection(("127.0.0.1", served.port), timeout=limit(10))
            for _ in range(ui_server.MAX_CLIENTS)]
    try:
        # Wait until every one holds a slot, then one more is turned away.
        deadline = time.monotonic() + limit(10)
        while served.server._httpd._slots._value and time.monotonic() < deadline:
            time.sleep(0.01)
        with socket.create_connection(("127.0.0.1", served.port), timeout=limit(10)) as extra:
            extra.sendall(("GET /api/state HTTP/1.1\r\nHost: %s\r\n\r\n" % served.host).encode())
            assert extra.recv(12) == b"HTTP/1.1 429"
    finally:
        for sock in idle:
            sock.close()
    deadline = time.monotonic() + limit(10)
    while served.server._httpd._slots._value < ui_server.MAX_CLIENTS:
        assert time.monotonic() < deadline, "slots were not given back"
        time.sleep(0.01)
    assert served.request("GET", "/api/state")[0] == 200


def test_a_hundred_clients_opening_and_dropping_streams(page):
    """The loop goes on at its own pace throughout; the page ends in order."""
    served = page()
    bridge = FakeBridge()
    stop = threading.Event()
    gaps = []

    def loop():
        last = time.monotonic()
        n = 0
        while not stop.is_set():
            n += 1
            bridge.view(active="f1", skipped={"f1: truncated": n})
            before = time.monotonic()
            served.link.publish(bridge, float(n))
            gaps.append(time.monotonic() - before)
            time.sleep(1 / 120)
            last = time.monotonic()
        return last

    looping = threading.Thread(target=loop)
    looping.start()
    opened = []

    def client(n):
        try:
            sock = socket.create_connection(("127.0.0.1", served.port), timeout=limit(10))
        except OSError:
            return
        try:
            sock.sendall(("GET /api/events HTTP/1.1\r\nHost: %s\r\n\r\n" % served.host).encode())
            if n % 3 == 0:
                sock.recv(64)             # reads a little, then resets
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\0\0\0\0\0\0\0")
            elif n % 3 == 1:
                sock.shutdown(socket.SHUT_WR)   # half-closes, never reads
            opened.append(n)
        finally:
            sock.close()

    try:
        clients = [threading.Thread(target=client, args=(n,)) for n in range(100)]
        for thread in clients:
            thread.start()
        for thread in clients:
            thread.join()
        # Every stream ends and gives back its place.
        deadline = time.monotonic() + limit(30)
        while served.server._open_streams or \
                served.server._httpd._slots._value < ui_server.MAX_CLIENTS:
            assert time.monotonic() < deadline, "streams were left open"
            time.sleep(0.05)
    finally:
        stop.set()
        looping.join()
    assert len(opened) == 100
    # Publishing never waited on a client, whose time-out is 10 s.
    assert max(gaps) < limit(0.5)
    with socket.create_connection(("127.0.0.1", served.port), timeout=limit(10)) as sock:
        sock.sendall(("GET /api/events HTTP/1.1\r\nHost: %s\r\n\r\n" % served.host).encode())
        reader = sock.makefile("rb")
        while not reader.readline().startswith(b"data: "):
            pass


def test_a_stuck_stream_does_not_hold_back_the_others(page, monkeypatch):
    monkeypatch.setattr(ui_server._Handler, "timeout", 1.0)
    served = page()
    bridge = FakeBridge()
    stuck = socket.socket()
    stuck.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1024)
    stuck.connect(("127.0.0.1", served.port))
    stuck.sendall(("GET /api/events HTTP/1.1\r\nHost: %s\r\n\r\n" % served.host).encode())
    stop = threading.Event()

    def publish():
        n = 0
        while not stop.is_set():
            n += 1
            # Big frames fill the stuck client's buffers quickly.
            bridge.view(skipped={"reason %d %s" % (i, "x" * 50): n for i in range(40)})
            served.link.publish(bridge, float(n))
            time.sleep(0.01)

    publisher = threading.Thread(target=publish)
    publisher.start()
    try:
        with socket.create_connection(("127.0.0.1", served.port), timeout=limit(10)) as sock:
            sock.sendall(("GET /api/events HTTP/1.1\r\nHost: %s\r\n\r\n" % served.host).encode())
            reader = sock.makefile("rb")
            counts = set()
            started = time.monotonic()
            while time.monotonic() - started < 3 * 1.0:
                line = reader.readline()
                assert line
                if line.startswith(b"data: "):
                    counts.add(json.loads(line[6:])["skipped"]["reason 0 " + "x" * 50])
        assert len(counts) >= 30
        # The stuck one was dropped once its sends timed out.
        deadline = time.monotonic() + limit(10)
        while served.server._open_streams:
            assert time.monotonic() < deadline
            time.sleep(0.05)
    finally:
        stop.set()
        publisher.join()
        stuck.close()


def outgauge(speed_kmh, gear):
    """A 92-byte OutGauge datagram, at the layout document's offsets."""
    packet = bytearray(92)
    struct.pack_into("<I4sHBB", packet, 0, 1, b"XRT", 16384, gear + 1, 1)  # Time, Car, OG_KM, Gear
    struct.pack_into("<ff", packet, 12, speed_kmh / 3.6, 5000.0)           # Speed m/s, RPM
    struct.pack_into("<f", packet, 28, 0.5)                                # Fuel
    return bytes(packet)


def _assault(port, token, stop, answers, streamed):
    """Hostile and broken clients of the page, each kind on its own thread
    until stop is set; answers collects the status of every write (None:
    dropped), streamed the streams opened and dropped."""
    host = "127.0.0.1:%d" % port

    def connect():
        return socket.create_connection(("127.0.0.1", port), timeout=limit(15))

    def streams():
        while not stop.is_set():
            for n in range(100):
                try:
                    with connect() as sock:
                        sock.sendall(("GET /api/events HTTP/1.1\r\nHost: %s\r\n\r\n"
                                      % host).encode())
                        if n % 2:
                            sock.recv(64)
                    streamed.append(n)
                except OSError:
                    pass
            stop.wait(0.05)

    def half_open():
        while not stop.is_set():
            held = []
            for text in (b"", b"GET /api/state HTTP/1.1\r\nHost: x", b"PUT /api/settings HTTP/1.1"
                         b"\r\nHost: %s\r\nContent-Length: 500\r\n\r\n{" % host.encode()) * 3:
                try:
                    held.append(connect())
                    held[-1].sendall(text)
                except OSError:
                    pass
            stop.wait(limit(3))
            for sock in held:
                sock.close()

    def stuck():
        while not stop.is_set():
            with socket.socket() as sock:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1024)
                try:
                    sock.connect(("127.0.0.1", port))
                    sock.sendall(("GET /api/events HTTP/1.1\r\nHost: %s\r\n\r\n" % host).encode())
                except OSError:
                    pass
                stop.wait(limit(15))   # never reads

    good = {"Host": host, "Content-Type": "application/json", ui_server.TOKEN_HEADER: token}
    writes = [
        ("PUT", "/api/settings", b"{", {}),
        ("PUT", "/api/settings", b'{"colours": {}}', {}),
        ("PUT", "/api/settings", b'{"rpm": {"full": 7}}', {}),
        ("POST", "/api/preview", b'{"warnings": {"leds": ["tc", "tc", "tc", "tc", "tc"]}}', {}),
        ("POST", "/api/preview", b'{"display": {"left_panel": "rpm"}}', {"Origin": "http://evil"}),
        ("POST", "/api/preview", b'{"display": {"left_panel": "rpm"}}', {"Host": "evil:%d" % port}),
        ("POST", "/api/test-leds", b"", {ui_server.TOKEN_HEADER: "guess"}),
        ("PUT", "/api/settings", b"[" * 70000, {}),
        ("PUT", "/api/settings", b"{}", {"Content-Type": "text/plain"}),
    ]

    def bad_writes():
        while not stop.is_set():
            for method, path, body, headers in writes:
                connection = http.client.HTTPConnection("127.0.0.1", port, timeout=limit(15))
                try:
                    connection.request(method, path, body=body, headers=dict(good, **headers))
                    answers.append(connection.getresponse().status)
                except OSError:
                    answers.append(None)   # dropped: turned away while every place is taken
                finally:
                    connection.close()
            stop.wait(0.02)

    threads = [threading.Thread(target=kind, daemon=True)
               for kind in (streams, half_open, stuck, bad_writes)]
    for thread in threads:
        thread.start()
    return threads


def test_hostile_clients_cost_the_bridge_and_the_board_nothing(start_bridge, boards, tmp_path):
    """The bridge on a virtual board, its page besieged: every datagram still
    reaches the board, nothing else does, and the file stays as it was."""
    path = tmp_path / "slif1dash.toml"
    path.write_text(ORIGINAL)
    board = boards.plug()
    bridge = ready(start_bridge("--game", "outgauge", "--config", str(path),
                                "--ui", "127.0.0.1:0"), board)
    url = bridge.wait_for_line("the page is at ").split("the page is at ", 1)[1].strip()
    port = int(url.rstrip("/").rsplit(":", 1)[1])
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=limit(10))
    connection.request("GET", "/")
    token = re.search(rb'content="([\w-]{20,})"', connection.getresponse().read()).group(1)
    connection.close()
    before = file_state(str(path))
    first = len(board.reports())

    stop, answers, streamed = threading.Event(), [], []
    threads = _assault(port, token.decode(), stop, answers, streamed)
    deadline = time.monotonic() + limit(60)
    try:
        step = 0
        while len(streamed) < 300 or len(answers) < 100 or step < 40:
            assert time.monotonic() < deadline, "the clients were too slow"
            step += 1
            speed, gear = 10 * (step % 40 + 1), step % 6 + 1
            seen = len(board.reports())
            bridge.send(outgauge(speed, gear))
            wait_for_display(board, lambda d: d.left_text == "%4d" % speed
                             and d.gear.char == str(gear), since=seen, timeout=3)
    finally:
        stop.set()
        for thread in threads:
            thread.join(timeout=limit(20))
    assert bridge.process.poll() is None
    shown = [decoder.decode(report) for report in board.reports()[first:]]
    # Nothing the game did not ask for: no preview, no LED test, no warning.
    # (A blank board is the game gone quiet a while between two steps.)
    assert {d.left_text.strip() for d in shown} <= {""} | {str(10 * s) for s in range(1, 41)}
    assert not any(any(d.warning) for d in shown)
    assert file_state(str(path)) == before
    assert not os.path.exists(str(path) + ".bak")
    assert answers and all(a is None or 400 <= a < 500 for a in answers), set(answers)
    assert answers.count(None) < len(answers)
    code, err = bridge.stop()
    assert code == 0 and "Traceback" not in err, err


def test_state_documents_are_json_for_any_published_state():
    state = State("f1", 59.94, True, "id\u00e9", policy.BLANK._replace(left="1:23.4"),
                  (("f1: truncated", 3),), ())
    text = json.dumps(ui_link.state_document(state))
    assert json.loads(text)["rate_hz"] == 59.9


@pytest.mark.parametrize("text,address", [
    ("127.0.0.1:8777", ("127.0.0.1", 8777)),
    (":9000", ("127.0.0.1", 9000)),          # no host: this machine, never the network
    ("9000", ("127.0.0.1", 9000)),
    ("localhost:9000", ("127.0.0.1", 9000)),
    ("0.0.0.0:8777", ("0.0.0.0", 8777)),
    ("[::1]:8777", ("::1", 8777)),
    ("192.168.1.20:80", ("192.168.1.20", 80)),
    ("example.com:8777", "give an IP address"),
    ("127.0.0.1:70000", "the port must be 0 to 65535"),
    ("127.0.0.1", "is not HOST:PORT"),
])
def test_page_addresses(text, address, tmp_path):
    if isinstance(address, tuple):
        assert config.parse_ui_address(text) == address
    else:
        with pytest.raises(config.ConfigError, match=address):
            config.parse_ui_address(text)
    path = tmp_path / "ui.toml"
    path.write_text('[display]\nspeed_unit = "kmh"\n\n[ui]\nlisten = "%s"\n' % text)
    if isinstance(address, tuple):
        assert config.load(str(path)).ui_listen == text
    else:
        with pytest.raises(config.ConfigError, match=r"line 5, key ui\.listen: .*" + address):
            config.load(str(path))


# -- the loop's side, on a real Bridge -------------------------------------------

class ShownBoard(FakeBoard):
    """A board that shows every image at once."""

    def __init__(self):
        super().__init__()
        self.shown = policy.BLANK
        self.max_rate = 100.0
        self.connected, self.identity, self.node = True, "KVE100221A1B2964", "/dev/hidraw0"

    def show(self, image, now):
        if image == self.shown:
            return False
        self.shown = image
        self.images.append(image)
        return True

    def close(self):
        self.show(policy.BLANK, 0.0)


def test_the_loop_takes_settings_and_the_led_test_from_the_page(tmp_path):
    from dataclasses import replace
    from slif1dash.games import synth
    from slif1dash.loop import Bridge

    board = ShownBoard()
    woken = []
    link = Link(wake=lambda: woken.append(1))
    bridge = Bridge(config.defaults(), ["outgauge"], board,
                    config.Redlines(str(tmp_path / "redlines.json")), clock=lambda: 0.0)
    bridge.link = link
    datagram = synth.outgauge(gear=4, speed=20.0, rpm=5000.0, car="XRT")
    bridge.receive(datagram, 4444, 10.0)
    bridge.tick(10.0, compose=False)
    assert board.shown.left == "  72" and link.state.image == board.shown
    assert link.state.game == "outgauge"

    # New settings: the next turn shows them, also right after a datagram.
    link.ask("settings", replace(bridge.settings, left_panel=("rpm",),
                                 max_reports_per_second=30.0, flash_shift=7.0))
    assert woken == [1]
    bridge.receive(datagram, 4444, 10.05)
    bridge.tick(10.05, compose=False)
    assert board.shown.left == "5000" and link.state.image.left == "5000"
    assert board.max_rate == 30.0 and bridge.settings.flash_shift == 7.0

    # The LED test takes the board step by step, whatever the game sends,
    # and hands it back at the end.
    link.ask("test")
    now = 10.1
    bridge.tick(now)
    while bridge.overlay is not None:
        assert bridge.wake_at(now) <= now + ui_link.SWEEP_STEP
        bridge.receive(datagram, 4444, now)
        now += ui_link.SWEEP_STEP / 2
        bridge.tick(now)
    shown = [image for image in board.images if image in ui_link.SWEEP]
    assert shown == list(ui_link.SWEEP)
    assert board.shown.left == "5000"


def test_the_doctors_findings_while_the_bridge_runs(monkeypatch):
    from slif1dash import doctor
    from slif1dash.ui.findings import finder

    looked = []
    monkeypatch.setattr(doctor, "check_nodes", lambda: looked.append(1) or [
        doctor.Finding("/dev/hidraw3", "permission denied", True, "install the udev rules")])
    monkeypatch.setattr(sys, "platform", "linux")
    held = State("f1", 60.0, True, "KVE100221A1B2964", policy.BLANK, (), ())
    free = held._replace(connected=False, identity=None)
    states = [held]
    findings = finder(lambda: states[-1], ["127.0.0.1:20777"], ["f1"])

    found = findings()
    assert found[:2] == [
        {"subject": "SLI-F1", "text": "held by this bridge (KVE100221A1B2964)", "problem": False,
         "next_step": ""},
        {"subject": "UDP 127.0.0.1:20777", "text": "this bridge receives here",
         "problem": False, "next_step": ""}]
    assert looked == []          # the bridge's board is never opened behind its back

    states.append(free)
    assert findings()[0] == {"subject": "/dev/hidraw3", "text": "permission denied",
                             "problem": True, "next_step": "install the udev rules"}


def test_the_doctor_is_asked_at_most_every_few_seconds(page, monkeypatch):
    calls = []

    def findings():
        calls.append(1)
        if len(calls) > 1:
            raise RuntimeError("broken")
        return [{"subject": "SLI-F1", "text": "none plugged in", "problem": True,
                 "next_step": "plug it in"}]

    served = page()
    served.server._findings = findings
    first = served.request("GET", "/api/doctor")[1]
    assert first["findings"] == [{"subject": "SLI-F1", "text": "none plugged in",
                                  "problem": True, "next_step": "plug it in"}]
    assert served.request("GET", "/api/doctor")[1] == first and len(calls) == 1
    monkeypatch.setattr(ui_server, "DOCTOR_INTERVAL", 0.0)
    broken = served.request("GET", "/api/doctor")
    assert broken[0] == 200 and "could not look: broken" in broken[1]["findings"][0]["text"]


def test_a_page_served_to_another_machine_carries_no_token(page):
    served = page(ORIGINAL, host="0.0.0.0")
    for client, carries in (("192.168.1.5", False), ("127.0.0.1", True), ("::1", True)):
        handler = types.SimpleNamespace(client_address=(client, 50000))
        html = served.server.page("/", handler)[0]
        assert (('content="%s"' % served.token).encode() in html) is carries, client
        assert b"__TOKEN__" not in html


@pytest.mark.parametrize("address,carries", [("0.0.0.0:0", True), ("127.0.0.1:0", False)])
def test_the_bridge_prints_a_token_only_for_every_network(start_bridge, address, carries):
    bridge = start_bridge("--game", "f1", "--ui", address)
    url = bridge.wait_for_line("the page is at ").split("the page is at ", 1)[1].strip()
    found = re.match(r"^http://([^/]+):(\d+)/(?:#token=([\w-]+))?$", url)
    assert found and bool(found.group(3)) is carries, url
    if carries:
        # The printed token is the one writes need.
        port = int(found.group(2))
        for token, status in (("wrong", 403), (found.group(3), 202)):
            connection = http.client.HTTPConnection("127.0.0.1", port, timeout=limit(10))
            connection.request("POST", "/api/test-leds", headers={
                "Host": "127.0.0.1:%d" % port, ui_server.TOKEN_HEADER: token})
            assert connection.getresponse().status == status
            connection.close()
    assert bridge.stop()[0] == 0


@pytest.mark.parametrize("arguments,message", [
    (["--ui", "example.com:8777"], "--ui 'example.com:8777': give an IP address"),
    (["--ui", "127.0.0.1:99999"], "the port must be 0 to 65535"),
    (["--ui", "127.0.0.1:{held}"], "cannot serve the page at 127.0.0.1:{held}"),
])
def test_the_bridge_refuses_a_page_address_it_cannot_serve(start_bridge, arguments, message):
    with socket.socket() as holder:
        holder.bind(("127.0.0.1", 0))
        holder.listen(1)
        held = holder.getsockname()[1]
        bridge = start_bridge("--game", "f1", *[a.format(held=held) for a in arguments])
        code, err = bridge.wait()
    assert code == 1
    assert message.format(held=held) in err


def test_a_fault_of_the_server_is_said_and_the_page_goes_on(page, monkeypatch):
    from slif1dash.ui import editing

    def broken(settings):
        raise config.ConfigError("reading a config file needs Python 3.11 or later, or tomli")

    monkeypatch.setattr(editing, "document", broken)
    served = page()
    status, answer, _ = served.request("GET", "/api/settings")
    assert status == 500 and "needs Python 3.11" in answer["error"]
    assert served.request("GET", "/api/state")[0] == 200


def test_pages_past_the_limit_are_told_so_and_one_closing_makes_room(page, monkeypatch):
    monkeypatch.setattr(ui_server, "MAX_STREAMS", 2)
    served = page()

    def open_stream():
        sock = socket.create_connection(("127.0.0.1", served.port), timeout=limit(10))
        sock.sendall(("GET /api/events HTTP/1.1\r\nHost: %s\r\n\r\n" % served.host).encode())
        return sock, sock.recv(12)

    first, second = open_stream(), open_stream()
    assert first[1] == second[1] == b"HTTP/1.1 200"
    third = open_stream()
    assert third[1] == b"HTTP/1.1 429"
    answer = b""
    while True:
        data = third[0].recv(4096)
        if not data:
            break
        answer += data
    assert b"too many pages are open (at most 2)" in answer
    third[0].close()
    first[0].close()
    # The server finds the closed one gone at its next frame.
    bridge = FakeBridge()
    deadline = time.monotonic() + limit(10)
    for n in range(10 ** 6):
        bridge.view(skipped={"f1: truncated": n})
        served.link.publish(bridge, float(n))
        again = open_stream()
        again[0].close()
        if again[1] == b"HTTP/1.1 200":
            break
        assert time.monotonic() < deadline, "the closed page's place never came free"
        time.sleep(0.05)
    second[0].close()


def test_a_save_tells_every_open_page(page):
    served = page(ORIGINAL)
    with socket.create_connection(("127.0.0.1", served.port), timeout=limit(10)) as sock:
        sock.sendall(("GET /api/events HTTP/1.1\r\nHost: %s\r\n\r\n" % served.host).encode())
        reader = sock.makefile("rb")
        assert reader.readline().startswith(b"HTTP/1.1 200")
        document = served.request("GET", "/api/settings")[1]["settings"]
        assert served.request("POST", "/api/preview", document)[0] == 200
        assert served.request("PUT", "/api/settings", document)[0] == 200
        events = []
        while b"settings" not in events:
            line = reader.readline()
            assert line, "the stream ended"
            if line.startswith(b"event: "):
                events.append(line[7:].strip())
    assert [e for e in events if e != b"state"] == [b"settings"]   # a preview is no save


@pytest.mark.parametrize("head", [
    b"GET /api/state HTTP/1.1\r\nHost: {host}\r\n" + b"X-Padding: " + b"a" * 60000 + b"\r\n"
    + b"X-More: " + b"b" * 60000 + b"\r\n\r\n",
    b"GET /api/state HTTP/1.1\r\nHost: {host}\r\n" + b"X-A: b\r\n" * 20000 + b"\r\n",
], ids=["long-lines", "many-lines"])
def test_endless_headers_cost_a_connection_not_the_memory(page, head):
    served = page()
    with socket.create_connection(("127.0.0.1", served.port), timeout=limit(10)) as sock:
        try:
            sock.sendall(head.replace(b"{host}", served.host.encode()))
            answer = sock.recv(64)
        except ConnectionError:
            answer = b""
        assert not answer.startswith(b"HTTP/1.1 200")
    assert served.request("GET", "/api/state")[0] == 200
