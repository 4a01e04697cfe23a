"""A DNS server on 127.0.0.1:53, over UDP and TCP, for the few names a test gives it: their A
and AAAA records ("no data" for a type a name has no address of), NXDOMAIN for any other name.
It notes every question; while held it answers none; with `truncate_udp` every UDP answer is
cut short (the TC flag set, no records), so a resolver must ask again over TCP.

It binds the privileged port 53 of the loopback, so only tests that run in a network namespace
of their own use it (test_threads.py, test_dial.py).
"""

import ipaddress
import socket
import struct
import threading
import time
from typing import Dict, List, Optional, Sequence, Tuple, Union

ADDRESS = "127.0.0.1"
PORT = 53
TYPE_A = 1
TYPE_AAAA = 28
_CLASS_IN = 1
_TTL = 60
# The flags of an answer: a response (QR), authoritative (AA), recursion available (RA); and the
# bit that says it was truncated.
_RESPONSE_FLAGS = 0x8400 | 0x0080
_TRUNCATED = 0x0200
_NXDOMAIN = 3
_UDP_LIMIT = 512
_POLL = 0.2


class DnsServer:
    def __init__(self, addresses: Dict[str, Union[str, Sequence[str]]],
                 truncate_udp: bool = False):
        self.truncate_udp = truncate_udp
        self.questions: List[Tuple[float, str, int]] = []  # (time.monotonic(), name, type)
        self.tcp_questions: List[Tuple[str, int]] = []       # (name, type), asked over TCP
        self._cond = threading.Condition()
        self._held = False
        self._addresses: Dict[str, List[str]] = {}
        for name, value in addresses.items():
            self.set(name, value)
        self._udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self._udp.bind((ADDRESS, PORT))
        self._udp.settimeout(_POLL)
        self._tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._tcp.bind((ADDRESS, PORT))
        self._tcp.listen(8)
        self._tcp.settimeout(_POLL)
        self._running = True
        self._threads = [threading.Thread(target=self._serve_udp, daemon=True, name="test-dns"),
                         threading.Thread(target=self._serve_tcp, daemon=True,
                                          name="test-dns-tcp")]
        for t in self._threads:
            t.start()

    def set(self, name: str, addresses: Union[str, Sequence[str]]):
        """The addresses of `name`, in the order the answers give them."""
        with self._cond:
            self._addresses[name.lower()] = [addresses] if isinstance(addresses, str) \
                else list(addresses)

    def hold(self, held: bool = True):
        with self._cond:
            self._held = held

    def mark(self) -> int:
        with self._cond:
            return len(self.questions)

    def wait_for_question(self, since: int, timeout: float) -> Tuple[float, str, int]:
        deadline = time.monotonic() + timeout
        with self._cond:
            while len(self.questions) <= since:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no DNS question within {timeout:.0f} s")
                self._cond.wait(left)
            return self.questions[since]

    def stop(self):
        self._running = False
        for t in self._threads:
            t.join(5)
        self._udp.close()
        self._tcp.close()

    # ---- serving -----------------------------------------------------------------------------

    def _serve_udp(self):
        while self._running:
            try:
                query, peer = self._udp.recvfrom(_UDP_LIMIT)
            except socket.timeout:
                continue
            answer = self._answer_to(query, tcp=False)
            if answer is not None:
                self._udp.sendto(answer, peer)

    def _serve_tcp(self):
        while self._running:
            try:
                conn, _ = self._tcp.accept()
            except socket.timeout:
                continue
            threading.Thread(target=self._serve_tcp_connection, args=(conn,), daemon=True,
                             name="test-dns-conn").start()

    def _serve_tcp_connection(self, conn: socket.socket):
        """Messages over TCP carry a two-byte length in front; a client may ask several."""
        conn.settimeout(_POLL)
        with conn:
            buffer = b""
            while self._running:
                try:
                    chunk = conn.recv(4096)
                except socket.timeout:
                    continue
                except OSError:
                    return
                if not chunk:
                    return
                buffer += chunk
                while len(buffer) >= 2 and len(buffer) >= 2 + struct.unpack("!H", buffer[:2])[0]:
                    size = struct.unpack("!H", buffer[:2])[0]
                    query, buffer = buffer[2:2 + size], buffer[2 + size:]
                    answer = self._answer_to(query, tcp=True)
                    if answer is not None:
                        conn.sendall(struct.pack("!H", len(answer)) + answer)

    def _answer_to(self, query: bytes, tcp: bool) -> Optional[bytes]:
        parsed = self._question(query)
        if parsed is None:
            return None
        name, qtype, end = parsed
        with self._cond:
            self.questions.append((time.monotonic(), name, qtype))
            if tcp:
                self.tcp_questions.append((name, qtype))
            self._cond.notify_all()
            if self._held:
                return None
            addresses = self._addresses.get(name)
        return self._answer(query, qtype, end, addresses, truncated=self.truncate_udp and not tcp)

    @staticmethod
    def _question(query: bytes) -> Optional[Tuple[str, int, int]]:
        """The first question's name, type and end offset."""
        labels, at = [], 12
        while at < len(query) and query[at] != 0:
            n = query[at]
            labels.append(query[at + 1:at + 1 + n].decode("ascii", "replace").lower())
            at += 1 + n
        if at + 5 > len(query):
            return None
        return ".".join(labels), struct.unpack("!H", query[at + 1:at + 3])[0], at + 5

    @staticmethod
    def _answer(query: bytes, qtype: int, end: int, addresses: Optional[List[str]],
                truncated: bool) -> bytes:
        records = []
        for address in addresses or ():
            ip = ipaddress.ip_address(address)
            if (qtype, ip.version) in ((TYPE_A, 4), (TYPE_AAAA, 6)):
                # The name is a pointer to the question's (offset 12).
                records.append(struct.pack("!HHHIH", 0xC00C, qtype, _CLASS_IN, _TTL,
                                           len(ip.packed)) + ip.packed)
        if truncated:
            records = []
        rcode = 0 if addresses is not None else _NXDOMAIN
        recursion_desired = struct.unpack("!H", query[2:4])[0] & 0x0100
        flags = _RESPONSE_FLAGS | recursion_desired | rcode | (_TRUNCATED if truncated else 0)
        header = query[:2] + struct.pack("!HHHHH", flags, 1, len(records), 0, 0)
        return header + query[12:end] + b"".join(records)
