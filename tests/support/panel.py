"""A scriptable test panel: a WebSocket server the agent (or the bare client) connects to.

The panel runs on the shared loop of support.loop. Every connection attempt that reaches the
HTTP upgrade is recorded (request headers, the TLS server name asked for, offered subprotocols
and extensions, what was answered, every message received with the frame-level compression
flag, how the connection ended). Tests script the upgrade answer per connection with
`Behaviour` (queued with `script`, the `default` applies when the queue is empty) and act on
live connections through the thread-safe methods (`send_text`, `send_binary`, `abort`, ...).
An `answer` coroutine, when given, is awaited on every message received, in order: what the
client integration tests use to make the panel answer commands (see serve.py).
"""

import http
import itertools
import json
import secrets
import ssl
import threading
import time
from dataclasses import dataclass, field
from typing import Any, Awaitable, Callable, List, Optional, Union

from websockets.extensions.permessage_deflate import ServerPerMessageDeflateFactory
from websockets.frames import Opcode

from support import ws as websockets
from support.loop import call
from support.ws import Frame, WebSocketServerProtocol

PROTOCOL_VERSION = "orwen.v1"
ENROLL_PREFIX = "Bearer enroll:"
AGENT_PREFIX = "Bearer agent:"

# The panel itself accepts anything the agent may send (the agent's own limit
# towards the panel is 64 KiB); a generous cap keeps a runaway from eating memory.
_PANEL_MAX_SIZE = 1 << 20

# Behaviour.registration values besides a message to send verbatim.
AUTO = "auto"    # send a fresh "registered" answer when the agent enrolls
NEVER = "never"  # send nothing after the upgrade


@dataclass
class Behaviour:
    """How the panel answers one connection attempt.

    reject_status: answer the upgrade with this HTTP status instead of 101.
    subprotocol: the subprotocol selected in the answer, whatever was offered; None selects
        none; a function of the offered list picks from it.
    deflate: accept permessage-deflate when the agent offers it; a dict accepts it with these
        ServerPerMessageDeflateFactory parameters (window bits, no context takeover, ...).
    registration: AUTO, NEVER, or a message (dict -> JSON text, str, bytes ->
        binary) sent right after the upgrade whatever the Authorization.
    """
    reject_status: Optional[int] = None
    subprotocol: Union[None, str, Callable[[List[str]], Optional[str]]] = PROTOCOL_VERSION
    deflate: Union[bool, dict] = True
    registration: Union[str, bytes, dict] = AUTO


@dataclass
class Message:
    kind: str                    # "text" or "binary"
    data: Union[str, bytes]
    compressed: Optional[bool]   # RSV1 of the message's first frame
    at: float                    # time.monotonic() on arrival

    def json(self) -> Any:
        if self.kind != "text":
            raise AssertionError(f"expected a text message, got {self.kind}: {self.data!r}")
        return json.loads(self.data)

    @property
    def size(self) -> int:
        return len(self.data.encode("utf-8") if isinstance(self.data, str) else self.data)


@dataclass
class Connection:
    index: int
    at: float
    path: str
    headers: List[tuple]
    behaviour: Behaviour
    status: int = 101
    subprotocols_offered: List[str] = field(default_factory=list)
    subprotocol: Optional[str] = None
    extensions_offered: List[str] = field(default_factory=list)
    extensions_answer: Optional[str] = None
    messages: List[Message] = field(default_factory=list)
    sent: List[Union[str, bytes]] = field(default_factory=list)
    registered: Optional[dict] = None
    # The server name the client asked for in its TLS hello (SNI); None over plain TCP or
    # when it named none.
    server_name: Optional[str] = None
    closed: bool = False
    closed_at: Optional[float] = None
    close_code: Optional[int] = None

    def header_values(self, name: str) -> List[str]:
        return [v for k, v in self.headers if k.lower() == name.lower()]

    @property
    def authorization(self) -> List[str]:
        return self.header_values("Authorization")

    @property
    def enrolling(self) -> bool:
        auth = self.authorization
        return len(auth) == 1 and auth[0].startswith(ENROLL_PREFIX)

    def describe(self) -> str:
        kinds = [m.kind if m.kind != "text" else _type_of(m.data) for m in self.messages]
        return (f"connection {self.index}: status {self.status}, auth={self.authorization!r},"
                f" subprotocol={self.subprotocol!r}, messages={kinds},"
                f" closed={self.closed} code={self.close_code}")


def _type_of(text: str) -> str:
    try:
        return str(json.loads(text).get("type"))
    except (ValueError, AttributeError):
        return "?"


class _FrameRecorder:
    """A pass-through extension placed before the real ones on decoding, so it
    sees each frame exactly as it arrived and can note its RSV1 bit."""
    name = "x-orwen-recorder"

    def __init__(self):
        self.flags: List[bool] = []

    def decode(self, frame, *, max_size=None):
        if frame.opcode in (Opcode.TEXT, Opcode.BINARY):
            self.flags.append(frame.rsv1)
        return frame

    def encode(self, frame):
        return frame


class _PanelProtocol(WebSocketServerProtocol):
    panel: "Panel"

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.record: Optional[Connection] = None
        self.recorder = _FrameRecorder()

    async def process_request(self, path, request_headers):
        tls = self.transport.get_extra_info("ssl_object")
        self.record = self.panel._new_connection(path, request_headers,
                                                 getattr(tls, _SERVER_NAME, None))
        status = self.record.behaviour.reject_status
        if status is not None:
            self.panel._update(self.record, status=status)
            return (http.HTTPStatus(status), [("WWW-Authenticate", "Bearer")],
                    b"rejected by the test panel\n")
        return None

    def process_extensions(self, headers, available_extensions):
        deflate = self.record.behaviour.deflate
        params = deflate if isinstance(deflate, dict) else {}
        available = [ServerPerMessageDeflateFactory(**params)] if deflate else []
        answer, accepted = WebSocketServerProtocol.process_extensions(headers, available)
        self.panel._update(self.record, extensions_answer=answer)
        return answer, accepted

    def select_subprotocol(self, client_subprotocols, server_subprotocols):
        subprotocol = self.record.behaviour.subprotocol
        return subprotocol(client_subprotocols) if callable(subprotocol) else subprotocol

    async def read_frame(self, max_size):
        frame = await Frame.read(self.reader.readexactly, mask=True, max_size=max_size,
                                 extensions=[*self.extensions, self.recorder])
        return frame


# Where the server name of a TLS connection is kept, on its SSL object, from the hello until
# the upgrade request is recorded.
_SERVER_NAME = "orwen_server_name"


def _note_server_name(tls: ssl.SSLObject, server_name: Optional[str], _context):
    setattr(tls, _SERVER_NAME, server_name)


# What the panel does with each message it receives, besides recording it.
Answer = Callable[[WebSocketServerProtocol, "Connection", Message], Awaitable[None]]


class Panel:
    """The test panel. Use as a context manager or call start()/stop()."""

    def __init__(self, ssl_context: Optional[ssl.SSLContext] = None, host: str = "127.0.0.1",
                 url_host: Optional[str] = None, path: str = "/agent",
                 answer: Optional[Answer] = None):
        self.ssl_context = ssl_context
        self.host = host
        self.url_host = url_host or host
        self.path = path
        self.answer = answer
        self.port = 0
        self.default = Behaviour()
        self.connections: List[Connection] = []
        self._scripted: List[Behaviour] = []
        self._cond = threading.Condition()
        self._running = False
        self._server = None
        self._protocols = {}
        self._ids = itertools.count(1)

    # ---- lifecycle -------------------------------------------------------------------------

    @property
    def url(self) -> str:
        scheme = "wss" if self.ssl_context else "ws"
        return f"{scheme}://{self.url_host}:{self.port}{self.path}"

    def start(self) -> "Panel":
        call(self._listen())
        self._running = True
        return self

    def stop(self):
        if self._running:
            self._running = False
            call(self._shutdown())

    def pause(self):
        """Vanish: drop every open connection abruptly and stop listening."""
        call(self._shutdown())

    def resume(self):
        """Come back on the same port."""
        call(self._listen())

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    async def _listen(self):
        # The protocol class is bound to this panel so its hooks can record and script.
        Protocol = type("Protocol", (_PanelProtocol,), {"panel": self})
        if self.ssl_context is not None and self.ssl_context.sni_callback is None:
            self.ssl_context.sni_callback = _note_server_name

        self._server = await websockets.serve(
            self._handle, self.host, self.port, ssl=self.ssl_context,
            create_protocol=Protocol, subprotocols=[PROTOCOL_VERSION],
            max_size=_PANEL_MAX_SIZE, ping_interval=None, compression=None,
            close_timeout=1)
        if not self.port:  # keep the first port so resume() comes back where it was
            self.port = self._server.sockets[0].getsockname()[1]

    async def _shutdown(self):
        for proto in list(self._protocols.values()):
            proto.transport.abort()
        if self._server is not None:
            self._server.close()
            await self._server.wait_closed()
            self._server = None

    # ---- scripting -------------------------------------------------------------------------

    def script(self, *behaviours: Behaviour):
        """Queue behaviours for the next connection attempts, in order."""
        with self._cond:
            self._scripted.extend(behaviours)

    def _new_connection(self, path, headers, server_name=None) -> Connection:
        with self._cond:
            behaviour = self._scripted.pop(0) if self._scripted else self.default
            conn = Connection(
                index=len(self.connections), at=time.monotonic(), path=path,
                headers=list(headers.raw_items()), behaviour=behaviour, server_name=server_name)
            for value in headers.get_all("Sec-WebSocket-Protocol"):
                conn.subprotocols_offered += [p.strip() for p in value.split(",")]
            conn.extensions_offered = headers.get_all("Sec-WebSocket-Extensions")
            self.connections.append(conn)
            self._cond.notify_all()
            return conn

    def _update(self, conn: Connection, **changes):
        with self._cond:
            for k, v in changes.items():
                setattr(conn, k, v)
            self._cond.notify_all()

    # ---- the connection handler ------------------------------------------------------------

    async def _handle(self, ws: _PanelProtocol):
        conn = ws.record
        self._protocols[conn.index] = ws
        self._update(conn, subprotocol=ws.subprotocol)
        try:
            await self._register(ws, conn)
            while True:
                data = await ws.recv()
                flags = ws.recorder.flags
                compressed = flags.pop(0) if flags else None
                kind = "text" if isinstance(data, str) else "binary"
                message = Message(kind, data, compressed, time.monotonic())
                with self._cond:
                    conn.messages.append(message)
                    self._cond.notify_all()
                if self.answer is not None:
                    await self.answer(ws, conn, message)
        except websockets.ConnectionClosed:
            pass
        finally:
            self._protocols.pop(conn.index, None)
            self._update(conn, closed=True, closed_at=time.monotonic(), close_code=ws.close_code)

    async def _register(self, ws, conn: Connection):
        reg = conn.behaviour.registration
        if reg == NEVER:
            return
        if reg == AUTO:
            if not conn.enrolling:
                return
            answer = {"type": "registered", "agent_id": f"agent-{next(self._ids)}",
                      "secret": secrets.token_hex(16)}
            self._update(conn, registered=answer)
            reg = answer
        await self._send(ws, conn, reg)

    async def _send(self, ws, conn, message):
        if isinstance(message, dict):
            message = json.dumps(message, separators=(",", ":"))
        with self._cond:
            conn.sent.append(message)
        await ws.send(message)

    # ---- acting on live connections (thread-safe) ------------------------------------------

    def _live(self, index) -> _PanelProtocol:
        ws = self._protocols.get(index)
        if ws is None:
            raise AssertionError(f"connection {index} is not open: "
                                 f"{self.connections[index].describe()}")
        return ws

    def send(self, index: int, message: Union[str, bytes, dict]):
        """Send a text (str or dict as JSON) or binary (bytes) message."""
        async def go():
            ws = self._live(index)
            await self._send(ws, self.connections[index], message)
        call(go())

    def send_text(self, index: int, text: str):
        self.send(index, text)

    def send_json(self, index: int, obj: dict):
        self.send(index, obj)

    def send_binary(self, index: int, data: bytes):
        self.send(index, data)

    def abort(self, index: int):
        """Drop the TCP connection without a closing handshake."""
        async def go():
            self._live(index).transport.abort()
        call(go())

    def close(self, index: int, code: int = 1000, reason: str = ""):
        async def go():
            await self._live(index).close(code, reason)
        call(go())

    # ---- waiting (thread-safe) -------------------------------------------------------------

    def _wait(self, predicate, timeout, what):
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                result = predicate()
                if result:
                    return result
                left = deadline - time.monotonic()
                if left <= 0:
                    seen = "\n  ".join(c.describe() for c in self.connections) or "none"
                    raise AssertionError(f"test panel: timed out after {timeout:.1f}s waiting for"
                                         f" {what}; connections seen:\n  {seen}")
                self._cond.wait(left)

    def wait_for_connection(self, index: int, timeout: float = 10.0) -> Connection:
        """Connection number `index` (0-based, counting every upgrade request)."""
        return self._wait(lambda: len(self.connections) > index and self.connections[index],
                          timeout, f"connection {index}")

    def wait_for_messages(self, index: int, n: int, timeout: float = 10.0) -> List[Message]:
        """The first n messages of connection `index`."""
        self.wait_for_connection(index, timeout)
        conn = self.connections[index]
        return self._wait(lambda: len(conn.messages) >= n and list(conn.messages[:n]),
                          timeout, f"{n} message(s) on connection {index}")

    def wait_closed(self, index: int, timeout: float = 10.0) -> Connection:
        self.wait_for_connection(index, timeout)
        conn = self.connections[index]
        return self._wait(lambda: conn.closed and conn, timeout,
                          f"connection {index} to close")

    def snapshot(self) -> List[Connection]:
        with self._cond:
            return list(self.connections)

    @property
    def issued_secrets(self) -> List[str]:
        with self._cond:
            return [c.registered["secret"] for c in self.connections if c.registered]
