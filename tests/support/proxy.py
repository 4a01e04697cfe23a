"""A small HTTP CONNECT proxy for the tests, on the shared loop of support.loop.

It records every CONNECT target and Proxy-Authorization value it sees, optionally insists on
Basic credentials (407 otherwise), can speak TLS to its clients (an https:// proxy), and can
send tunnels elsewhere than the name asked for: `hosts` maps single names, `route_all_to` takes
every tunnel to one address, so a test can dial names that only the proxy knows how to reach.
"""

import asyncio
import base64
import ssl
import threading
import time
from dataclasses import dataclass, field
from typing import Dict, List, Optional, TextIO, Tuple

from support.loop import call

_IO_TIMEOUT = 10.0
_REASONS = {400: "Bad Request", 405: "Method Not Allowed", 407: "Proxy Authentication Required",
            502: "Bad Gateway"}


@dataclass
class Request:
    method: str
    target: str
    headers: List[Tuple[str, str]] = field(default_factory=list)
    status: int = 0

    def header_values(self, name: str) -> List[str]:
        return [v for k, v in self.headers if k.lower() == name.lower()]

    @property
    def proxy_authorization(self) -> List[str]:
        return self.header_values("Proxy-Authorization")


def basic(user: str, password: str) -> str:
    return "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode("ascii")


class ConnectProxy:
    def __init__(self, user: Optional[str] = None, password: Optional[str] = None,
                 hosts: Optional[Dict[str, str]] = None, route_all_to: Optional[str] = None,
                 ssl_context: Optional[ssl.SSLContext] = None, trace: Optional[TextIO] = None):
        self.expected_auth = basic(user, password or "") if user is not None else None
        self.hosts = dict(hosts or {})
        self.route_all_to = route_all_to
        self.ssl_context = ssl_context
        self.trace = trace  # where each request line is written, if anywhere
        self.requests: List[Request] = []
        self._cond = threading.Condition()
        self._server: Optional[asyncio.AbstractServer] = None
        self._open: List[asyncio.StreamWriter] = []
        self.port = 0

    @property
    def url_host(self) -> str:
        return f"127.0.0.1:{self.port}"

    def start(self) -> "ConnectProxy":
        async def listen():
            self._server = await asyncio.start_server(self._serve, "127.0.0.1", 0,
                                                      ssl=self.ssl_context)
            self.port = self._server.sockets[0].getsockname()[1]
        call(listen())
        return self

    def stop(self):
        async def shutdown():
            self._server.close()
            for writer in self._open:
                writer.transport.abort()
            await self._server.wait_closed()
        if self._server is not None:
            call(shutdown())
            self._server = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def wait_for_requests(self, n: int, timeout: float = 10.0) -> List[Request]:
        deadline = time.monotonic() + timeout
        with self._cond:
            while len(self.requests) < n:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(
                        f"test proxy: timed out after {timeout:.1f}s waiting for {n} request(s);"
                        f" saw {[(r.method, r.target, r.status) for r in self.requests]}")
                self._cond.wait(left)
            return list(self.requests[:n])

    # ---- serving ---------------------------------------------------------------------------

    async def _serve(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter):
        self._open.append(writer)
        upstream = None
        try:
            try:
                head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), _IO_TIMEOUT)
            except (asyncio.IncompleteReadError, asyncio.LimitOverrunError):
                return
            request = _parse_head(head[:-4].decode("latin-1"))
            if self.trace:
                print(request.method, request.target, file=self.trace, flush=True)
            with self._cond:
                self.requests.append(request)
                self._cond.notify_all()
            status, upstream = await self._decide(request)
            with self._cond:
                request.status = status
                self._cond.notify_all()
            if upstream is None:
                extra = "Proxy-Authenticate: Basic realm=\"test\"\r\n" if status == 407 else ""
                writer.write(f"HTTP/1.1 {status} {_REASONS[status]}\r\n{extra}"
                             f"Content-Length: 0\r\nConnection: close\r\n\r\n".encode())
                await writer.drain()
                return
            self._open.append(upstream[1])
            writer.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
            await asyncio.gather(_pipe(reader, upstream[1]), _pipe(upstream[0], writer))
        except OSError:
            pass
        finally:
            for w in (writer, upstream and upstream[1]):
                if w is not None:
                    w.close()
                    self._open.remove(w)

    async def _decide(self, request: Request):
        if request.method != "CONNECT":
            return 405, None
        if self.expected_auth is not None and request.proxy_authorization != [self.expected_auth]:
            return 407, None
        host, sep, port = request.target.rpartition(":")
        if not sep or not port.isdigit():
            return 400, None
        host = host.strip("[]")
        address = self.route_all_to or self.hosts.get(host, host)
        try:
            upstream = await asyncio.wait_for(asyncio.open_connection(address, int(port)),
                                              _IO_TIMEOUT)
        except OSError:
            return 502, None
        return 200, upstream


def _parse_head(head: str) -> Request:
    lines = head.split("\r\n")
    parts = lines[0].split(" ")
    method, target = (parts[0], parts[1]) if len(parts) >= 2 else (lines[0], "")
    headers = []
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers.append((name.strip(), value.strip()))
    return Request(method=method, target=target, headers=headers)


async def _pipe(reader: asyncio.StreamReader, writer: asyncio.StreamWriter):
    """Copies one direction of a tunnel; its end (or a failure) closes the other side, which
    ends the opposite direction in turn."""
    try:
        while data := await reader.read(65536):
            writer.write(data)
            await writer.drain()
    except OSError:
        pass
    finally:
        writer.close()
