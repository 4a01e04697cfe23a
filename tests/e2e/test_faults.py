"""Fault injection against the real agent binary: panels and proxies that stall or talk
nonsense. Whatever they do, the agent must end the session within its time limits, keep running,
keep reconnecting, and never write a token, secret or proxy password to its log.

The faulty peers are raw sockets (not the test panel), so that they can misbehave at the byte
level. Slow scenarios run side by side to keep the file short. Random closes over many sessions
are in test_churn.py.

Run by ctest with ORWEN_AGENT set to the built binary.
"""

import asyncio
import os
import random
import shutil
import struct
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from support.agent import ENDED_LOG, RECONNECT_LOG  # noqa: E402
from support.rawpeer import frame  # noqa: E402
from support.testcase import INTERVAL, STORED, TOKEN, AgentTestCase  # noqa: E402

# The agent's own limits, with room for a loaded machine.
DIAL_LIMIT = 10
REGISTER_LIMIT = 10
WRITE_LIMIT = 5
CLOSE_LIMIT = 2  # how long a closing connection waits for the panel to end the stream
SLACK = 4


class FaultTest(AgentTestCase):
    def test_stalled_peers_hit_the_time_limits(self):
        """Four stalls at once: each must end its session within the matching limit."""
        # Accepts TCP and never answers the upgrade request: the dial limit.
        silent = self.raw_server(lambda peer, i: peer.hold())

        # Accepts the upgrade, never sends "registered" to an enrolling agent.
        async def no_register(peer, i):
            if await peer.accept_upgrade():
                await peer.hold()
        mute = self.raw_server(no_register)

        # Upgrades, reads the host description, then stops reading: the agent's writes back up
        # in a small receive window until the write limit fires. 64 interfaces with long
        # counters make each sample large (the panel offers no compression).
        reading_stopped = threading.Event()

        async def stop_reading(peer, i):
            if i > 0:
                await peer.hold()
                return
            if not await peer.accept_upgrade():
                return
            await peer.read_frame()  # host_info
            peer.stop_reading()
            reading_stopped.set()
            await asyncio.sleep(120)
        deaf = self.raw_server(stop_reading, cramped=True)
        fake_proc = self.big_proc_tree()

        # A proxy that accepts TCP and never answers CONNECT: the dial limit again.
        hanging_proxy = self.raw_server(lambda peer, i: peer.hold())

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
            async def handler(peer, i):
                if not await peer.accept_upgrade():
                    return
                if i == 0:
                    await peer.read_frame()  # the host description: the session is streaming
                    # Noted before sending: the agent may end the session and log it before
                    # this thread runs again after the send.
                    sent_at.append(time.monotonic())
                    await peer.send(payload)
                await peer.hold()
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


if __name__ == "__main__":
    unittest.main()
