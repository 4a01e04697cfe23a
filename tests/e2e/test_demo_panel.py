"""The demo panel: agent authentication, sample bookkeeping, its web page, and scripts/demo."""

import asyncio
import glob
import json
import os
import re
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

import websockets

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "demo"))
import png  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PANEL = os.path.join(ROOT, "tools", "demo-panel", "demo_panel.py")
DEMO = os.path.join(ROOT, "scripts", "demo")
AGENT = os.environ.get("ORWEN_AGENT", "")
CHROMIUM = "/usr/bin/chromium"
TOKEN = "t0ken-for-tests"
TIMEOUT = 10
# Colours the page draws its lines in (CPU, memory, received bytes).
CPU_RGB, MEM_RGB, RX_RGB = (0xD9, 0x48, 0x0F), (0x19, 0x71, 0xC2), (0x2F, 0x9E, 0x44)
CREDENTIAL = re.compile(r"^[!-~]+$")


class Panel:
    """A demo panel process on a free loopback port."""

    def __init__(self, tmp):
        conf = os.path.join(tmp, "agent.conf")
        self.log = os.path.join(tmp, "panel.log")
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", PANEL, "--token", TOKEN, "--agent-config", conf,
             "--log", self.log], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.monotonic() + TIMEOUT
        while not os.path.exists(conf):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.close()
                raise AssertionError("the demo panel did not start: "
                                     + self.proc.stderr.read().decode())
            time.sleep(0.05)
        with open(conf, encoding="ascii") as f:
            self.config = f.read()
        self.url = re.search(r"^SERVER=(\S+)$", self.config, re.M).group(1)
        self.http = self.url.replace("ws://", "http://").removesuffix("/agent")

    def get(self, path):
        with urllib.request.urlopen(self.http + path, timeout=TIMEOUT) as r:
            return r.status, r.headers.get("Content-Type"), r.read()

    def samples(self):
        return json.loads(self.get("/api/samples")[2])

    def close(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(TIMEOUT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stderr.close()


def host_info(name="web-1", interval_ms=3000):
    return {"type": "host_info", "hostname": name, "os": "linux", "platform": "debian",
            "platform_version": "12", "kernel": "6.1.0", "arch": "x86_64",
            "cpu_model": "Test CPU", "cpu_cores": 2, "agent_version": "0.1.0-test",
            "interval_ms": interval_ms}


def metrics(ts, mono_ms, cpu=None, net=None, **extra):
    msg = {"type": "metrics", "ts": ts, "mono_ms": mono_ms, **extra}
    if cpu is not None:
        msg["cpu_percent"] = cpu
    if net is not None:
        msg["net"] = {name: {"rx": rx, "tx": tx} for name, (rx, tx) in net.items()}
    return msg


async def connect(url, authorization, subprotocols=("orwen.v1",)):
    headers = [("Authorization", a) for a in authorization]
    return await websockets.connect(url, subprotocols=list(subprotocols) or None,
                                    extra_headers=headers, open_timeout=TIMEOUT)


async def enroll(url):
    ws = await connect(url, ["Bearer enroll:" + TOKEN])
    reply = json.loads(await asyncio.wait_for(ws.recv(), TIMEOUT))
    return ws, reply


async def send_all(ws, messages):
    for m in messages:
        await ws.send(m if isinstance(m, (str, bytes)) else json.dumps(m))


class PanelTest(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.panel = Panel(tmp.name)
        self.addCleanup(self.panel.close)

    def test_enrolment_credential_and_rates(self):
        async def scenario():
            ws, reply = await enroll(self.panel.url)
            self.assertEqual(ws.subprotocol, "orwen.v1")
            self.assertEqual(sorted(reply), ["agent_id", "secret", "type"])
            self.assertEqual(reply["type"], "registered")
            for key in ("agent_id", "secret"):
                self.assertRegex(reply[key], CREDENTIAL)
                self.assertNotIn(".", reply[key])
                self.assertLessEqual(len(reply[key]), 128)
            await send_all(ws, [host_info(), metrics(1000, 0, cpu=None,
                                                     net={"eth0": (1000, 500)})])
            await ws.close()
            # A reconnect with the stored credential continues the same agent's history.
            ws = await connect(self.panel.url,
                               [f"Bearer agent:{reply['agent_id']}.{reply['secret']}"])
            await send_all(ws, [
                host_info(),
                # 2 s later: eth0 +4000/+1000 bytes; wlan0 is new (no rate yet).
                metrics(1002, 2000, cpu=12.5, mem_total=4000, mem_used=1000,
                        net={"eth0": (5000, 1500), "wlan0": (70, 80)}),
                # eth0's receive counter went backwards (reset): no rate for it.
                metrics(1004, 4000, cpu=50, net={"eth0": (10, 2500), "wlan0": (170, 80)}),
                # The collector restarted (mono_ms back to small): no rates at all.
                metrics(1006, 10, cpu=0, net={"eth0": (20, 2600)}),
            ])
            await ws.close()
            return reply["agent_id"]

        agent_id = asyncio.run(scenario())
        data = self.panel.samples()
        self.assertEqual(len(data["agents"]), 1)
        agent = data["agents"][0]
        self.assertEqual((agent["agent_id"], agent["host"]["hostname"]), (agent_id, "web-1"))
        got = [(s["ts"], s["cpu_percent"], s["mem_percent"], s["rx_rate"], s["tx_rate"],
                s["rates"]) for s in agent["samples"]]
        self.assertEqual(got, [
            (1000, None, None, None, None, {}),
            (1002, 12.5, 25.0, 2000.0, 500.0, {"eth0": {"rx": 2000.0, "tx": 500.0}}),
            (1004, 50, None, 50.0, 500.0,
             {"eth0": {"rx": None, "tx": 500.0}, "wlan0": {"rx": 50.0, "tx": 0.0}}),
            (1006, 0, None, None, None, {}),
        ])

    def test_connected_while_any_connection_is_open(self):
        def connected():
            return self.panel.samples()["agents"][0]["connected"]

        async def scenario():
            first, reply = await enroll(self.panel.url)
            # A reconnect can arrive before the panel has seen the old connection end.
            second = await connect(self.panel.url,
                                   [f"Bearer agent:{reply['agent_id']}.{reply['secret']}"])
            await first.close()
            await asyncio.sleep(0.2)
            still = connected()
            await second.close()
            await asyncio.sleep(0.2)
            return still, connected()

        self.assertEqual(asyncio.run(scenario()), (True, False))

    def test_refused_connections(self):
        async def refused(authorization, subprotocols=("orwen.v1",)):
            try:
                ws = await connect(self.panel.url, authorization, subprotocols)
            except websockets.InvalidStatusCode as err:
                return f"HTTP {err.status_code}"
            try:
                await asyncio.wait_for(ws.recv(), TIMEOUT)
                return "accepted"
            except websockets.ConnectionClosed as err:
                return f"closed {err.code}"

        async def scenario():
            ws, reply = await enroll(self.panel.url)
            await ws.close()
            good = f"Bearer agent:{reply['agent_id']}.{reply['secret']}"
            cases = [
                (["Bearer enroll:wrong-token"], "HTTP 401"),
                (["Bearer enroll:"], "HTTP 401"),
                ([f"Bearer agent:{reply['agent_id']}.wrong"], "HTTP 401"),
                ([f"Bearer agent:{reply['agent_id']}"], "HTTP 401"),
                (["Bearer agent:demo-unknown." + reply["secret"]], "HTTP 401"),
                (["Basic " + TOKEN], "HTTP 401"),
                ([], "HTTP 401"),
                ([good, good], "HTTP 401"),
            ]
            for authorization, want in cases:
                with self.subTest(authorization=authorization):
                    self.assertEqual(await refused(authorization), want)
            with self.subTest("no subprotocol"):
                self.assertEqual(await refused([good], subprotocols=()), "closed 1002")

        asyncio.run(scenario())

    def test_unusable_messages_are_skipped(self):
        async def scenario():
            ws, _ = await enroll(self.panel.url)
            await send_all(ws, [
                "not json", "[1, 2]", json.dumps({"type": "bogus"}),
                metrics("1000", 0), metrics(1000, 0, net={"eth0": (-1, 0)}),
                json.dumps({"type": "metrics", "ts": 1000, "mono_ms": 0, "net": []}),
                metrics(1003, 3000, cpu=7.5),
            ])
            await ws.close()

        asyncio.run(scenario())
        samples = self.panel.samples()["agents"][0]["samples"]
        self.assertEqual([(s["ts"], s["cpu_percent"]) for s in samples], [(1003, 7.5)])
        self.assertEqual(self.panel.proc.poll(), None)

    def test_http_routes(self):
        status, ctype, body = self.panel.get("/")
        self.assertEqual((status, ctype), (200, "text/html; charset=utf-8"))
        self.assertIn(b"/api/samples", body)
        self.assertNotRegex(body, rb"https?://")  # everything is served locally
        status, ctype, body = self.panel.get("/api/samples")
        self.assertEqual((status, ctype, json.loads(body)),
                         (200, "application/json", {"window_s": 600, "agents": []}))
        with self.assertRaises(urllib.error.HTTPError) as ctx:
            self.panel.get("/nothing-here")
        self.assertEqual(ctx.exception.code, 404)

    def test_only_loopback_host_names_are_served(self):
        port = self.panel.http.rsplit(":", 1)[1]
        for host, want in [(f"localhost:{port}", 200), (f"127.0.0.1:{port}", 200),
                           (f"[::1]:{port}", 200), (f"evil.example:{port}", 421),
                           ("127.0.0.1.evil.example", 421)]:
            with self.subTest(host=host):
                req = urllib.request.Request(self.panel.http + "/api/samples",
                                             headers={"Host": host})
                try:
                    with urllib.request.urlopen(req, timeout=TIMEOUT) as r:
                        status = r.status
                except urllib.error.HTTPError as err:
                    status = err.code
                self.assertEqual(status, want)


class PanelOptionsTest(unittest.TestCase):
    def test_refused_options(self):
        cases = [
            (["--listen", "0.0.0.0:0"], "not a loopback address"),
            (["--listen", "localhost"], "expected HOST:PORT"),
            (["--token", "has space"], "printable ASCII"),
            (["--interval", "2"], "invalid choice"),
        ]
        for args, want in cases:
            with self.subTest(args=args):
                p = subprocess.run(["/usr/bin/python3", PANEL, *args], capture_output=True,
                                   text=True, timeout=TIMEOUT, check=False)
                self.assertEqual(p.returncode, 2)
                self.assertIn(want, p.stderr)


@unittest.skipUnless(os.access(CHROMIUM, os.X_OK),
                     f"{CHROMIUM} is missing; install it with scripts/deps --browser")
class PageScreenshotTest(unittest.TestCase):
    def test_page_plots_the_samples(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        panel = Panel(tmp.name)
        self.addCleanup(panel.close)
        now = int(time.time())

        async def feed():
            ws, _ = await enroll(panel.url)
            # Five minutes of samples every 3 s with moving CPU, memory and traffic.
            msgs = [host_info()]
            for i in range(100):
                msgs.append(metrics(now - 300 + 3 * i, 3000 * i, cpu=20 + 60 * (i % 20) / 20,
                                    mem_total=8 << 30, mem_used=(2 << 30) + (i << 24),
                                    net={"eth0": (i * i * 40000, i * 9000)}))
            await send_all(ws, msgs)
            await ws.close()

        asyncio.run(feed())
        self.assertEqual(len(panel.samples()["agents"][0]["samples"]), 100)
        shot = os.path.join(tmp.name, "page.png")
        profile = os.path.join(tmp.name, "profile")
        p = subprocess.run(
            [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
             "--no-first-run", "--disable-background-networking", "--disable-component-update",
             "--disable-sync", "--hide-scrollbars", f"--user-data-dir={profile}",
             "--window-size=1000,700", "--virtual-time-budget=5000",
             f"--screenshot={shot}", panel.http + "/"],
            capture_output=True, text=True, timeout=120, check=False)
        self.assertTrue(os.path.exists(shot), f"no screenshot; chromium said:\n{p.stderr}")
        width, height, rows = png.read_rgb(shot)
        self.assertEqual((width, height), (1000, 700))
        counts = png.colour_counts(rows)
        self.assertGreater(len(counts), 20, "the screenshot is (nearly) a single colour")
        # The plotted lines, not just the legend swatches (36 pixels each), must be there.
        for name, rgb in (("cpu", CPU_RGB), ("memory", MEM_RGB), ("received", RX_RGB)):
            with self.subTest(line=name):
                self.assertGreater(png.near(counts, rgb), 150)


@unittest.skipUnless(AGENT, "ORWEN_AGENT is not set")
class DemoScriptTest(unittest.TestCase):
    def test_demo_shows_samples_and_stops_on_ctrl_c(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        env = dict(os.environ, TMPDIR=tmp.name, ORWEN_AGENT=AGENT)
        env.pop("STATE_DIRECTORY", None)
        proc = subprocess.Popen(["bash", DEMO], env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, start_new_session=True)
        self.addCleanup(self.reap, proc)
        os.set_blocking(proc.stdout.fileno(), False)
        out, rows = b"", []
        deadline = time.monotonic() + 45
        # Two rows: the second one has rates computed from the first one's counters.
        while len(rows) < 2 and time.monotonic() < deadline and proc.poll() is None:
            out += proc.stdout.read() or b""
            rows = re.findall(rb"^\d\d:\d\d:\d\d +\d+\.\d +\S+/\S+ \d+%.*$", out, re.M)
            time.sleep(0.2)
        self.assertEqual(len(rows), 2, out.decode(errors="replace"))
        work = glob.glob(os.path.join(tmp.name, "orwen-demo.*"))
        self.assertEqual(len(work), 1)
        cred = os.path.join(work[0], "state", "credential")
        self.assertEqual(stat.S_IMODE(os.stat(cred).st_mode), 0o600)
        os.killpg(proc.pid, signal.SIGINT)  # what Ctrl-C does in a terminal
        proc.wait(TIMEOUT)
        out += proc.stdout.read() or b""
        self.assertEqual(proc.returncode, 130, out.decode(errors="replace"))
        self.assertTrue(out.rstrip().endswith(b"demo stopped"))
        self.assertEqual(os.listdir(tmp.name), [], "the demo left files behind")

    @staticmethod
    def reap(proc):
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
        proc.stdout.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
