"""Raw-socket peers for the fault tests: listeners whose connections a test handles byte by
byte (so they can misbehave below the WebSocket level), on the shared loop of support.loop, and
the few WebSocket pieces such a peer needs.

A handler is a coroutine function `handler(peer, index)`, `index` counting the accepted
connections from 0. When it returns, the connection is closed.
"""

import asyncio
import os
import re
import socket
import struct
import threading
import time
from typing import Optional, Tuple

from websockets.utils import accept_key

from support.loop import call
from support.panel import PROTOCOL_VERSION

# How long a read may wait for the agent, as a blocking socket would with its timeout.
_READ_TIMEOUT = 10


class Peer:
    """One accepted connection."""

    def __init__(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter):
        self.reader = reader
        self.writer = writer

    async def send(self, data: bytes):
        self.writer.write(data)
        await self.writer.drain()

    async def read_request(self, timeout=_READ_TIMEOUT) -> Optional[str]:
        """The HTTP request head, or None when the peer went away first."""
        try:
            head = await asyncio.wait_for(self.reader.readuntil(b"\r\n\r\n"), timeout)
        except asyncio.IncompleteReadError:
            return None
        return head[:-4].decode("latin-1")

    async def accept_upgrade(self) -> bool:
        request = await self.read_request()
        if request is None:
            return False
        await self.send(upgrade_answer(request))
        return True

    async def read_frame(self, timeout=_READ_TIMEOUT) -> Optional[Tuple[int, bytes]]:
        """(opcode, payload) of one client frame, or None at the end of the stream."""
        async def exact(n):
            return await asyncio.wait_for(self.reader.readexactly(n), timeout)

        try:
            head = await exact(2)
            n = head[1] & 0x7F
            if n == 126:
                n = struct.unpack(">H", await exact(2))[0]
            elif n == 127:
                n = struct.unpack(">Q", await exact(8))[0]
            key = await exact(4) if head[1] & 0x80 else b"\0\0\0\0"
            payload = await exact(n) if n else b""
        except asyncio.IncompleteReadError:
            return None
        return head[0] & 0x0F, bytes(b ^ key[i % 4] for i, b in enumerate(payload))

    async def hold(self, seconds=60):
        """Keeps the connection open, reading and discarding, until the peer closes it or sends
        nothing for `seconds`."""
        try:
            while await asyncio.wait_for(self.reader.read(65536), seconds):
                pass
        except OSError:
            pass

    def stop_reading(self):
        """Leaves whatever the peer sends from now on in the socket's receive buffer."""
        self.writer.transport.pause_reading()

    def close(self, reset=False):
        """Closes the connection; with `reset`, abruptly (RST, unsent data dropped)."""
        if reset:
            try:
                self.writer.get_extra_info("socket").setsockopt(
                    socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            except OSError:
                pass
            self.writer.transport.abort()
        else:
            self.writer.close()


class RawServer:
    """A listening socket on loopback; every accepted connection goes to `handler(peer, index)`.
    stop() closes the listener and every connection."""

    def __init__(self, handler, cramped=False):
        self.handler = handler
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if cramped:
            # Set before listen so that accepted sockets inherit them: a small receive window,
            # and a small segment size announced to the agent, which keeps the agent's own
            # send buffer small too (the kernel sizes it from the segment size).
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 2048)
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG, 536)
        sock.bind(("127.0.0.1", 0))
        sock.listen(64)
        self.port = sock.getsockname()[1]
        self.accepted = 0
        self.lock = threading.Condition()
        self._tasks = set()

        async def listen():
            return await asyncio.start_server(self._serve, sock=sock)
        self._server = call(listen())

    async def _serve(self, reader, writer):
        peer = Peer(reader, writer)
        task = asyncio.current_task()
        self._tasks.add(task)
        with self.lock:
            index = self.accepted
            self.accepted += 1
            self.lock.notify_all()
        try:
            await self.handler(peer, index)
        except OSError:
            pass
        finally:
            self._tasks.discard(task)
            peer.close()

    def wait_accepted(self, n, timeout):
        deadline = time.monotonic() + timeout
        with self.lock:
            while self.accepted < n:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"only {self.accepted} of {n} connections in {timeout}s")
                self.lock.wait(left)

    def stop(self):
        async def shutdown():
            self._server.close()
            for task in list(self._tasks):
                task.cancel()
            await asyncio.gather(*self._tasks, return_exceptions=True)
        call(shutdown())


def upgrade_answer(request):
    key = re.search(r"(?im)^sec-websocket-key:\s*(\S+)", request).group(1)
    # No extension in the answer: frames stay uncompressed.
    return (f"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            f"Sec-WebSocket-Accept: {accept_key(key)}\r\n"
            f"Sec-WebSocket-Protocol: {PROTOCOL_VERSION}\r\n\r\n").encode()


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
