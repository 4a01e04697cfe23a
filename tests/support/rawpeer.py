"""Raw-socket peers for the fault tests: listeners whose connections a test handles byte by
byte (so they can misbehave below the WebSocket level), the few WebSocket pieces such a peer
needs, and the process figures (descriptors, resident memory) read off a running agent."""

import base64
import hashlib
import os
import re
import socket
import struct
import threading
import time

from support.testcase import AgentTestCase

ENDED_LOG = "connection to the panel ended"
RECONNECT_LOG = "reconnecting to the panel"
PROTOCOL = "orwen.v1"
GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


# ---- raw peers -------------------------------------------------------------------------------

class RawServer:
    """A listening socket on loopback; every accepted connection goes to `handler(sock, index)`
    on a thread of its own. stop() closes the listener and every connection."""

    def __init__(self, handler, cramped=False):
        self.handler = handler
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if cramped:
            # Set before listen so that accepted sockets inherit them: a small receive window,
            # and a small segment size announced to the agent, which keeps the agent's own
            # send buffer small too (the kernel sizes it from the segment size).
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 2048)
            self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG, 536)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        self.accepted = 0
        self.conns = []
        self.lock = threading.Condition()
        self.stopping = False
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self.stopping:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            with self.lock:
                index = self.accepted
                self.accepted += 1
                self.conns.append(c)
                self.lock.notify_all()
            threading.Thread(target=self._serve, args=(c, index), daemon=True).start()

    def _serve(self, c, index):
        try:
            self.handler(c, index)
        except OSError:
            pass

    def wait_accepted(self, n, timeout):
        deadline = time.monotonic() + timeout
        with self.lock:
            while self.accepted < n:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"only {self.accepted} of {n} connections in {timeout}s")
                self.lock.wait(left)

    def stop(self):
        self.stopping = True
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        with self.lock:
            for c in self.conns:
                close_quietly(c)


def close_quietly(c, reset=False):
    try:
        if reset:
            c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        c.close()
    except OSError:
        pass


def read_request(c, timeout=10):
    """The HTTP request head, or None when the peer went away first."""
    c.settimeout(timeout)
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = c.recv(4096)
        if not chunk:
            return None
        data += chunk
    return data.split(b"\r\n\r\n", 1)[0].decode("latin-1")


def upgrade_answer(request):
    key = re.search(r"(?im)^sec-websocket-key:\s*(\S+)", request).group(1)
    accept = base64.b64encode(hashlib.sha1(key.encode() + GUID).digest()).decode()
    # No extension in the answer: frames stay uncompressed.
    return (f"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            f"Sec-WebSocket-Accept: {accept}\r\nSec-WebSocket-Protocol: {PROTOCOL}\r\n\r\n"
            ).encode()


def accept_upgrade(c):
    request = read_request(c)
    if request is None:
        return False
    c.sendall(upgrade_answer(request))
    return True


def frame(opcode, payload, fin=True, rsv=0, mask=False, length=None):
    """One server frame; `length` overrides the announced payload length."""
    n = len(payload) if length is None else length
    head = bytes([(0x80 if fin else 0) | (rsv << 4) | opcode])
    mbit = 0x80 if mask else 0
    if n < 126:
        head += bytes([mbit | n])
    elif n < 1 << 16:
        head += bytes([mbit | 126]) + struct.pack(">H", n)
    else:
        head += bytes([mbit | 127]) + struct.pack(">Q", n)
    if mask:
        key = os.urandom(4)
        head += key
        payload = bytes(b ^ key[i % 4] for i, b in enumerate(payload))
    return head + payload


def read_frame(c):
    """(opcode, payload) of one client frame, or None at the end of the stream."""
    def exact(n):
        data = b""
        while len(data) < n:
            chunk = c.recv(n - len(data))
            if not chunk:
                return None
            data += chunk
        return data

    head = exact(2)
    if head is None:
        return None
    n = head[1] & 0x7F
    if n == 126:
        n = struct.unpack(">H", exact(2))[0]
    elif n == 127:
        n = struct.unpack(">Q", exact(8))[0]
    key = exact(4) if head[1] & 0x80 else b"\0\0\0\0"
    payload = exact(n) if n else b""
    if payload is None:
        return None
    return head[0] & 0x0F, bytes(b ^ key[i % 4] for i, b in enumerate(payload))


def hold(c, seconds=60):
    """Keeps the connection open, reading and discarding, until the peer closes."""
    c.settimeout(seconds)
    try:
        while c.recv(65536):
            pass
    except OSError:
        pass


# ---- process figures -------------------------------------------------------------------------

def open_fds(pid):
    """Descriptor targets of a process, without the proc and sys files a probe may hold for an
    instant."""
    out = []
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if not target.startswith(("/proc/", "/sys/")):
            out.append(target)
    return sorted(out)


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


_UNITS = {"ns": 1e-9, "us": 1e-6, "µs": 1e-6, "ms": 1e-3, "s": 1, "m": 60, "h": 3600}


def seconds_of(text):
    """A compact duration (850ms, 1.5s, 1m30s) in seconds."""
    parts = re.findall(r"([0-9.]+)(ns|us|µs|ms|s|m|h)", text)
    return sum(float(v) * _UNITS[u] for v, u in parts)


def idle_moment(agent, since, min_wait=0.4, timeout=30):
    """(descriptors, RSS) read while the reconnect loop waits out a back-off of at least
    `min_wait` seconds, when no session is open: at once when the agent's last line announced
    such a wait that still has time left, else as soon as the next one starts (after `since`)."""
    margin = 0.3
    records = agent.log()
    if records and records[-1].msg == RECONNECT_LOG:
        wait = seconds_of(records[-1].attrs.get("wait", ""))
        if wait >= min_wait and time.monotonic() + margin < records[-1].at + wait:
            return open_fds(agent.proc.pid), rss_kib(agent.proc.pid)
    agent.wait_for(lambda r: r.msg == RECONNECT_LOG and seconds_of(r.attrs.get("wait", "")) >=
                   min_wait, timeout, f"a back-off of at least {min_wait}s", since=since)
    return open_fds(agent.proc.pid), rss_kib(agent.proc.pid)


class RawPeerTestCase(AgentTestCase):
    def raw_server(self, handler, **kwargs):
        server = RawServer(handler, **kwargs)
        self.addCleanup(server.stop)
        return server

    def assert_alive(self, agent):
        self.assertTrue(agent.running(), "the agent exited:\n" + agent.stderr_text()[-3000:])
