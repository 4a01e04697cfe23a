"""Checks of the test support package itself, with Python clients only.

Run: /usr/bin/python3 tests/support/selftest.py
(No ORWEN_AGENT needed; a stand-in agent script exercises agent.py.)
"""

import asyncio
import json
import os
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from support import ws as websockets  # noqa: E402
from support import agent as agentmod  # noqa: E402
from support.ca import CertificateAuthority, server_context  # noqa: E402
from support.panel import NEVER, Behaviour, Panel  # noqa: E402
from support.proxy import ConnectProxy, basic  # noqa: E402
from support.rawpeer import RawServer, frame  # noqa: E402

SERVE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "serve.py")


def connect_via_proxy(proxy_port, target, auth=None):
    sock = socket.create_connection(("127.0.0.1", proxy_port), timeout=5)
    head = f"CONNECT {target} HTTP/1.1\r\nHost: {target}\r\n"
    if auth:
        head += f"Proxy-Authorization: {auth}\r\n"
    sock.sendall((head + "\r\n").encode())
    answer = b""
    while b"\r\n\r\n" not in answer:
        chunk = sock.recv(1)
        if not chunk:
            break
        answer += chunk
    status = int(answer.split(b" ")[1]) if answer else 0
    return sock, status


def raw_upgrade(port, headers):
    """Sends a hand-made upgrade request and returns the response head."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=5)
    req = ("GET /agent HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
           "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
           "Sec-WebSocket-Version: 13\r\n" + "".join(f"{k}: {v}\r\n" for k, v in headers)
           + "\r\n")
    sock.sendall(req.encode())
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(4096)
        if not chunk:
            break
        data += chunk
    sock.close()
    return data.decode("latin-1")


class LogParserTest(unittest.TestCase):
    def test_lines(self):
        cases = [
            ('time=2026-01-02T03:04:05.006+00:00 level=INFO msg=starting version=0.1.0-test'
             ' server=ws://127.0.0.1:1/agent interval=3s',
             "starting", {"version": "0.1.0-test", "server": "ws://127.0.0.1:1/agent",
                          "interval": "3s"}),
            ('time=t level=WARN msg="connection to the panel ended" error="transport: the panel'
             ' agreed to no protocol version this agent speaks: \\"\\""',
             "connection to the panel ended",
             {"error": 'transport: the panel agreed to no protocol version this agent speaks: ""'}),
            ('time=t level=INFO msg=x a="tab\\there" b="\\x00\\u00a0\\U0001f600\\\\" c=""',
             "x", {"a": "tab\there", "b": "\x00\u00a0\U0001f600\\", "c": ""}),
            ('time=t level=INFO msg=x k="a=b c"', "x", {"k": "a=b c"}),
        ]
        for line, msg, attrs in cases:
            with self.subTest(line=line):
                rec = agentmod.LogRecord.parse(line, 0, 0.0)
                self.assertEqual(rec.msg, msg)
                self.assertEqual(rec.attrs, attrs)

    def test_non_log_line_is_kept_raw(self):
        rec = agentmod.LogRecord.parse("orwen-agent: missing required key SERVER", 0, 0.0)
        self.assertIsNone(rec.msg)
        self.assertEqual(rec.raw, "orwen-agent: missing required key SERVER")


class PanelOverTlsAndProxyTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.ca = CertificateAuthority()
        cls.pair = cls.ca.server_pair()

    @classmethod
    def tearDownClass(cls):
        cls.ca.close()

    def setUp(self):
        self.panel = Panel(ssl_context=server_context(self.pair.cert, self.pair.key),
                           url_host="panel.test").start()
        self.addCleanup(self.panel.stop)
        self.proxy = ConnectProxy("user", "p@ss", hosts={"panel.test": "127.0.0.1"}).start()
        self.addCleanup(self.proxy.stop)
        self.client_ctx = ssl.create_default_context(cafile=self.ca.cert)

    async def _dial(self, auth, compression="deflate"):
        target = f"panel.test:{self.panel.port}"
        sock, status = connect_via_proxy(self.proxy.port, target, basic("user", "p@ss"))
        self.assertEqual(status, 200)
        sock.setblocking(False)
        return await websockets.connect(
            self.panel.url, sock=sock, ssl=self.client_ctx, server_hostname="panel.test",
            subprotocols=["orwen.v1"], extra_headers={"Authorization": auth},
            compression=compression)

    def test_enrollment_through_proxy_over_tls(self):
        async def go():
            ws = await self._dial("Bearer enroll:tok")
            self.assertEqual(ws.subprotocol, "orwen.v1")
            reg = json.loads(await asyncio.wait_for(ws.recv(), 5))
            await ws.send(json.dumps({"type": "host_info", "pad": "x" * 600}))
            await ws.send(b"\x01\x02")
            await ws.close()
            return reg
        reg = asyncio.run(go())
        conn = self.panel.wait_closed(0)
        self.assertEqual(reg["type"], "registered")
        self.assertEqual(conn.registered, reg)
        self.assertEqual(conn.authorization, ["Bearer enroll:tok"])
        self.assertEqual(conn.subprotocols_offered, ["orwen.v1"])
        self.assertTrue(conn.extensions_answer.startswith("permessage-deflate"))
        self.assertEqual([(m.kind, m.compressed) for m in conn.messages],
                         [("text", True), ("binary", True)])
        self.assertEqual(conn.messages[0].json()["type"], "host_info")
        self.assertEqual(conn.close_code, 1000)
        req = self.proxy.wait_for_requests(1)[0]
        self.assertEqual((req.method, req.target, req.status),
                         ("CONNECT", f"panel.test:{self.panel.port}", 200))
        self.assertEqual(req.proxy_authorization, [basic("user", "p@ss")])

    def test_declined_compression_and_credential_connection(self):
        self.panel.script(Behaviour(deflate=False))

        async def go():
            ws = await self._dial("Bearer agent:a.b")
            await ws.send("x" * 600)
            await ws.close()
        asyncio.run(go())
        conn = self.panel.wait_closed(0)
        self.assertIsNone(conn.extensions_answer)
        self.assertIsNone(conn.registered, "no registration for a credential connection")
        self.assertEqual([m.compressed for m in conn.messages], [False])

    def test_panel_actions_reach_the_client(self):
        self.panel.script(Behaviour(registration=NEVER))

        async def go():
            ws = await self._dial("Bearer enroll:tok")
            await ws.send("hello")
            self.panel.wait_for_messages(0, 1)
            await asyncio.get_running_loop().run_in_executor(
                None, self.panel.send_binary, 0, b"\x00bin")
            binary = await asyncio.wait_for(ws.recv(), 5)
            await asyncio.get_running_loop().run_in_executor(
                None, self.panel.send_text, 0, "y" * 5000)
            big = await asyncio.wait_for(ws.recv(), 5)
            await asyncio.get_running_loop().run_in_executor(None, self.panel.abort, 0)
            with self.assertRaises(websockets.ConnectionClosed):
                await asyncio.wait_for(ws.recv(), 5)
            return binary, big
        binary, big = asyncio.run(go())
        self.assertEqual(binary, b"\x00bin")
        self.assertEqual(len(big), 5000)
        self.assertEqual(self.panel.wait_closed(0).close_code, 1006)

    def test_proxy_refuses_missing_or_wrong_credentials(self):
        for auth in (None, basic("user", "wrong")):
            with self.subTest(auth=auth):
                sock, status = connect_via_proxy(self.proxy.port, f"panel.test:{self.panel.port}",
                                                 auth)
                sock.close()
                self.assertEqual(status, 407)
        self.assertEqual(self.panel.snapshot(), [], "a refused CONNECT must not reach the panel")


class PanelUpgradeAnswersTest(unittest.TestCase):
    def setUp(self):
        self.panel = Panel().start()
        self.addCleanup(self.panel.stop)

    def test_scripted_answers(self):
        offer = [("Sec-WebSocket-Protocol", "orwen.v1"),
                 ("Sec-WebSocket-Extensions", "permessage-deflate"),
                 ("Authorization", "Bearer agent:a.b")]
        cases = [
            (Behaviour(reject_status=401), "HTTP/1.1 401", None),
            (Behaviour(subprotocol="ORWEN.V1"), "HTTP/1.1 101", "ORWEN.V1"),
            (Behaviour(subprotocol=None), "HTTP/1.1 101", None),
            (Behaviour(), "HTTP/1.1 101", "orwen.v1"),
        ]
        for i, (behaviour, status, protocol) in enumerate(cases):
            with self.subTest(behaviour=behaviour):
                self.panel.script(behaviour)
                head = raw_upgrade(self.panel.port, offer)
                self.assertTrue(head.startswith(status), head)
                got = [line.split(":", 1)[1].strip() for line in head.split("\r\n")
                       if line.lower().startswith("sec-websocket-protocol:")]
                self.assertEqual(got, [protocol] if protocol else [])
                conn = self.panel.wait_for_connection(i)
                self.assertEqual(conn.authorization, ["Bearer agent:a.b"])
                self.assertEqual(conn.extensions_offered, ["permessage-deflate"])

    def test_pause_and_resume_on_the_same_port(self):
        async def hello():
            async with websockets.connect(self.panel.url, subprotocols=["orwen.v1"],
                                          extra_headers={"Authorization": "Bearer agent:a.b"},
                                          ) as ws:
                await ws.send("hi")
                await asyncio.sleep(0.3)
        port = self.panel.port
        asyncio.run(hello())
        self.panel.pause()
        with self.assertRaises(OSError):
            socket.create_connection(("127.0.0.1", port), timeout=2).close()
        self.panel.resume()
        self.assertEqual(self.panel.port, port)
        asyncio.run(hello())
        self.assertEqual(len(self.panel.wait_for_messages(1, 1)), 1)


class RawPeerTest(unittest.TestCase):
    def serve(self, handler):
        server = RawServer(handler)
        self.addCleanup(server.stop)
        return server

    def test_upgrade_and_frames_both_ways(self):
        got = []

        async def handler(peer, i):
            if await peer.accept_upgrade():
                got.append(await peer.read_frame())
                await peer.send(frame(0x2, b"\x00" * 300))
                got.append(await peer.read_frame())  # the client's close frame, unanswered
                got.append(await peer.read_frame())  # so the client ends the stream

        server = self.serve(handler)

        async def client():
            async with websockets.connect(f"ws://127.0.0.1:{server.port}/",
                                          subprotocols=["orwen.v1"], compression=None,
                                          close_timeout=0.3) as ws:
                await ws.send("x" * 200)  # masked, with a 16-bit length
                return await asyncio.wait_for(ws.recv(), 5)
        self.assertEqual(asyncio.run(client()), b"\x00" * 300)
        server.wait_accepted(1, 5)
        deadline = time.monotonic() + 5
        while len(got) < 3 and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(got[0], (0x1, b"x" * 200))
        self.assertEqual(got[1][0], 0x8)
        self.assertIsNone(got[2])

    def test_stop_ends_waiting_handlers_and_closes_their_connections(self):
        server = RawServer(lambda peer, i: asyncio.sleep(120))
        client = socket.create_connection(("127.0.0.1", server.port), timeout=5)
        self.addCleanup(client.close)
        server.wait_accepted(1, 5)
        started = time.monotonic()
        server.stop()
        self.assertLess(time.monotonic() - started, 2)
        self.assertEqual(client.recv(1), b"", "the connection should be closed")
        with self.assertRaises(OSError):
            socket.create_connection(("127.0.0.1", server.port), timeout=2).close()


class ServeTest(unittest.TestCase):
    """The entry point other test programs start: it must report its port and go away with the
    process that started it."""

    def test_port_line_and_exit_with_the_parent(self):
        for command in ("panel", "proxy"):
            with self.subTest(command):
                # A shell in between plays the test program; it is killed as a crash would.
                shell = subprocess.Popen(
                    ["/bin/sh", "-c", f'/usr/bin/python3 {SERVE} {command} & echo $!; wait'],
                    stdout=subprocess.PIPE, text=True)
                self.addCleanup(shell.stdout.close)
                pid = int(shell.stdout.readline())
                port_line = shell.stdout.readline()
                self.assertRegex(port_line, r"^PORT [0-9]+\n$")
                socket.create_connection(("127.0.0.1", int(port_line.split()[1])), 5).close()
                shell.kill()
                shell.wait()
                deadline = time.monotonic() + 5
                while _alive(pid) and time.monotonic() < deadline:
                    time.sleep(0.1)
                self.assertFalse(_alive(pid), f"{command} outlived the process that started it")


def _alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


FAKE_AGENT = textwrap.dedent("""\
    import signal, sys, time
    def log(msg):
        sys.stderr.write("time=2026-01-01T00:00:00.000+00:00 level=INFO " + msg + "\\n")
        sys.stderr.flush()
    def stop(*_):
        log("msg=stopped")
        sys.exit(0)
    signal.signal(signal.SIGTERM, stop)
    log("msg=starting version=0.1.0-test interval=3s")
    log('msg="registered with the panel" agent_id=a-1')
    while True:
        time.sleep(0.05)
    """)


class AgentHarnessTest(unittest.TestCase):
    def test_log_wait_and_sigterm(self):
        tmp = tempfile.mkdtemp(prefix="orwen-selftest-")
        script = os.path.join(tmp, "fake_agent.py")
        with open(script, "w") as f:
            f.write(FAKE_AGENT)
        wrapper = os.path.join(tmp, "fake-agent")
        with open(wrapper, "w") as f:
            f.write(f"#!/bin/sh\nexec /usr/bin/python3 {script} \"$@\"\n")
        os.chmod(wrapper, 0o755)
        old = os.environ.get("ORWEN_AGENT")
        os.environ["ORWEN_AGENT"] = wrapper
        try:
            a = agentmod.Agent("ws://127.0.0.1:1/agent", token="t", workdir=tmp).start()
            try:
                rec = a.wait_for_log("registered with the panel", 5)
                self.assertEqual(rec.attrs, {"agent_id": "a-1"})
                with self.assertRaises(AssertionError):
                    a.wait_for_log("never logged", 0.3)
                status, elapsed = a.terminate()
                self.assertEqual(status, 0)
                self.assertLess(elapsed, 1.0)
                self.assertEqual(a.log()[-1].msg, "stopped")
            finally:
                a.close()
        finally:
            if old is None:
                os.environ.pop("ORWEN_AGENT", None)
            else:
                os.environ["ORWEN_AGENT"] = old
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    unittest.main(verbosity=2)
