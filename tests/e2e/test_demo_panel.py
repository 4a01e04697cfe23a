"""The demo panel: agent authentication, sample bookkeeping, its web page, and scripts/demo."""

import asyncio
import decimal
import glob
import html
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

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "demo"))
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import png  # noqa: E402
from support import ws as websockets  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PANEL = os.path.join(ROOT, "tools", "demo-panel", "demo_panel.py")
DEMO = os.path.join(ROOT, "scripts", "demo")
AGENT = os.environ.get("ORWEN_AGENT", "")
CHROMIUM = "/usr/bin/chromium"
TOKEN = "t0ken-for-tests"
TIMEOUT = 10
# Colours the page draws its lines in (CPU, memory, received and sent bytes).
CPU_RGB, MEM_RGB, RX_RGB = (0xD9, 0x48, 0x0F), (0x19, 0x71, 0xC2), (0x2F, 0x9E, 0x44)
TX_RGB = (0xAE, 0x3E, 0xC9)
CREDENTIAL = re.compile(r"^[!-~]+$")
PAGE = os.path.join(ROOT, "tools", "demo-panel", "page.html")
# Headless Chromium without a profile of its own or any traffic but the page's.
CHROMIUM_ARGS = [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                 "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--hide-scrollbars",
                 "--window-size=1000,700"]
RATE_UNITS = {"B/s": 1, "KiB/s": 1 << 10, "MiB/s": 1 << 20, "GiB/s": 1 << 30}
RATE_LABEL = re.compile(r"^(\d+(?:\.(\d+))?) (" + "|".join(map(re.escape, RATE_UNITS)) + ")$")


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


# Runs after the page's own script: records what each chart's canvas draws (its texts, and the
# points of each stroked path with its colour), renders every case of CASES in turn and leaves
# the records, chart by chart, as JSON in <pre id="probe"> (or {"error": ...} if that threw).
AXIS_PROBE = """<script>
"use strict";
(() => {
  let results;
  try {
    results = probe();
  } catch (e) {
    results = { error: String(e && e.stack || e) };
  }
  document.body.append(Object.assign(document.createElement("pre"),
                                     { id: "probe", textContent: JSON.stringify(results) }));
})();

function probe() {
  const drawn = new Map();
  const of = (g) => {
    if (!drawn.has(g.canvas)) drawn.set(g.canvas, { texts: [], strokes: [], path: [] });
    return drawn.get(g.canvas);
  };
  const P = CanvasRenderingContext2D.prototype;
  const wrap = (name, note) => {
    const original = P[name];
    P[name] = function (...args) { note(of(this), this, args); return original.apply(this, args); };
  };
  wrap("fillText", (d, g, [text, x, y]) => d.texts.push([String(text), x, y]));
  wrap("beginPath", (d) => { d.path = []; });
  wrap("moveTo", (d, g, [x, y]) => d.path.push([x, y]));
  wrap("lineTo", (d, g, [x, y]) => d.path.push([x, y]));
  wrap("stroke", (d, g) => d.strokes.push([g.strokeStyle, d.path]));
  return CASES.map((data) => {
    drawn.clear();
    render(data);
    return [...document.querySelectorAll("figure")].map((fig) => {
      const d = drawn.get(fig.querySelector("canvas")) || { texts: [], strokes: [] };
      return { title: fig.querySelector("figcaption").firstChild.textContent.trim(),
               texts: d.texts, strokes: d.strokes };
    });
  });
}
</script>
"""


def probe_page(tmp, cases):
    """Renders each {"window_s", "agents"} document of cases with the page's own code in headless
    Chromium; returns, per case, each chart's title, drawn texts and stroked paths."""
    with open(PAGE, encoding="utf-8") as f:
        page = f.read()
    script = f"<script>const CASES = {json.dumps(cases)};</script>" + AXIS_PROBE
    path = os.path.join(tmp, "probe.html")
    with open(path, "w", encoding="utf-8") as f:
        f.write(page.replace("</body>", script + "</body>"))
    p = subprocess.run([*CHROMIUM_ARGS, f"--user-data-dir={os.path.join(tmp, 'profile')}",
                        "--dump-dom", "file://" + path],
                       capture_output=True, text=True, timeout=120, check=False)
    found = re.search(r'<pre id="probe">(.*?)</pre>', p.stdout, re.S)
    if not found:
        raise AssertionError(f"the page did not load; chromium said:\n{p.stderr}")
    results = json.loads(html.unescape(found.group(1)))
    if isinstance(results, dict):
        raise AssertionError("the page's script failed: " + results["error"])
    return results


def one_agent(samples):
    return {"window_s": 600, "agents": [{
        "agent_id": "demo-1", "connected": True, "host": {"hostname": "web-1"},
        "samples": samples}]}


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
            [*CHROMIUM_ARGS, f"--user-data-dir={profile}", "--virtual-time-budget=5000",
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


@unittest.skipUnless(os.access(CHROMIUM, os.X_OK),
                     f"{CHROMIUM} is missing; install it with scripts/deps --browser")
class PageAxisTest(unittest.TestCase):
    def test_network_axis_reads_well_at_every_rate(self):
        # The highest received and sent rates in the window, in B/s; None: no rate computed
        # yet (a single sample). Around zero, across each unit change, and the 2-to-5 step turn.
        rows = [(None, None), (0, 0), (0.3, 0.1), (1, 0), (1.1, 0.4), (3, 1), (9.5, 3),
                (12, 4), (64, 20), (900, 300), (999, 0), (1000, 0), (1023, 1), (1024, 0),
                (1500, 500), (45 << 10, 0), (100 << 10, 0), ((999 << 10) + 512, 0),
                (1000 << 10, 0), (1023 << 10, 0), (5 << 20, 1 << 20), (750 << 20, 0),
                (3 << 29, 0), (5000 << 30, 0),
                # Sending more than receiving: the axis covers the sent line too.
                (0, 700), (3, 1500 << 20)]
        cases = []
        for received, sent in rows:
            samples = []
            for i in range(20):
                samples.append({
                    "ts": 1000 + 3 * i, "cpu_percent": 50.0, "mem_percent": 50.0,
                    "swap_percent": 0.0,
                    "rx_rate": None if received is None else received * (1 if i == 12 else .25),
                    "tx_rate": None if sent is None else sent * (1 if i == 7 else .25)})
            cases.append(one_agent(samples))
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        for row, charts in zip(rows, probe_page(tmp.name, cases)):
            with self.subTest(rates=row):
                self.assertEqual([c["title"] for c in charts],
                                 ["CPU %", "Memory %", "Network (all interfaces)"])
                for chart in charts[:2]:  # the percent charts keep their fixed quarters
                    labels = [text for text, _, _ in sorted(chart["texts"], key=lambda t: -t[2])
                              if text.endswith("%")]
                    self.assertEqual(labels, ["0%", "25%", "50%", "75%", "100%"])
                self.check_rate_axis(charts[2], *row)

    def check_rate_axis(self, chart, received, sent):
        """The labels of a network chart given its lines' highest points (None: no line)."""
        # Bottom to top: the labels are the only drawn texts with a rate unit.
        labels = sorted(((t, y) for t, _, y in chart["texts"] if t.endswith("/s")),
                        key=lambda label: -label[1])
        texts = [t for t, _ in labels]
        self.assertEqual(len(set(texts)), len(texts), f"repeated labels: {texts}")
        self.assertTrue(3 <= len(texts) <= 6, f"too few or too many labels: {texts}")
        parsed = [RATE_LABEL.match(t) for t in texts]
        self.assertTrue(all(parsed), f"unreadable labels: {texts}")
        self.assertEqual(len({m.group(3) for m in parsed}), 1, f"mixed units: {texts}")
        unit = RATE_UNITS[parsed[0].group(3)]
        values = [decimal.Decimal(m.group(1)) for m in parsed]
        steps = {b - a for a, b in zip(values, values[1:])}
        self.assertEqual((values[0], len(steps)), (0, 1), f"not evenly from 0: {texts}")
        step = steps.pop()
        digits, exponent = step.normalize().as_tuple()[1:]
        self.assertIn(digits, [(1,), (2,), (5,)], f"not a 1, 2 or 5 step: {texts}")
        # As many decimals as the step has: "0.5, 1.0" but not "1.00" nor "200.0".
        self.assertEqual({len(m.group(2) or "") for m in parsed}, {max(0, -exponent)},
                         f"decimals do not fit the step: {texts}")
        top, level = float(values[-1]) * unit, max(received or 0, sent or 0)
        self.assertGreaterEqual(top, level, f"the axis stops below the data: {texts}")
        self.assertLessEqual(top, max(2 * level, 10), f"the data is squashed: {texts}")
        # Labels sit at their values' heights, and so does each line's highest point.
        (_, y0), (_, y_top) = labels[0], labels[-1]

        def height(value):
            return y0 + (y_top - y0) * value / top

        for (text, y), value in zip(labels, values):
            self.assertAlmostEqual(y, height(float(value) * unit), delta=0.5, msg=text)
        for rgb, peak in ((RX_RGB, received), (TX_RGB, sent)):
            lines = [points for colour, points in chart["strokes"]
                     if colour == "#%02x%02x%02x" % rgb]
            self.assertEqual(len(lines), 1)
            if peak is not None:
                self.assertAlmostEqual(min(y for _, y in lines[0]), height(peak), delta=0.5)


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
