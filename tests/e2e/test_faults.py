"""Fault injection against the real agent binary: panels and proxies that stall, talk nonsense
or drop the connection at random moments. Whatever they do, the agent must end the session
within its time limits, keep running, keep reconnecting, hold no more descriptors or memory
at the end than at the start, and never write a token, secret or proxy password to its log.

The faulty peers are raw sockets (not the test panel), so that they can misbehave at the byte
level. Slow scenarios run side by side to keep the whole file near a minute and a half.

Run by ctest with ORWEN_AGENT set to the built binary.
"""

import base64
import hashlib
import os
import random
import re
import shutil
import socket
import struct
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness.testcase import INTERVAL, STORED, TOKEN, AgentTestCase  # noqa: E402

ENDED_LOG = "connection to the panel ended"
RECONNECT_LOG = "reconnecting to the panel"
PROTOCOL = "orwen.v1"
GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"

# The agent's own limits, with room for a loaded machine.
DIAL_LIMIT = 10
REGISTER_LIMIT = 10
WRITE_LIMIT = 5
CLOSE_LIMIT = 2  # how long a closing connection waits for the panel to end the stream
SLACK = 4

# Random closes: several agents at once against one churning panel.
CHURN_AGENTS = 6
CHURN_SECONDS = 45
CHURN_MIN_SESSIONS = 100  # typically 150-250; the floor only guards against a stuck loop
# Resident memory may grow this much between the warmed-up start and the end.
RSS_GROWTH_LIMIT_KIB = 1024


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
    """Waits for the reconnect loop to start a wait of at least `min_wait` seconds (no session
    open then) and returns (descriptors, RSS) read at once."""
    agent.wait_for(lambda r: r.msg == RECONNECT_LOG and seconds_of(r.attrs.get("wait", "")) >=
                   min_wait, timeout, f"a back-off of at least {min_wait}s", since=since)
    return open_fds(agent.proc.pid), rss_kib(agent.proc.pid)


# ---- the tests -------------------------------------------------------------------------------

class FaultTest(AgentTestCase):
    def raw_server(self, handler, **kwargs):
        server = RawServer(handler, **kwargs)
        self.addCleanup(server.stop)
        return server

    def assert_alive(self, agent):
        self.assertTrue(agent.running(), "the agent exited:\n" + agent.stderr_text()[-3000:])

    def test_stalled_peers_hit_the_time_limits(self):
        """Four stalls at once: each must end its session within the matching limit."""
        # Accepts TCP and never answers the upgrade request: the dial limit.
        silent = self.raw_server(lambda c, i: hold(c))
        # Accepts the upgrade, never sends "registered" to an enrolling agent.
        def no_register(c, i):
            if accept_upgrade(c):
                hold(c)
        mute = self.raw_server(no_register)

        # Upgrades, reads the host description, then stops reading: the agent's writes back up
        # in a small receive window until the write limit fires. 64 interfaces with long
        # counters make each sample large (the panel offers no compression).
        reading_stopped = threading.Event()

        def stop_reading(c, i):
            if i > 0:
                hold(c)
                return
            if not accept_upgrade(c):
                return
            read_frame(c)  # host_info
            reading_stopped.set()
            time.sleep(120)
        deaf = self.raw_server(stop_reading, cramped=True)
        fake_proc = self.big_proc_tree()

        # A proxy that accepts TCP and never answers CONNECT: the dial limit again.
        hanging_proxy = self.raw_server(lambda c, i: hold(c))

        agents = {
            "silent": self.start_agent(f"ws://127.0.0.1:{silent.port}/", credential=STORED),
            "mute": self.start_agent(f"ws://127.0.0.1:{mute.port}/", token=TOKEN),
            "deaf": self.start_agent(f"ws://127.0.0.1:{deaf.port}/", credential=STORED,
                                     env={"HOST_PROC": fake_proc}),
            "proxy": self.start_agent(
                "wss://panel.example.invalid/agent", credential=STORED,
                env={"HTTPS_PROXY": f"http://u:hang-Passw0rd@127.0.0.1:{hanging_proxy.port}"}),
        }
        self.secrets.append("hang-Passw0rd")
        for server in (silent, mute, hanging_proxy):
            server.wait_accepted(1, 10)
        started = time.monotonic()

        limits = {"silent": DIAL_LIMIT, "mute": REGISTER_LIMIT, "proxy": DIAL_LIMIT}
        for name, limit in limits.items():
            rec = agents[name].wait_for_log(ENDED_LOG, timeout=limit + SLACK)
            took = rec.at - started
            self.assertGreater(took, limit - 1.5, f"{name}: ended too early ({took:.1f}s): "
                               f"{rec.raw}")
            self.assertIn("deadline exceeded", rec.attrs.get("error", ""), rec.raw)
        # The write limit: data stops moving within a few samples; then at most 5 s more.
        self.assertTrue(reading_stopped.wait(15), "the agent never sent its host description")
        rec = agents["deaf"].wait_for_log(ENDED_LOG, timeout=8 * INTERVAL + WRITE_LIMIT + SLACK)
        self.assertIn("write", rec.attrs.get("error", ""), rec.raw)
        for name, agent in agents.items():
            with self.subTest(name):
                self.assert_alive(agent)
                agent.wait_for_log(RECONNECT_LOG, timeout=5)

    def big_proc_tree(self):
        """A copy of the host's proc files the agent reads, with a net/dev of 64 interfaces
        whose names and counters are long."""
        root = os.path.join(self.tmpdir(), "proc")
        os.makedirs(os.path.join(root, "net"))
        for name in ("stat", "meminfo", "vmstat", "loadavg", "uptime", "cpuinfo"):
            try:
                with open(f"/proc/{name}", "rb") as src:
                    data = src.read()
            except OSError:
                continue
            with open(os.path.join(root, name), "wb") as dst:
                dst.write(data)
        lines = ["Inter-|   Receive                                                |  Transmit",
                 " face |bytes    packets errs drop fifo frame compressed multicast|bytes    "
                 "packets errs drop fifo colls carrier compressed"]
        for i in range(64):
            counters = " ".join(str(1_000_000_000_000_000 + i * 7919 + k) for k in range(16))
            lines.append(f"ethernet-port-{i:03d}-abcdefghijk: {counters}")
        with open(os.path.join(root, "net", "dev"), "w") as f:
            f.write("\n".join(lines) + "\n")
        return root

    def tmpdir(self):
        d = tempfile.mkdtemp(prefix="orwen-faults-")
        self.addCleanup(shutil.rmtree, d, True)
        return d

    def test_garbage_from_the_panel_ends_the_session(self):
        """Each kind of nonsense on its own agent: the session ends, the agent lives on and
        connects again."""
        # (payload, whether the session ends at once). A message the agent can read ends the
        # session at once. On one over the size limit, or a frame that breaks the WebSocket
        # rules, the client sends its close frame and waits a short while for the server to end
        # the stream; this server never does, so the session ends when that wait runs out,
        # naming the broken rule (not a deadline).
        cases = {
            "binary message": (frame(0x2, b"\x00\x01binary"), True),
            "text not json": (frame(0x1, b"not json at all"), True),
            "unknown type": (frame(0x1, b'{"type":"metrics"}'), True),
            "too large": (frame(0x1, b'{"type":"error","code":"c","message":"' + b"a" * 5000
                                + b'"}'), False),
            "invalid utf-8": (frame(0x1, b'{"type":"error","code":"x","message":"\xff"}'),
                              False),
            "reserved opcode": (frame(0x3, b"x"), False),
            "rsv bits": (frame(0x1, b"{}", rsv=0b100), False),
            "masked frame": (frame(0x1, b'{"type":"error","code":"c","message":"m"}',
                                   mask=True), False),
            "huge length": (frame(0x1, b"", length=1 << 62), False),
            "fragmented ping": (frame(0x9, b"p", fin=False), False),
            "lone continuation": (frame(0x0, b"c"), False),
            "close with bad code": (frame(0x8, struct.pack(">H", 999)), False),
            "random bytes": (bytes(random.Random(7).getrandbits(8) for _ in range(300)), False),
        }
        prompt_limit = 3
        held_limit = CLOSE_LIMIT + SLACK

        def serve(payload, sent_at):
            def handler(c, i):
                if not accept_upgrade(c):
                    return
                if i == 0:
                    read_frame(c)  # the host description: the session is streaming
                    c.sendall(payload)
                    sent_at.append(time.monotonic())
                hold(c)
            return handler

        runs = []
        for name, (payload, prompt) in cases.items():
            sent_at = []
            server = self.raw_server(serve(payload, sent_at))
            agent = self.start_agent(f"ws://127.0.0.1:{server.port}/", credential=STORED)
            runs.append((name, prompt, sent_at, server, agent))
        for name, prompt, sent_at, server, agent in runs:
            with self.subTest(name):
                rec = agent.wait_for_log(ENDED_LOG, timeout=held_limit + 5)
                self.assertEqual(rec.level, "WARN", rec.raw)
                self.assertTrue(rec.attrs.get("error"), rec.raw)
                self.assertTrue(sent_at, "the agent never streamed")
                took = rec.at - sent_at[0]
                self.assertLess(took, prompt_limit if prompt else held_limit,
                                f"session ended {took:.1f}s after the garbage: {rec.raw}")
                self.assertNotIn("deadline", rec.attrs["error"], rec.raw)
                server.wait_accepted(2, 10)
                self.assert_alive(agent)

    def test_refusing_proxy(self):
        """A proxy that refuses CONNECT (wrong credentials): the session ends with an error
        naming no password, and the agent keeps retrying through it."""
        proxy = self.start_proxy(user="u", password="right-Passw0rd")
        agent = self.start_agent(
            "wss://panel.example.invalid/agent", credential=STORED,
            env={"HTTPS_PROXY": f"http://u:wrong-Passw0rd@127.0.0.1:{proxy.port}"})
        self.secrets.append("wrong-Passw0rd")
        rec = agent.wait_for_log(ENDED_LOG, timeout=10)
        self.assertIn("407", rec.attrs.get("error", ""), rec.raw)
        proxy.wait_for_requests(2, timeout=10)
        self.assert_alive(agent)

    def test_random_closes_over_many_sessions(self):
        """A panel that drops each connection at a random moment (before or during the
        upgrade, before or after the host description, cleanly or with a reset), for a few
        hundred sessions across several agents. Each agent lives through all of it and ends
        with the descriptors and about the memory it had once warmed up."""
        rng = random.Random(int(os.environ.get("ORWEN_FAULT_SEED", time.time())))
        rng_lock = threading.Lock()
        churning = threading.Event()
        churning.set()
        moments = ["accept", "request", "half answer", "answer", "host_info", "streaming",
                   "streaming", "streaming", "streaming"]

        def churn(c, i):
            with rng_lock:
                moment = rng.choice(moments)
                reset = rng.random() < 0.3
                linger = rng.uniform(0, 0.4)
            if not churning.is_set():
                moment = "accept"  # the end phase: refuse every session early
            try:
                if moment == "accept":
                    return
                request = read_request(c)
                if request is None or moment == "request":
                    return
                answer = upgrade_answer(request)
                if moment == "half answer":
                    c.sendall(answer[:len(answer) // 2])
                    return
                c.sendall(answer)
                if moment == "answer":
                    return
                read_frame(c)
                if moment == "host_info":
                    return
                time.sleep(linger)
            finally:
                close_quietly(c, reset)

        server = self.raw_server(churn)
        agents = [self.start_agent(f"ws://127.0.0.1:{server.port}/", credential=STORED)
                  for _ in range(CHURN_AGENTS)]

        # Warm up, then note where each agent stands at a quiet moment.
        time.sleep(4)
        start = {}
        for n, agent in enumerate(agents):
            start[n] = idle_moment(agent, since=agent.mark(), min_wait=0.3)
        accepted_at_start = server.accepted

        time.sleep(CHURN_SECONDS)
        churning.clear()  # sessions now fail early, so the back-off grows and quiet comes
        sessions = server.accepted - accepted_at_start
        self.assertGreaterEqual(sessions, CHURN_MIN_SESSIONS,
                                f"only {sessions} sessions in {CHURN_SECONDS}s")

        for n, agent in enumerate(agents):
            with self.subTest(agent=n):
                self.assert_alive(agent)
                # After the churn the back-off has grown: one wait may last up to the largest
                # ceiling (60 s) before the next attempt logs again.
                fds, rss = idle_moment(agent, since=agent.mark(), min_wait=0.5, timeout=75)
                fds0, rss0 = start[n]
                self.assertEqual(fds, fds0, "descriptors at the start and at the end")
                self.assertLessEqual(rss - rss0, RSS_GROWTH_LIMIT_KIB,
                                     f"resident memory grew from {rss0} to {rss} KiB")
                print(f"agent {n}: {len(fds)} descriptors, RSS {rss0} -> {rss} KiB",
                      file=sys.stderr)
        print(f"{sessions} sessions in {CHURN_SECONDS}s", file=sys.stderr)


if __name__ == "__main__":
    unittest.main()
