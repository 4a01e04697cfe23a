"""A small HTTP CONNECT proxy for the end-to-end tests.

One thread per client. It records every CONNECT target and Proxy-Authorization
value it sees, optionally insists on Basic credentials (407 otherwise), and can
map host names to other addresses so a test can dial a name that only the
proxy knows how to reach.
"""

import base64
import select
import socket
import threading
import time
from dataclasses import dataclass, field
from typing import Dict, List, Optional, Tuple

_HEAD_LIMIT = 16384
_IO_TIMEOUT = 10.0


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
                 hosts: Optional[Dict[str, str]] = None):
        self.expected_auth = basic(user, password) if user is not None else None
        self.hosts = dict(hosts or {})
        self.requests: List[Request] = []
        self._cond = threading.Condition()
        self._sock: Optional[socket.socket] = None
        self._threads: List[threading.Thread] = []
        self._open: List[socket.socket] = []
        self._stopping = False
        self.port = 0

    @property
    def url_host(self) -> str:
        return f"127.0.0.1:{self.port}"

    def start(self) -> "ConnectProxy":
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._sock.bind(("127.0.0.1", 0))
        self._sock.listen(16)
        self.port = self._sock.getsockname()[1]
        t = threading.Thread(target=self._accept_loop, daemon=True, name="test-proxy")
        t.start()
        self._threads.append(t)
        return self

    def stop(self):
        self._stopping = True
        if self._sock:
            try:
                self._sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            self._sock.close()
        with self._cond:
            for s in self._open:
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
        for t in self._threads:
            t.join(2)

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

    def _accept_loop(self):
        while not self._stopping:
            try:
                client, _ = self._sock.accept()
            except OSError:
                return
            t = threading.Thread(target=self._serve, args=(client,), daemon=True)
            t.start()
            self._threads.append(t)

    def _track(self, s):
        with self._cond:
            self._open.append(s)

    def _serve(self, client: socket.socket):
        self._track(client)
        upstream = None
        try:
            client.settimeout(_IO_TIMEOUT)
            head, rest = _read_head(client)
            if head is None:
                return
            request = _parse_head(head)
            with self._cond:
                self.requests.append(request)
                self._cond.notify_all()
            status, upstream = self._decide(request)
            self._set_status(request, status)
            if upstream is None:
                reason = {400: "Bad Request", 405: "Method Not Allowed",
                          407: "Proxy Authentication Required", 502: "Bad Gateway"}[status]
                extra = "Proxy-Authenticate: Basic realm=\"test\"\r\n" if status == 407 else ""
                client.sendall(f"HTTP/1.1 {status} {reason}\r\n{extra}"
                               f"Content-Length: 0\r\nConnection: close\r\n\r\n".encode())
                return
            self._track(upstream)
            client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            if rest:
                upstream.sendall(rest)
            _pipe(client, upstream)
        except OSError:
            pass
        finally:
            for s in (client, upstream):
                if s is not None:
                    s.close()

    def _set_status(self, request, status):
        with self._cond:
            request.status = status
            self._cond.notify_all()

    def _decide(self, request: Request):
        if request.method != "CONNECT":
            return 405, None
        if self.expected_auth is not None and request.proxy_authorization != [self.expected_auth]:
            return 407, None
        host, sep, port = request.target.rpartition(":")
        if not sep or not port.isdigit():
            return 400, None
        host = host.strip("[]")
        try:
            upstream = socket.create_connection((self.hosts.get(host, host), int(port)),
                                                timeout=_IO_TIMEOUT)
        except OSError:
            return 502, None
        return 200, upstream


def _read_head(sock: socket.socket):
    data = b""
    while b"\r\n\r\n" not in data:
        if len(data) > _HEAD_LIMIT:
            return None, b""
        chunk = sock.recv(4096)
        if not chunk:
            return None, b""
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    return head.decode("latin-1"), rest


def _parse_head(head: str) -> Request:
    lines = head.split("\r\n")
    parts = lines[0].split(" ")
    method, target = (parts[0], parts[1]) if len(parts) >= 2 else (lines[0], "")
    headers = []
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers.append((name.strip(), value.strip()))
    return Request(method=method, target=target, headers=headers)


def _pipe(a: socket.socket, b: socket.socket):
    a.settimeout(None)
    b.settimeout(None)
    peers = {a: b, b: a}
    while True:
        readable, _, _ = select.select([a, b], [], [], 60)
        if not readable:
            return
        for s in readable:
            try:
                chunk = s.recv(65536)
            except OSError:
                return
            if not chunk:
                return
            peers[s].sendall(chunk)
