"""The page in a real browser (headless Chromium from Debian, driven by its
chromium-driver through python3-selenium) against the bridge on a virtual
SLI-F1 fed over loopback UDP: the page shows what the board shows, the
editor changes the board, Save writes the file and a reload keeps it."""
import os
import queue
import shutil
import subprocess
import sys
import threading
import time

import pytest

from bridge_support import (boards, environment, free_port, limit,  # noqa: F401
                            wait_for_display)
from slif1dash import config
from slif1dash.games import synth

CHROMIUM = shutil.which("chromium")
DRIVER = shutil.which("chromedriver")
try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import Select, WebDriverWait
    SELENIUM = None
except ImportError as error:
    SELENIUM = str(error)

missing = [what for what, found in (("the chromium package", CHROMIUM),
                                    ("the chromium-driver package", DRIVER),
                                    ("python3-selenium (%s)" % SELENIUM, SELENIUM is None))
           if not found]
pytestmark = [
    pytest.mark.skipif(bool(missing), reason="the browser test needs %s; scripts/install-deps "
                                             "installs them" % ", ".join(missing)),
    pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning"),
]


@pytest.fixture(scope="module")
def browser(tmp_path_factory):
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for flag in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                 "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--window-size=1400,1000",
                 "--user-data-dir=%s" % tmp_path_factory.mktemp("chromium-profile")):
        options.add_argument(flag)
    # The browser is no part of the emulated world: without umockdev's
    # preload it runs as on any desktop.
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "UMOCKDEV_DIR")}
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    try:
        driver = webdriver.Chrome(service=Service(executable_path=DRIVER, env=env),
                                  options=options)
    except Exception as error:  # noqa: BLE001 (the reason is what the reader needs)
        pytest.skip("headless Chromium would not start: %s" % str(error).splitlines()[0])
    yield driver
    driver.quit()


class PagedBridge:
    """python3 -m slif1dash --ui on a free port; its messages read as they come."""

    def __init__(self, folder, config_path, game="f1"):
        self.port = free_port()
        self.config_path = config_path
        command = [sys.executable, "-m", "slif1dash", "--game", game, "--listen",
                   "127.0.0.1:%d" % self.port, "--config", config_path, "--ui", "127.0.0.1:0"]
        env = environment(XDG_DATA_HOME=str(folder), XDG_RUNTIME_DIR=str(folder))
        self.process = subprocess.Popen(command, cwd=str(folder), env=env,
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE, universal_newlines=True)
        self.lines = queue.Queue()
        self.text = []
        threading.Thread(target=self._read, daemon=True).start()
        self.url = self._wait_for("the page is at ").split("the page is at ", 1)[1].strip()
        self._sock = __import__("socket").socket(2, 2)
        self._stop = threading.Event()
        self._sender = None

    def _read(self):
        for line in self.process.stderr:
            self.text.append(line)
            self.lines.put(line)

    def _wait_for(self, text):
        deadline = time.monotonic() + limit(20)
        while time.monotonic() < deadline:
            try:
                line = self.lines.get(timeout=0.1)
            except queue.Empty:
                if self.process.poll() is not None:
                    break
                continue
            if text in line:
                return line
        pytest.fail("the bridge never said %r; it said: %s" % (text, "".join(self.text)))

    def drive(self, datagrams):
        """Sends the datagrams over and over, 20 times a second, as a game does."""
        self.stop_driving()
        self._stop = threading.Event()

        def send():
            while not self._stop.is_set():
                for datagram in datagrams:
                    self._sock.sendto(datagram, ("127.0.0.1", self.port))
                self._stop.wait(0.05)

        self._sender = threading.Thread(target=send, daemon=True)
        self._sender.start()

    def stop_driving(self):
        if self._sender is not None:
            self._stop.set()
            self._sender.join()
            self._sender = None

    def close(self):
        self.stop_driving()
        self._sock.close()
        if self.process.poll() is None:
            self.process.terminate()
        try:
            self.process.wait(timeout=limit(10))
        finally:
            if self.process.poll() is None:
                self.process.kill()


@pytest.fixture
def paged(boards, tmp_path):  # noqa: F811
    made = []

    def start(config_text):
        path = tmp_path / "slif1dash.toml"
        path.write_text(config_text)
        board = boards.plug()
        bridge = PagedBridge(tmp_path, str(path))
        made.append(bridge)
        assert len(board.wait_for(1, timeout=limit(10))) >= 1, "the bridge never took the board"
        return bridge, board

    yield start
    for bridge in made:
        bridge.close()


def f1_lap(gear=4, speed=187, position=3, pit_limiter=1, rev_lights=0b111111):
    return [
        synth.f1_session(speed_units=1),
        synth.f1_car_status(pit_limiter=pit_limiter, max_rpm=13000, idle_rpm=4000,
                            fuel_remaining_laps=10.0, fuel_in_tank=30.0, fuel_capacity=110.0),
        synth.f1_lap_data(current_lap_ms=83456, last_lap_ms=90000, position=position),
        synth.f1_car_telemetry(speed=speed, gear=gear, rpm=9000, rev_lights=rev_lights),
    ]


PAGE_IMAGE = """
const on = (e) => e.classList.contains("on");
const digit = (where) => {
  const g = document.querySelector('#board g.digit[data-position="' + where + '"]');
  return [g.getAttribute("data-char"), on(g.querySelector("circle.point"))];
};
return {
  rpm: Array.from(document.querySelectorAll("#board circle.led.rpm"), on),
  warning: Array.from(document.querySelectorAll("#board circle.led.warning"), on),
  digits: ["left1", "left2", "left3", "left4", "gear", "right1", "right2", "right3", "right4"]
    .map(digit),
};
"""


def page_image(driver):
    shown = driver.execute_script(PAGE_IMAGE)
    # The page lists the warning LEDs as it draws them: 1-3 left, 4-6 right.
    return shown["rpm"], shown["warning"], [tuple(d) for d in shown["digits"]]


def board_image(display):
    digits = list(display.left) + [display.gear] + list(display.right)
    return (list(display.rpm), list(display.warning),
            [(digit.char, digit.point) for digit in digits])


def shows_the_same(driver, board):
    """Waits until the page shows what the board shows now (the board holds still)."""
    last = [None]

    def same(_):
        shown = board.reports()
        if not shown:
            return False
        from tools.vslif1 import decoder
        wanted = board_image(decoder.decode(shown[-1]))
        last[0] = (page_image(driver), wanted)
        return last[0][0] == wanted

    try:
        WebDriverWait(driver, limit(10), poll_frequency=0.05).until(same)
    except Exception:
        pytest.fail("the page never showed what the board shows: page %s, board %s" % last[0])


def text_of(driver, element_id):
    return driver.find_element(By.ID, element_id).text


def wait_for_text(driver, element_id, text):
    try:
        WebDriverWait(driver, limit(10), poll_frequency=0.05).until(
            lambda d: text in text_of(d, element_id))
    except Exception:
        pytest.fail("#%s never read %r; it reads %r; the browser said: %s"
                    % (element_id, text, text_of(driver, element_id), driver.get_log("browser")))


def test_the_page_shows_what_the_board_shows(browser, paged):
    bridge, board = paged("")
    browser.get(bridge.url)
    wait_for_text(browser, "link", "live")

    bridge.drive(f1_lap())
    wait_for_display(board, lambda d: d.gear.char == "4" and d.right_text.strip(), timeout=10)
    shows_the_same(browser, board)
    shown = page_image(browser)
    assert shown[2][4] == ("4", False) and shown[0] == [True] * 6 + [False] * 9
    assert shown[1][0] is True                   # the pit limiter
    wait_for_text(browser, "game", "EA F1 23, 24, 25 (f1)")
    wait_for_text(browser, "board-state", "connected: KVE100221A1B2964")
    assert "Hz" in text_of(browser, "rate")

    # Another gear and speed: the page follows the board.
    bridge.drive(f1_lap(gear=6, speed=250, pit_limiter=0, rev_lights=0x7FFF))
    wait_for_display(board, lambda d: d.gear.char == "6" and d.left_text == " 250", timeout=10)
    bridge.drive(f1_lap(gear=6, speed=250, pit_limiter=0, rev_lights=0x3FF))
    wait_for_display(board, lambda d: d.rpm == (True,) * 10 + (False,) * 5, timeout=10)
    shows_the_same(browser, board)

    # Garbage is counted by reason on the page.
    bridge._sock.sendto(b"\x01\x02", ("127.0.0.1", bridge.port))
    wait_for_text(browser, "skipped", "f1: ")

    # The LED test: the board lights everything at its last step, and so does the page.
    browser.execute_script("""
      window.allLit = false;
      new MutationObserver(() => {
        const leds = document.querySelectorAll("#board circle.led");
        if (Array.from(leds).every((e) => e.classList.contains("on"))) window.allLit = true;
      }).observe(document.getElementById("board"), {attributes: true, subtree: true});""")
    seen = len(board.reports())
    browser.find_element(By.ID, "test-leds").click()
    wait_for_display(board, lambda d: all(d.rpm) and all(d.warning) and d.gear.point
                     and d.left_text == "8.8.8.8.", timeout=10, since=seen)
    WebDriverWait(browser, limit(10), poll_frequency=0.05).until(
        lambda d: d.execute_script("return window.allLit"))
    # Then the game has the board again.
    wait_for_display(board, lambda d: d.gear.char == "6" and not all(d.warning), timeout=10,
                     since=seen)
    bridge.stop_driving()


def test_the_editor_changes_the_board_and_save_keeps_it(browser, paged):
    bridge, board = paged('# my own settings\n[display]\nleft_panel = "speed"\n')
    browser.get(bridge.url)
    wait_for_text(browser, "link", "live")
    bridge.drive(f1_lap(position=3))
    wait_for_display(board, lambda d: d.left_text == " 187", timeout=10)
    WebDriverWait(browser, limit(10)).until(
        lambda d: d.find_element(By.ID, "left_panel-0").get_attribute("value") == "speed")

    Select(browser.find_element(By.ID, "left_panel-0")).select_by_value("position")
    wait_for_display(board, lambda d: d.left_text == "   3", timeout=10)
    shows_the_same(browser, board)
    wait_for_text(browser, "message", "not saved yet")
    with open(bridge.config_path) as stream:
        assert stream.read() == '# my own settings\n[display]\nleft_panel = "speed"\n'

    # A value out of range is refused on the page and never reaches the board.
    full = browser.find_element(By.ID, "rpm_full")
    full.clear()
    full.send_keys("7")
    wait_for_text(browser, "message", "rpm.full")
    full.clear()
    full.send_keys("0.97")
    wait_for_text(browser, "message", "not saved yet")

    browser.find_element(By.ID, "save").click()
    wait_for_text(browser, "message", "Saved to " + bridge.config_path)
    assert config.load(bridge.config_path).left_panel == ("position",)
    with open(bridge.config_path + ".bak") as stream:
        assert stream.read() == '# my own settings\n[display]\nleft_panel = "speed"\n'

    browser.refresh()
    wait_for_text(browser, "link", "live")
    WebDriverWait(browser, limit(10)).until(
        lambda d: d.find_element(By.ID, "left_panel-0").get_attribute("value") == "position")
    # The saved settings are in effect, with no preview left to end.
    seen = len(board.reports())
    wait_for_display(board, lambda d: d.left_text == "   3", since=max(seen - 1, 0), timeout=10)
    bridge.stop_driving()
    bridge.process.terminate()
    assert bridge.process.wait(timeout=limit(10)) == 0
    assert "the page is at http://127.0.0.1:" in "".join(bridge.text)
