"""The page's HTTP server: standard library only, on threads of its own.

Safe by default:
- it binds 127.0.0.1 unless told otherwise;
- a request whose Host is neither the address served nor localhost is
  refused, which stops DNS rebinding (a rebound name arrives as its Host);
- a write must come from this page: no foreign Origin, and a token the page
  gets from the server in its own HTML, which no other site can read;
- bodies, connections and streams are bounded, idle connections time out;
- the static files are read into memory at start: no request path reaches
  the file system, and the only file written is the config file in effect.

Nothing here can make the loop wait: the page's threads read the State the
loop publishes and hand requests over through the Link's queue.
"""

import hmac
import ipaddress
import json
import os
import secrets
import socket
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any, Callable, Dict, List, Optional, Tuple
from urllib.parse import urlsplit

from .. import config
from . import editing
from .link import Link, Sweep, state_document

DEFAULT_HOST = "127.0.0.1"
DEFAULT_PORT = 8777
TOKEN_HEADER = "X-Slif1-Token"
MAX_BODY = 64 * 1024          # a settings document is a few kilobytes
MAX_REQUEST = MAX_BODY + 32 * 1024   # the request line and headers too
MAX_CLIENTS = 32              # connections served at once; more are turned away
MAX_STREAMS = 16              # of which event streams
IDLE_TIMEOUT = 10.0           # seconds a connection may keep silent (or stuck)
FRAME_INTERVAL = 1.0 / 30     # the stream's frame rate at most
STREAM_BUFFER = 32 * 1024    # bytes a stream's socket may hold unsent
KEEPALIVE = 5.0               # a comment on a quiet stream, so a dead one is found
PREVIEW_GRACE = 5.0           # a preview outlives the last page this long (a reload)
DOCTOR_INTERVAL = 5.0         # the doctor's findings are looked up at most this often

PAGE = {  # request path -> (file in page/, content type)
    "/": ("index.html", "text/html; charset=utf-8"),
    "/app.js": ("app.js", "text/javascript; charset=utf-8"),
    "/style.css": ("style.css", "text/css; charset=utf-8"),
}
TOKEN_MARK = b"__TOKEN__"
_SECURITY_HEADERS = (
    ("Cache-Control", "no-store"),
    ("X-Content-Type-Options", "nosniff"),
    ("X-Frame-Options", "DENY"),
    ("Referrer-Policy", "no-referrer"),
    ("Content-Security-Policy", "default-src 'none'; script-src 'self'; style-src 'self'; "
                                "connect-src 'self'; img-src 'self'; frame-ancestors 'none'; "
                                "base-uri 'none'; form-action 'none'"),
)


class _Refused(Exception):
    def __init__(self, status: int, message: str, key: Optional[str] = None,
                 close: bool = False) -> None:
        super().__init__(status, message)
        self.status, self.message, self.key, self.close = status, message, key, close


def _read_page() -> Dict[str, Tuple[bytes, str]]:
    folder = os.path.join(os.path.dirname(os.path.abspath(__file__)), "page")
    files = {}
    for path, (name, kind) in PAGE.items():
        with open(os.path.join(folder, name), "rb") as stream:
            files[path] = (stream.read(), kind)
    return files


def _is_ip(text: str) -> bool:
    try:
        ipaddress.ip_address(text)
        return True
    except ValueError:
        return False


def _split_host(value: str) -> Tuple[str, str]:
    """A Host header's name (brackets removed) and port text."""
    if value.startswith("["):
        name, _, rest = value[1:].partition("]")
        return name, rest[1:] if rest.startswith(":") else ""
    name, colon, port = value.rpartition(":")
    return (name, port) if colon else (value, "")


class Server:
    """The page on host:port while the bridge runs.

    saved: the settings in effect, as the config file at config_path holds
    them (None: no file, and Save says how to get one). findings: returns
    the doctor's findings as [{"subject", "text", "problem", "next_step"}],
    called on the page's threads.
    """

    def __init__(self, link: Link, saved: config.Settings, config_path: Optional[str],
                 host: str = DEFAULT_HOST, port: int = DEFAULT_PORT,
                 findings: Optional[Callable[[], List[Dict[str, Any]]]] = None) -> None:
        self.link = link
        self.saved = saved
        self.config_path = config_path
        self.preview = None  # type: Optional[config.Settings]
        self.token = secrets.token_urlsafe(32)
        self._findings = findings
        self._doctor = (0.0, [])  # type: Tuple[float, List[Dict[str, Any]]]
        self._files = _read_page()
        self._settings_lock = threading.Lock()
        self._doctor_lock = threading.Lock()
        self._streams = threading.BoundedSemaphore(MAX_STREAMS)
        self._open_streams = 0
        self._alone_since = None  # type: Optional[float]
        self._frame = (0, b"")
        self._saves = 0
        self._frame_ready = threading.Condition()
        self._closing = threading.Event()
        self._httpd = _HTTPServer((host, port), self)
        self.host = host
        self.port = self._httpd.server_address[1]
        self._wildcard = _is_ip(host) and ipaddress.ip_address(host).is_unspecified
        self._threads = [threading.Thread(target=self._httpd.serve_forever, kwargs={
                             "poll_interval": 0.1}, name="ui-server", daemon=True),
                         threading.Thread(target=self._broadcast, name="ui-frames", daemon=True)]

    # -- running ------------------------------------------------------------

    def start(self) -> "Server":
        for thread in self._threads:
            thread.start()
        return self

    def close(self) -> None:
        self._closing.set()
        with self._frame_ready:
            self._frame_ready.notify_all()
        self._httpd.shutdown()
        self._httpd.server_close()

    @property
    def local(self) -> bool:
        return _is_ip(self.host) and ipaddress.ip_address(self.host).is_loopback

    def url(self) -> str:
        """The address to open; off this machine it carries the token."""
        host = self.host
        if self._wildcard:
            host = _lan_address(ipaddress.ip_address(host).version)
        shown = "[%s]" % host if ":" in host else host
        address = "http://%s:%d/" % (shown, self.port)
        return address if self.local else address + "#token=" + self.token

    # -- the stream -----------------------------------------------------------

    def _broadcast(self) -> None:
        """Turns the published State into one event at most FRAME_INTERVAL
        apart, encoded once for every open stream."""
        last_state, last_data, number = None, b"", 0
        while not self._closing.wait(FRAME_INTERVAL):
            self._end_forgotten_preview()
            if not self._open_streams:
                continue
            state = self.link.state
            if state is last_state:
                continue
            last_state = state
            data = json.dumps(state_document(state), separators=(",", ":")).encode()
            if data == last_data:
                continue
            last_data, number = data, number + 1
            with self._frame_ready:
                self._frame = (number, b"event: state\ndata: " + data + b"\n\n")
                self._frame_ready.notify_all()

    def _next_frame(self, after: int, saves: int) -> Tuple[Optional[Tuple[int, bytes]], int]:
        """The frame after number after (None: none came), and the number of
        saves by then."""
        with self._frame_ready:
            self._frame_ready.wait_for(lambda: self._frame[0] != after or self._saves != saves
                                       or self._closing.is_set(), KEEPALIVE)
            frame, saves = self._frame, self._saves
        return (frame if frame[0] != after and not self._closing.is_set() else None), saves

    def _stream_count(self, change: int) -> None:
        with self._frame_ready:
            self._open_streams += change
            self._alone_since = None if self._open_streams else time.monotonic()

    def _end_forgotten_preview(self) -> None:
        """A preview lasts while a page is open: the board goes back to the
        saved settings once the last page has been gone a while."""
        alone = self._alone_since
        if self.preview is None or alone is None or time.monotonic() - alone < PREVIEW_GRACE:
            return
        with self._settings_lock:
            if self.preview is not None:
                self.preview = None
                self.link.ask("settings", self.saved)

    def stream(self, handler: "_Handler") -> None:
        if not self._streams.acquire(blocking=False):
            raise _Refused(429, "too many pages are open (at most %d)" % MAX_STREAMS, close=True)
        self._stream_count(+1)
        try:
            # A stream that stops reading is found out within seconds, not
            # after megabytes of frames have queued for it.
            handler.connection.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, STREAM_BUFFER)
            handler.close_connection = True
            handler.send_response(200)
            handler.send_header("Content-Type", "text/event-stream")
            for name, value in _SECURITY_HEADERS:
                handler.send_header(name, value)
            handler.send_header("Connection", "close")
            handler.end_headers()
            handler.wfile.write(b"retry: 1000\n\n" + self._frame[1])
            number, saves = self._frame[0], self._saves
            while not self._closing.is_set():
                seen = saves
                frame, saves = self._next_frame(number, saves)
                if saves != seen:
                    # Another page saved: an editor without changes of its own reloads.
                    handler.wfile.write(b"event: settings\ndata: {}\n\n")
                if frame is not None:
                    number = frame[0]
                    handler.wfile.write(frame[1])
                elif saves == seen:
                    handler.wfile.write(b": still here\n\n")
        except OSError:
            pass  # gone, stuck past the time-out, or reset: the stream ends
        finally:
            self._stream_count(-1)
            self._streams.release()

    # -- requests -------------------------------------------------------------

    def check_host(self, handler: "_Handler") -> str:
        values = handler.headers.get_all("Host") or []
        if len(values) != 1:
            raise _Refused(400, "one Host header is needed")
        name, port = _split_host(values[0].strip())
        name = name.lower()
        if port != str(self.port) and not (port == "" and self.port == 80):
            raise _Refused(403, "this page is served at port %d" % self.port)
        if name == "localhost":
            return values[0].strip()
        if _is_ip(name):
            address = ipaddress.ip_address(name)
            if self._wildcard or address == ipaddress.ip_address(self.host):
                return values[0].strip()
        raise _Refused(403, "this page answers to %s or localhost only" % self.host)

    def check_write(self, handler: "_Handler", host: str) -> None:
        origin = handler.headers.get("Origin")
        if origin is not None and origin.lower() != "http://" + host.lower():
            raise _Refused(403, "writes come from this page only, not from %s" % origin)
        site = handler.headers.get("Sec-Fetch-Site")
        if site is not None and site not in ("same-origin", "none"):
            raise _Refused(403, "writes come from this page only")
        token = handler.headers.get(TOKEN_HEADER, "")
        if not hmac.compare_digest(token.encode("utf-8", "replace"), self.token.encode()):
            raise _Refused(403, "a write needs the page's token (in the %s header)" % TOKEN_HEADER)

    def page(self, path: str, handler: "_Handler") -> Tuple[bytes, str]:
        body, kind = self._files[path]
        if path == "/":
            # The token goes only to this machine; elsewhere it comes in the
            # printed address.
            shown = self.token if self.local or _is_loopback(handler.client_address[0]) else ""
            body = body.replace(TOKEN_MARK, shown.encode())
        return body, kind

    def settings_document(self) -> Dict[str, Any]:
        return {"settings": editing.document(self.saved),
                "preview": self.preview is not None,
                "path": self.config_path,
                "choices": editing.choices(),
                "redlines": dict(self.link.state.redlines)}

    def put_settings(self, data: Any) -> Dict[str, Any]:
        with self._settings_lock:
            settings = self._parse(data)
            if self.config_path is None:
                raise _Refused(409, "no config file is in effect: start the bridge with "
                                    "--config FILE (write one with --print-config)")
            try:
                backup = editing.save(self.config_path, settings)
            except (OSError, config.ConfigError) as error:
                text = getattr(error, "strerror", None) or str(error)
                raise _Refused(500, "cannot write %s: %s" % (self.config_path, text))
            self.saved, self.preview = settings, None
            self.link.ask("settings", settings)
            with self._frame_ready:
                self._saves += 1
                self._frame_ready.notify_all()
            return {"saved": self.config_path, "backup": backup,
                    "settings": editing.document(settings)}

    def put_preview(self, data: Any) -> Dict[str, Any]:
        with self._settings_lock:
            if data is None:
                self.preview = None
                self.link.ask("settings", self.saved)
            else:
                self.preview = self._parse(data)
                self.link.ask("settings", self.preview)
            return {"preview": self.preview is not None}

    def _parse(self, data: Any) -> config.Settings:
        try:
            return editing.parse(self.saved, data)
        except editing.Rejected as problem:
            raise _Refused(422, problem.message, key=problem.key)

    def test_leds(self) -> Dict[str, Any]:
        self.link.ask("test")
        return {"seconds": round(Sweep.duration(), 2)}

    def doctor(self) -> List[Dict[str, Any]]:
        with self._doctor_lock:
            when, found = self._doctor
            if self._findings is not None and (not when or time.monotonic() - when
                                               >= DOCTOR_INTERVAL):
                try:
                    found = list(self._findings())
                except Exception as error:  # the page shows it; the bridge goes on
                    found = [{"subject": "doctor", "text": "could not look: %s" % error,
                              "problem": True, "next_step": "run 'slif1dash doctor'"}]
                self._doctor = (time.monotonic(), found)
            return found


def _is_loopback(address: str) -> bool:
    try:
        return ipaddress.ip_address(address.split("%")[0]).is_loopback
    except ValueError:
        return False


def _lan_address(version: int) -> str:
    """This machine's address on its network (no packet is sent)."""
    family, probe = ((socket.AF_INET, "192.0.2.1") if version == 4
                     else (socket.AF_INET6, "2001:db8::1"))
    try:
        with socket.socket(family, socket.SOCK_DGRAM) as sock:
            sock.connect((probe, 9))
            return sock.getsockname()[0]
    except OSError:
        return socket.gethostname()


class _HTTPServer(ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 16

    def __init__(self, address: Tuple[str, int], app: Server) -> None:
        self.app = app
        self.address_family = socket.AF_INET6 if ":" in address[0] else socket.AF_INET
        self._slots = threading.BoundedSemaphore(MAX_CLIENTS)
        super().__init__(address, _Handler)

    def process_request(self, request, client_address) -> None:
        if not self._slots.acquire(blocking=False):
            # Turned away on the accepting thread, which must never wait.
            try:
                request.setblocking(False)
                request.send(b"HTTP/1.1 429 Too Many Requests\r\nContent-Length: 0\r\n"
                             b"Connection: close\r\n\r\n")
            except OSError:
                pass
            self.shutdown_request(request)
            return
        try:
            super().process_request(request, client_address)
        except BaseException:
            self._slots.release()
            raise

    def process_request_thread(self, request, client_address) -> None:
        try:
            super().process_request_thread(request, client_address)
        finally:
            self._slots.release()

    def handle_error(self, request, client_address) -> None:
        pass  # a client's trouble is the client's: nothing on the bridge's console


class _Limited:
    """A connection's input that refuses more than MAX_REQUEST bytes a
    request: headers without end cost a connection, never the memory."""

    def __init__(self, raw: Any) -> None:
        self._raw = raw
        self.left = MAX_REQUEST

    def _take(self, data: bytes) -> bytes:
        self.left -= len(data)
        if self.left < 0:
            raise ConnectionError("a request over %d bytes" % MAX_REQUEST)
        return data

    def readline(self, size: int = -1) -> bytes:
        return self._take(self._raw.readline(size))

    def read(self, size: int = -1) -> bytes:
        return self._take(self._raw.read(size))

    def __getattr__(self, name: str) -> Any:
        return getattr(self._raw, name)


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "slif1dash"
    sys_version = ""
    timeout = IDLE_TIMEOUT

    def setup(self) -> None:
        super().setup()
        self.rfile = _Limited(self.rfile)  # type: ignore[assignment]

    def handle_one_request(self) -> None:
        self.rfile.left = MAX_REQUEST  # type: ignore[attr-defined]
        super().handle_one_request()

    def log_message(self, format: str, *args: Any) -> None:
        pass

    def __getattr__(self, name: str) -> Any:
        if name.startswith("do_"):
            return lambda: self._dispatch(name[3:])
        raise AttributeError(name)

    def send_error(self, code: int, message: Optional[str] = None,
                   explain: Optional[str] = None) -> None:
        # The request line or headers were unreadable: answer and hang up.
        self.close_connection = True
        try:
            self._json(code, {"error": message or self.responses.get(code, ("error",))[0]})
        except OSError:
            pass

    def _dispatch(self, method: str) -> None:
        app = self.server.app  # type: ignore[attr-defined]
        try:
            self._route(app, method)
        except _Refused as refusal:
            # A refused write may leave its body unread on the connection.
            if refusal.close or method != "GET":
                self.close_connection = True
            body = {"error": refusal.message}
            if refusal.key is not None:
                body["key"] = refusal.key
            self._json(refusal.status, body)
        except OSError:
            raise  # the connection itself failed: nobody to answer
        except Exception as error:  # a fault of ours: said, and the page goes on
            self.close_connection = True
            self._json(500, {"error": "%s: %s" % (type(error).__name__, error)})

    def _route(self, app: Server, method: str) -> None:
        if not self.path.startswith("/"):
            raise _Refused(400, "the request target must be a path", close=True)
        host = app.check_host(self)
        path = urlsplit(self.path).path
        if path in PAGE:
            self._only(method, "GET")
            body, kind = app.page(path, self)
            self._send(200, body, kind)
            return
        routes = {
            "/api/state": {"GET": lambda body: state_document(app.link.state)},
            "/api/settings": {"GET": lambda body: app.settings_document(),
                              "PUT": app.put_settings},
            "/api/preview": {"POST": app.put_preview,
                             "DELETE": lambda body: app.put_preview(None)},
            "/api/test-leds": {"POST": lambda body: app.test_leds()},
            "/api/doctor": {"GET": lambda body: {"findings": app.doctor()}},
        }  # type: Dict[str, Dict[str, Callable[[Any], Any]]]
        if path == "/api/events":
            self._only(method, "GET")
            app.stream(self)
            return
        if path == "/favicon.ico" and method == "GET":
            self._send(204, b"", "image/x-icon")  # none: asked for by every browser
            return
        if path not in routes:
            raise _Refused(404, "no such page: %s" % path[:100])
        answer = routes[path].get(method)
        if answer is None:
            raise _Refused(405, "%s takes %s" % (path, ", ".join(routes[path])))
        data = None  # type: Any
        if method != "GET":
            app.check_write(self, host)
            data = self._body(optional=method == "DELETE" or path == "/api/test-leds")
        status = 202 if path == "/api/test-leds" else 200
        self._json(status, answer(data))

    def _only(self, method: str, allowed: str) -> None:
        if method != allowed:
            raise _Refused(405, "%s takes %s" % (self.path[:100], allowed))

    def _body(self, optional: bool = False) -> Any:
        """The request's JSON body; None when optional and empty."""
        if "Transfer-Encoding" in self.headers:
            raise _Refused(411, "send the body with a Content-Length", close=True)
        text = self.headers.get("Content-Length")
        if text is None:
            if optional:
                return None
            raise _Refused(411, "send the body with a Content-Length", close=True)
        try:
            length = int(text)
            if length < 0:
                raise ValueError
        except ValueError:
            raise _Refused(400, "a bad Content-Length", close=True)
        if length > MAX_BODY:
            raise _Refused(413, "the body is over %d bytes" % MAX_BODY, close=True)
        data = self.rfile.read(length)
        if len(data) != length:
            raise _Refused(400, "the body ended early", close=True)
        if optional and not length:
            return None
        kind = self.headers.get("Content-Type", "").split(";")[0].strip().lower()
        if kind != "application/json":
            raise _Refused(415, "the body must be application/json")
        try:
            return json.loads(data.decode("utf-8"), parse_constant=_no_constant)
        except (ValueError, RecursionError) as error:
            raise _Refused(400, "the body is not JSON: %s" % str(error)[:200])

    def _json(self, status: int, value: Any) -> None:
        self._send(status, json.dumps(value).encode(), "application/json")

    def _send(self, status: int, body: bytes, kind: str) -> None:
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        for name, value in _SECURITY_HEADERS:
            self.send_header(name, value)
        if self.close_connection:
            self.send_header("Connection", "close")
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)


def _no_constant(name: str) -> Any:
    raise ValueError("%s is not a number JSON knows" % name)


def start(link: Link, saved: config.Settings, config_path: Optional[str], host: str, port: int,
          findings: Optional[Callable[[], List[Dict[str, Any]]]] = None) -> Server:
    """A started Server; OSError when the address cannot be bound."""
    return Server(link, saved, config_path, host, port, findings).start()
